// Drives one devserver for bench/ui-first-page.sh: the interface in headless
// chromium against a plain client of the same /ipc/ endpoint.
//
//   node driver.mjs BASE_URL PHOTO_DIR ROUNDS
//
// The folder PHOTO_DIR is opened through the picker before the page loads, so
// the page finds it in its first folder list. Prints one JSON line:
// {"ui":[ms...],"reference":[ms...]}.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('../../app/web/', import.meta.url));
const { chromium } = createRequire(web + 'package.json')('playwright-core');
const { CHROMIUM_ARGS, CHROMIUM_PATH } = await import(new URL('../../app/web/e2e/browser-flags.mjs', import.meta.url).href);

const [baseUrl, photoDir, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const FIRST_PAGE = 48;
const IN_FLIGHT = 6;
// The desktop window's width; tall enough that the lazy loader reaches all
// of the first page without scrolling (checked below).
const VIEWPORT = { width: 1100, height: 2400 };

async function command(name, args = {}) {
  const response = await fetch(`${baseUrl}/ipc/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const value = JSON.parse(await response.text());
  if (!response.ok) throw new Error(`${name} answered ${response.status}: ${JSON.stringify(value)}`);
  return value;
}

async function openFolder() {
  const picked = await fetch(`${baseUrl}/test/picker`, { method: 'POST', body: JSON.stringify(photoDir) });
  if (!picked.ok) throw new Error(`the picker answered ${picked.status}`);
  const folder = await command('choose_folder');
  if (!folder || folder.images.length < FIRST_PAGE) throw new Error('the photo folder did not open with its photos');
  return folder;
}

// The list and the first page's previews, six requests in flight as chromium
// keeps to one origin, each answer read and parsed as the page's shell does.
async function referenceRound(folder) {
  const calls = [() => command('list_folders')];
  for (const image of folder.images.slice(0, FIRST_PAGE)) {
    calls.push(() => command('image_preview', { folderId: folder.id, imageId: image.id, detail: false }));
  }
  const start = performance.now();
  let next = 0;
  const worker = async () => {
    while (next < calls.length) await calls[next++]();
  };
  await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
  return performance.now() - start;
}

// Runs in the page: clicks the rail's Photos button and resolves with the
// milliseconds from the click until the first page's thumbnails have all
// been decoded (img.decode() of each thumbnail added to the grid).
function timePhotos([button, count]) {
  return new Promise((resolve, reject) => {
    let decoded = 0;
    const seen = new Set();
    const timer = setTimeout(() => finish(() => reject(new Error(`only ${decoded} thumbnails decoded`))), 60000);
    // Only what was added is looked at, so that watching costs the page
    // next to nothing.
    const thumbnailsIn = (node) =>
      node instanceof HTMLImageElement ? [node] : node instanceof Element ? [...node.getElementsByTagName('img')] : [];
    const observer = new MutationObserver((records) => {
      const added = records.flatMap((record) => [...record.addedNodes].flatMap(thumbnailsIn));
      for (const img of added) {
        if (seen.has(img) || !img.classList.contains('thumbnail') || !img.closest('.grid')) continue;
        seen.add(img);
        img.decode().then(
          () => {
            decoded += 1;
            if (decoded === count) {
              const ms = performance.now() - start;
              finish(() => resolve(ms));
            }
          },
          () => finish(() => reject(new Error(`a thumbnail did not decode: ${img.alt}`))),
        );
      }
    });
    const finish = (settle) => {
      clearTimeout(timer);
      observer.disconnect();
      settle();
    };
    observer.observe(document.body, { childList: true, subtree: true });
    const start = performance.now();
    button.click();
  });
}

async function settle(page, pending) {
  while (pending.size > 0) await page.waitForTimeout(20);
  await page.waitForTimeout(200);
}

async function uiRound(page, pending) {
  const history = page.locator('.rail-item', { hasText: 'History' });
  await history.click();
  await page.locator('.grid').waitFor({ state: 'detached' });
  await settle(page, pending);
  const photos = await page.locator('.rail-item', { hasText: 'Photos' }).elementHandle();
  const ms = await page.evaluate(timePhotos, [photos, FIRST_PAGE]);
  const shown = await page.locator('.grid img.thumbnail').count();
  if (shown !== FIRST_PAGE) throw new Error(`the grid shows ${shown} thumbnails, not ${FIRST_PAGE}`);
  return ms;
}

async function main() {
  const folder = await openFolder();
  const shell = await (await fetch(`${baseUrl}/test/shell.js`)).text();
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: CHROMIUM_ARGS });
  try {
    const context = await browser.newContext({ viewport: VIEWPORT, locale: 'en-US', reducedMotion: 'reduce' });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    const pending = new Set();
    page.on('request', (r) => r.url().includes('/ipc/') && pending.add(r));
    for (const done of ['requestfinished', 'requestfailed']) page.on(done, (r) => pending.delete(r));
    await page.addInitScript({ content: shell });
    await page.goto(baseUrl + '/');

    // The page opens on Photos: its first page of previews fills the
    // workspace's preview cache for both sides alike.
    await page.waitForFunction((n) => document.querySelectorAll('.grid img.thumbnail').length === n, FIRST_PAGE, { timeout: 120000 });
    const reach = await page.evaluate(() => {
      const tiles = document.querySelectorAll('.grid > li');
      return { tiles: tiles.length, lastTop: tiles[tiles.length - 1].getBoundingClientRect().top, height: innerHeight };
    });
    if (reach.tiles !== FIRST_PAGE || reach.lastTop > reach.height) {
      throw new Error(`the viewport does not show the first page: ${JSON.stringify(reach)}`);
    }
    await referenceRound(folder);

    const ui = [];
    const reference = [];
    for (let round = 0; round < rounds; round++) {
      // Alternate which side goes first.
      if (round % 2 === 0) {
        ui.push(await uiRound(page, pending));
        reference.push(await referenceRound(folder));
      } else {
        reference.push(await referenceRound(folder));
        ui.push(await uiRound(page, pending));
      }
      process.stderr.write(`round ${round + 1}: interface ${ui.at(-1).toFixed(1)} ms; /ipc/ client ${reference.at(-1).toFixed(1)} ms\n`);
    }
    if (problems.length > 0) throw new Error(`the page failed: ${problems.join('; ')}`);
    process.stdout.write(JSON.stringify({ ui, reference }) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  process.stderr.write(`bench ui-first-page: ${error.stack ?? error}\n`);
  process.exit(1);
});
