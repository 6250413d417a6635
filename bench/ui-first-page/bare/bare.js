// The browser's own cost of the Photos screen's first page, with no
// interface code: a click sends list_folders and one image_preview per
// thumbnail through window.sorvaneShell.invoke, and sets each answer's data
// URL on an img that is added to the page and decoded.
//
// Two ways of sending, chosen before the click:
// - "pool" (the reference): six commands in flight, each next one sent as
//   an answer comes in, as the direct /ipc/ client does;
// - "all": every command sent at once, chromium itself keeping six in
//   flight to one origin. No page can send sooner, so this one tells how
//   close the interface comes to the browser's floor.
// The folder and its first page's image ids are read once as the page
// loads, as the interface reads them at its start.
//
// window.bareFirstPage: ready (a promise), clear() empties the grid,
// setMode("pool" | "all"), and the click on #photos dispatches "firstpage"
// on document once every thumbnail is decoded (detail: the failure, if any).
'use strict';
(() => {
  const FIRST_PAGE = 48;
  const IN_FLIGHT = 6;
  const grid = document.getElementById('grid');
  const shell = window.sorvaneShell;
  let folder = null;
  let mode = 'pool';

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
    if (mode === 'all') {
      await Promise.all(calls.map((call) => call()));
    } else {
      let next = 0;
      const worker = async () => {
        while (next < calls.length) await calls[next++]();
      };
      await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
    }
    await Promise.all(decodes);
  }

  document.getElementById('photos').addEventListener('click', () => {
    firstPage().then(
      () => document.dispatchEvent(new CustomEvent('firstpage')),
      (error) => document.dispatchEvent(new CustomEvent('firstpage', { detail: String(error) })),
    );
  });

  const setMode = (chosen) => {
    mode = chosen;
  };
  window.bareFirstPage = { ready, clear: () => grid.replaceChildren(), setMode };
})();
