// Stands in for the web interface until it is built: asks the desktop which
// version it runs, through the shell, and shows the answer.
const root = document.getElementById('root');

function line(tag, text, className) {
  const element = document.createElement(tag);
  element.textContent = text;
  if (className) element.className = className;
  root.append(element);
  return element;
}

line('h1', 'Sorvane');
const status = line('p', 'Working…', 'status');

if (window.sorvaneShell === undefined) {
  status.textContent = 'Open the desktop app to choose folders.';
} else {
  window.sorvaneShell
    .invoke('runtime_info', {})
    .then((info) => {
      status.textContent = `Version ${info.version} · ${info.platform}`;
      status.dataset.answer = JSON.stringify(info);
    })
    .catch((error) => {
      status.textContent = `The desktop did not answer: ${String(error)}`;
      status.classList.add('error');
    });
}
