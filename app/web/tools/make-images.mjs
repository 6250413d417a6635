// Draws the interface's icons and images with the local chromium and writes
// them into public/. Run by hand after changing the drawing:
//   node tools/make-images.mjs
// The PNG files it writes are committed; the build only copies them.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM_ARGS, CHROMIUM_PATH } from '../e2e/browser-flags.mjs';

const publicDir = fileURLToPath(new URL('../public/', import.meta.url));
const ACCENT = '#5B4B9E';

// Two photo prints, the back one tilted, the front one showing a hill and a
// sun: the product's mark. Drawn on a 100-unit square.
function symbol({ back = '#C9BEF0', front = '#FFFFFF', ink = ACCENT, sun = '#F2B441' } = {}) {
  return `
    <g transform="rotate(-11 50 52)">
      <rect x="20" y="22" width="54" height="54" rx="8" fill="${back}"/>
    </g>
    <g transform="rotate(6 54 54)">
      <rect x="28" y="26" width="54" height="54" rx="8" fill="${front}"/>
      <circle cx="66" cy="41" r="6.5" fill="${sun}"/>
      <path d="M33 73 L47 52 L57 64 L63 57 L77 73 Z" fill="${ink}"/>
    </g>`;
}

function appIcon(size, { maskable = false } = {}) {
  // Maskable icons fill the square and keep the mark inside the safe circle.
  const background = maskable
    ? `<rect width="100" height="100" fill="${ACCENT}"/>`
    : `<rect x="2" y="2" width="96" height="96" rx="22" fill="${ACCENT}"/>`;
  const scale = maskable ? 0.62 : 0.86;
  const offset = (100 - 100 * scale) / 2;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 100 100">
    ${background}
    <g transform="translate(${offset} ${offset}) scale(${scale})">${symbol()}</g>
  </svg>`;
}

function logoSymbol(size) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 100 100">
    ${symbol({ back: '#D9D1F1', front: '#FFFFFF', ink: ACCENT })}
    <g transform="rotate(6 54 54)">
      <rect x="28" y="26" width="54" height="54" rx="8" fill="none" stroke="${ACCENT}" stroke-width="2.4"/>
    </g>
  </svg>`;
}

// An .ico file that holds PNG images, which every current system reads.
function icoFromPngs(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, data }, i) => {
    const entry = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, entry);
    header.writeUInt8(size >= 256 ? 0 : size, entry + 1);
    header.writeUInt8(0, entry + 2);
    header.writeUInt8(0, entry + 3);
    header.writeUInt16LE(1, entry + 4);
    header.writeUInt16LE(32, entry + 6);
    header.writeUInt32LE(data.length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...images.map((image) => image.data)]);
}

const profile = mkdtempSync(join(tmpdir(), 'sorvane-images-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM_PATH,
  headless: true,
  args: CHROMIUM_ARGS,
});
try {
  const page = await browser.newPage();
  const render = async (svg, size) => {
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    return page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
  };
  const outputs = {
    'favicon-16.png': [appIcon(16), 16],
    'favicon-32.png': [appIcon(32), 32],
    'favicon-48.png': [appIcon(48), 48],
    'apple-touch-icon.png': [appIcon(180, { maskable: true }), 180],
    'icon-192.png': [appIcon(192), 192],
    'icon-512.png': [appIcon(512), 512],
    'maskable-192.png': [appIcon(192, { maskable: true }), 192],
    'maskable-512.png': [appIcon(512, { maskable: true }), 512],
    'logo-symbol.png': [logoSymbol(192), 192],
  };
  const written = {};
  for (const [name, [svg, size]] of Object.entries(outputs)) {
    written[name] = await render(svg, size);
    writeFileSync(join(publicDir, name), written[name]);
  }
  writeFileSync(
    join(publicDir, 'favicon.ico'),
    icoFromPngs([16, 32, 48].map((size) => ({ size, data: written[`favicon-${size}.png`] }))),
  );
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
