// Drives one devserver for bench/ui-first-page.sh: the interface in headless
// chromium against a bare page in the same chromium (bare/, no framework)
// that sends the same commands and decodes the same thumbnails, and, for
// information, a plain client of the same /ipc/ endpoint.
//
//   node driver.mjs BASE_URL PHOTO_DIR ROUNDS
//
// The folder PHOTO_DIR is opened through the picker before the pages load, so
// they find it in their first folder list. The bare page is served by the
// devserver at /bare/. Prints one JSON line:
// {"ui":[round...],"bare":[round...],"bareAll":[round...],"ipc":[ms...]}
// ("bare": six commands in flight; "bareAll": all sent at once), a page's round being
// {"ms", "firstRequest", "lastAnswer"}: from the click until the last
// thumbnail was decoded, until the first /ipc/ request started and until the
// last /ipc/ answer had arrived.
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

// In the page, after a round: when the /ipc/ requests made since `start`
// began and ended, from the resource timings of the page.
function requestTimes(start) {
  const entries = performance
    .getEntriesByType('resource')
    .filter((e) => /\/ipc\/(image_preview|list_folders)$/.test(new URL(e.name).pathname) && e.startTime >= start);
  return {
    firstRequest: Math.min(...entries.map((e) => e.startTime)) - start,
    lastAnswer: Math.max(...entries.map((e) => e.responseEnd)) - start,
  };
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
              finish(() => resolve({ ms, start }));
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
    performance.clearResourceTimings();
    const start = performance.now();
    button.click();
  });
}

// Runs in the bare page: the same click, timed the same way; the page itself
// tells when its last thumbnail is decoded.
function timeBare() {
  return new Promise((resolve, reject) => {
    document.addEventListener(
      'firstpage',
      (event) => {
        const ms = performance.now() - start;
        if (event.detail) reject(new Error(`the bare page failed: ${event.detail}`));
        else resolve({ ms, start });
      },
      { once: true },
    );
    performance.clearResourceTimings();
    const start = performance.now();
    document.getElementById('photos').click();
  });
}

async function settle(page, pending) {
  while (pending.size > 0) await page.waitForTimeout(20);
  await page.waitForTimeout(200);
}

async function uiRound(page, pending) {
  await page.bringToFront();
  const history = page.locator('.rail-item', { hasText: 'History' });
  await history.click();
  await page.locator('.grid').waitFor({ state: 'detached' });
  await settle(page, pending);
  const photos = await page.locator('.rail-item', { hasText: 'Photos' }).elementHandle();
  const { ms, start } = await page.evaluate(timePhotos, [photos, FIRST_PAGE]);
  const shown = await page.locator('.grid img.thumbnail').count();
  if (shown !== FIRST_PAGE) throw new Error(`the grid shows ${shown} thumbnails, not ${FIRST_PAGE}`);
  return { ms, ...(await page.evaluate(requestTimes, start)) };
}

async function bareRound(page, pending, mode) {
  await page.bringToFront();
  await page.evaluate((m) => {
    window.bareFirstPage.clear();
    window.bareFirstPage.setMode(m);
  }, mode);
  await settle(page, pending);
  const { ms, start } = await page.evaluate(timeBare);
  const shown = await page.locator('#grid img').count();
  if (shown !== FIRST_PAGE) throw new Error(`the bare page shows ${shown} thumbnails, not ${FIRST_PAGE}`);
  return { ms, ...(await page.evaluate(requestTimes, start)) };
}

// Watches a page's /ipc/ requests, so that a round starts only when none of
// the previous one's is still running.
function openRequests(page) {
  const pending = new Set();
  page.on('request', (r) => r.url().includes('/ipc/') && pending.add(r));
  for (const done of ['requestfinished', 'requestfailed']) page.on(done, (r) => pending.delete(r));
  return pending;
}

async function main() {
  const folder = await openFolder();
  const shell = await (await fetch(`${baseUrl}/test/shell.js`)).text();
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: CHROMIUM_ARGS });
  try {
    const context = await browser.newContext({ viewport: VIEWPORT, locale: 'en-US', reducedMotion: 'reduce' });
    await context.addInitScript({ content: shell });
    const problems = [];
    const page = await context.newPage();
    const bare = await context.newPage();
    for (const p of [page, bare]) p.on('pageerror', (error) => problems.push(error.message));
    const pending = openRequests(page);
    const barePending = openRequests(bare);
    await page.goto(baseUrl + '/');

    // The page opens on Photos: its first page of previews fills the
    // workspace's preview cache for every side alike.
    await page.waitForFunction((n) => document.querySelectorAll('.grid img.thumbnail').length === n, FIRST_PAGE, { timeout: 120000 });
    const reach = await page.evaluate(() => {
      const tiles = document.querySelectorAll('.grid > li');
      return { tiles: tiles.length, lastTop: tiles[tiles.length - 1].getBoundingClientRect().top, height: innerHeight };
    });
    if (reach.tiles !== FIRST_PAGE || reach.lastTop > reach.height) {
      throw new Error(`the viewport does not show the first page: ${JSON.stringify(reach)}`);
    }
    await bare.goto(baseUrl + '/bare/index.html');
    await bare.evaluate(() => window.bareFirstPage.ready);
    // One untimed round each, so that the bare page is as warm as the interface.
    await bareRound(bare, barePending, 'pool');
    await bareRound(bare, barePending, 'all');
    await referenceRound(folder);

    const sides = {
      ui: () => uiRound(page, pending),
      bare: () => bareRound(bare, barePending, 'pool'),
      bareAll: () => bareRound(bare, barePending, 'all'),
      ipc: () => referenceRound(folder),
    };
    const order = Object.keys(sides);
    const results = { ui: [], bare: [], bareAll: [], ipc: [] };
    for (let round = 0; round < rounds; round++) {
      // Each side goes first in turn.
      for (let i = 0; i < order.length; i++) {
        const side = order[(round + i) % order.length];
        results[side].push(await sides[side]());
      }
      const told = (r) => `${r.ms.toFixed(1)} ms (first request ${r.firstRequest.toFixed(1)}, last answer ${r.lastAnswer.toFixed(1)})`;
      process.stderr.write(
        `round ${round + 1}: interface ${told(results.ui.at(-1))}; bare page ${told(results.bare.at(-1))}; ` +
          `all at once ${told(results.bareAll.at(-1))}; ` +
          `/ipc/ client ${results.ipc.at(-1).toFixed(1)} ms\n`,
      );
    }
    if (problems.length > 0) throw new Error(`a page failed: ${problems.join('; ')}`);
    process.stdout.write(JSON.stringify(results) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  process.stderr.write(`bench ui-first-page: ${error.stack ?? error}\n`);
  process.exit(1);
});
