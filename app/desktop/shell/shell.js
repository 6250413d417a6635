// window.sorvaneShell: how the interface calls the desktop's commands. The
// window injects this script before any page script runs; sorvane-devserver
// serves the same bytes at /test/shell.js for browser tests. The page is
// inside the desktop shell exactly when window.sorvaneShell exists.
//
// invoke(command, args) POSTs args (one object, {} when absent) as JSON to
// /ipc/<command> on the page's own origin. The promise resolves to the JSON
// value of a 200 answer and rejects with the JSON value of any other answer:
// the command's error text (400) or the shell's message for a name that is not
// a command (404). A network failure rejects with its own error.
(() => {
  'use strict';
  if (window.sorvaneShell !== undefined) return;

  async function invoke(command, args) {
    const response = await fetch('/ipc/' + encodeURIComponent(String(command)), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
      cache: 'no-store',
    });
    const text = await response.text();
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
    if (response.ok) return value;
    throw value;
  }

  Object.defineProperty(window, 'sorvaneShell', {
    value: Object.freeze({ invoke }),
    enumerable: true,
    configurable: false,
    writable: false,
  });
})();
