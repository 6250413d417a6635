// The browser's own cost of the Photos screen's first page, with no
// interface code: a click sends list_folders and one image_preview per
// thumbnail through window.sorvaneShell.invoke, and sets each answer's data
// URL on an img that is added to the page and decoded. The commands are all
// sent at once, as the interface sends its tiles' requests: chromium itself
// keeps six in flight to one origin. (A pool of six in the page's own code
// makes each next request wait for the main thread; that page is slower than
// this one and would flatter the interface.) The folder and its first page's
// image ids are read once as the page loads, as the interface reads them at
// its start.
//
// window.bareFirstPage: ready (a promise), clear() empties the grid, and
// the click on #photos dispatches "firstpage" on document once every
// thumbnail is decoded (detail: the failure, if any).
'use strict';
(() => {
  const FIRST_PAGE = 48;
  const grid = document.getElementById('grid');
  const shell = window.sorvaneShell;
  let folder = null;

  const ready = shell.invoke('list_folders', {}).then((folders) => {
    folder = folders[0];
    if (!folder || folder.images.length < FIRST_PAGE) throw new Error('no folder with a first page');
  });

  async function firstPage() {
    const calls = [() => shell.invoke('list_folders', {})];
    const decodes = [];
    for (const image of folder.images.slice(0, FIRST_PAGE)) {
      calls.push(async () => {
        const preview = await shell.invoke('image_preview', { folderId: folder.id, imageId: image.id, detail: false });
        const item = document.createElement('li');
        const img = document.createElement('img');
        img.alt = image.filename;
        img.width = preview.width;
        img.height = preview.height;
        img.src = preview.dataUrl;
        item.append(img);
        grid.append(item);
        decodes.push(img.decode());
      });
    }
    await Promise.all(calls.map((call) => call()));
    await Promise.all(decodes);
  }

  document.getElementById('photos').addEventListener('click', () => {
    firstPage().then(
      () => document.dispatchEvent(new CustomEvent('firstpage')),
      (error) => document.dispatchEvent(new CustomEvent('firstpage', { detail: String(error) })),
    );
  });

  window.bareFirstPage = { ready, clear: () => grid.replaceChildren() };
})();
