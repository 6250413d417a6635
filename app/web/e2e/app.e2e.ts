// The interface driven as a person would, in chromium, against a desktop.
// Every scenario starts from a desktop with no folder open. Scenarios that
// need a failure on demand run only against the fake desktop; the rest run
// the same against the real devserver.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { startBackend, type Backend } from './backend';
import { rmSync } from 'node:fs';
import { ARTIFACTS, NARROW, WINDOW, calls, launch, openApp, screenshot, type Session } from './harness';
import { FOLDERS, FOLDER_SPECS, type FolderKey } from './fixture';
import { qrModules, qrPath } from '../src/lib/qr';
import { en } from '../src/i18n/en';
import type { InvitationInfo, PairingStatusInfo } from '../src/types';

let browser: Browser;
let backend: Backend;
const sessions: Session[] = [];

beforeAll(async () => {
  // Only this run's pictures, so a screen that is gone leaves none behind.
  rmSync(ARTIFACTS, { recursive: true, force: true });
  backend = await startBackend();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await backend?.close();
});

beforeEach(async () => {
  await backend.fresh();
  return async () => {
    while (sessions.length > 0) await sessions.pop()!.context.close();
  };
});

async function open(options: Parameters<typeof openApp>[2] = {}): Promise<Session> {
  const session = await openApp(browser, backend, options);
  sessions.push(session);
  await session.page.getByRole('heading', { level: 1 }).waitFor();
  return session;
}

// Polls until `check` passes (Playwright's own `expect` is not part of
// playwright-core), failing with the last assertion error.
async function eventually(check: () => Promise<void> | void, timeout = 8_000): Promise<void> {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      await check();
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

const rail = (page: Page) => page.getByRole('navigation');
const heading = (page: Page) => page.getByRole('heading', { level: 1 });
const notice = (page: Page) => page.getByRole('alert');

async function go(page: Page, name: RegExp | string): Promise<void> {
  await rail(page).getByRole('button', { name }).click();
}

async function chooseFolder(page: Page, key: FolderKey): Promise<void> {
  await backend.pick(page, backend.folderPath(key));
  const add = page.getByRole('button', { name: 'Add folder' });
  if (await add.isVisible()) await add.click();
  else await page.getByRole('button', { name: 'Choose a folder' }).click();
  await page.getByRole('list', { name: 'Open folders' }).getByText(FOLDERS[key], { exact: true }).waitFor();
}

async function loadedThumbnails(page: Page): Promise<number> {
  return page.locator('.grid .preview[data-state="shown"]').count();
}

// Nothing on the page is wider than the window: a long name wraps or is
// shortened inside its own box instead of pushing the screen sideways.
async function expectNoSidewaysScroll(page: Page): Promise<void> {
  const widest = await page.evaluate(() => {
    const limit = document.documentElement.clientWidth;
    const over = [...document.querySelectorAll('body *')]
      .filter((el) => el.getBoundingClientRect().right > limit + 0.5)
      .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`);
    return { scroll: document.documentElement.scrollWidth - limit, over };
  });
  expect(widest).toEqual({ scroll: 0, over: [] });
}

async function text(locator: Locator): Promise<string> {
  return (await locator.innerText()).replace(/\s+/g, ' ').trim();
}

// A phone pairs with the code the page shows and the review screen is open.
async function pairPhone(page: Page, name: string): Promise<void> {
  await go(page, 'Phone');
  await page.getByRole('button', { name: 'Connect your phone' }).click();
  const qr = page.getByRole('img', { name: en['pair.qrLabel'] });
  await qr.waitFor();
  const [invitation] = (await calls(page, 'create_pairing_invitation')).filter((c) => c.value);
  await backend.phone!.pair(page, (invitation.value as { payloadJson: string }).payloadJson, name);
  await page.getByRole('region', { name: 'Connected phones' }).waitFor();
}

describe('frame', () => {
  test('opens on the photos screen with one folder listing and an empty state', async () => {
    const { page, problems } = await open();
    expect(await text(heading(page))).toBe('Photos');
    expect(await rail(page).getByRole('button', { name: 'Photos' }).getAttribute('aria-current')).toBe('page');
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    await page.getByText('Choose a photo folder to start').waitFor();
    expect(await page.getByRole('button', { name: 'Add folder' }).count()).toBe(0);
    await eventually(async () => expect((await calls(page)).map((c) => c.command)).toEqual(['list_folders']));
    // The shell is marked as the window marks it; the calls are still seen.
    expect(
      await page.evaluate(() => {
        const property = Object.getOwnPropertyDescriptor(window, 'sorvaneShell');
        return { writable: property?.writable, configurable: property?.configurable, frozen: Object.isFrozen(window.sorvaneShell) };
      }),
    ).toEqual({ writable: false, configurable: false, frozen: true });
    expect(await text(page.locator('.phone-line'))).toBe('No phone connected');
    await screenshot(page, 'photos-empty');
    expect(problems).toEqual([]);
  });

  test('moves focus to the heading of a newly chosen screen only', async () => {
    const { page } = await open();
    await rail(page).getByRole('button', { name: 'Photos' }).click();
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('BUTTON');
    await go(page, 'History');
    await eventually(async () => expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('History'));
    await go(page, 'About');
    await eventually(async () => expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('H1'));
  });

  test('keeps the chosen language after a reload', async () => {
    const { page } = await open();
    await rail(page).getByRole('button', { name: 'Language' }).click();
    const menu = page.getByRole('group', { name: 'Language' });
    expect(await menu.getByRole('button', { name: 'System language' }).getAttribute('aria-pressed')).toBe('true');
    await screenshot(page, 'language-menu');
    await menu.getByRole('button', { name: 'Français' }).click();
    expect(await menu.count()).toBe(0);
    await eventually(async () => expect(await text(page.locator('.screen-sub'))).toBe('Choisissez les dossiers à trier. Vos originaux restent sur cet ordinateur.'));
    expect(await page.locator('html').getAttribute('lang')).toBe('fr');
    await page.reload();
    await page.getByText('Choisissez un dossier de photos pour commencer').waitFor();
    expect(await page.evaluate(() => localStorage.getItem('sorvane.language'))).toBe('fr');
    // A press outside the open menu closes it without a choice.
    await rail(page).getByRole('button', { name: 'Langue' }).click();
    await page.locator('.main').click({ position: { x: 500, y: 400 } });
    expect(await page.getByRole('group', { name: 'Langue' }).count()).toBe(0);
  });

  test('follows the browser language when the preference is the system', async () => {
    const { page } = await open({ locale: 'de-DE' });
    expect(await text(rail(page).getByRole('button', { name: 'Verlauf' }))).toBe('Verlauf');
    expect(await page.locator('html').getAttribute('lang')).toBe('de');
  });

  test('in a plain browser calls nothing and explains where to go', async () => {
    const { page, problems } = await open({ shell: false });
    await page.getByText(en['browser.photos']).waitFor();
    expect(await page.getByRole('button', { name: 'Choose a folder' }).isDisabled()).toBe(true);
    await go(page, 'Phone');
    await page.getByText(en['browser.phone']).waitFor();
    await go(page, 'Review');
    await page.getByText(en['browser.review']).waitFor();
    await go(page, 'History');
    await page.getByText(en['browser.history']).waitFor();
    await go(page, 'About');
    await page.getByText(en['info.review']).waitFor();
    expect(await page.getByRole('button', { name: 'Open Trash' }).count()).toBe(0);
    await go(page, 'Photos');
    await screenshot(page, 'plain-browser');
    expect(problems).toEqual([]);
  });
});

describe('photos', () => {
  test('pages thumbnails, loading them only near the visible area', async () => {
    const { page, problems } = await open();
    await chooseFolder(page, 'holidays');
    const folderCard = page.getByRole('button', { name: /Holidays 2024/ });
    expect(await folderCard.getAttribute('aria-pressed')).toBe('true');
    expect(await text(folderCard)).toContain('100 photos');
    await page.getByText('Folders inside:').waitFor();
    expect(await page.locator('.subfolders .chip').allInnerTexts()).toEqual(['Best of', 'Family album']);
    if (backend.kind === 'fake') expect(await text(page.locator('.notes'))).toBe('Your originals are never changed here. Some files could not be shown.');

    const tiles = page.locator('.grid .tile');
    expect(await tiles.count()).toBe(48);
    await eventually(async () => expect(await loadedThumbnails(page)).toBeGreaterThan(0));
    await page.waitForTimeout(300);
    const requestedFirst = (await calls(page, 'image_preview')).length;
    expect(requestedFirst).toBeLessThan(48);
    expect((await calls(page, 'image_preview')).every((c) => c.args.detail === false)).toBe(true);
    await screenshot(page, 'photos-grid');

    // Scrolling through the page brings every tile near the visible area.
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    for (let y = 0; y <= height; y += 400) {
      await page.evaluate((top) => window.scrollTo(0, top), y);
      await page.waitForTimeout(30);
    }
    await eventually(async () => expect((await calls(page, 'image_preview')).length).toBe(48));
    // Thumbnails fit within 384 pixels a side.
    await eventually(async () => expect((await calls(page, 'image_preview')).every((c) => c.value)).toBe(true));
    for (const call of await calls(page, 'image_preview')) {
      const { width, height } = call.value as { width: number; height: number };
      expect(Math.max(width, height)).toBeLessThanOrEqual(384);
    }
    await page.getByRole('button', { name: 'Show more photos (52 remaining)' }).click();
    expect(await tiles.count()).toBe(96);
    // A cancelled pick changes nothing, the number of photos shown included.
    await backend.pick(page, null);
    await page.getByRole('button', { name: 'Add folder' }).click();
    await eventually(async () => expect((await calls(page, 'choose_folder'))[1]).toHaveProperty('value', null));
    await eventually(async () => expect(await page.getByRole('button', { name: 'Add folder' }).isEnabled()).toBe(true));
    expect(await tiles.count()).toBe(96);
    await page.getByRole('button', { name: 'Show more photos (4 remaining)' }).click();
    expect(await tiles.count()).toBe(100);
    expect(await page.getByRole('button', { name: /Show more photos/ }).count()).toBe(0);
    expect(await tiles.last().getAttribute('aria-label')).toBe('Inspect IMG_0100.jpg');
    expect(problems).toEqual([]);
  });

  test('inspects a photo and zooms with keys, buttons, the wheel, a drag and a double click', async () => {
    const { page } = await open();
    await chooseFolder(page, 'holidays');
    await page.getByRole('button', { name: 'Inspect IMG_0002.jpg' }).click();
    const dialog = page.getByRole('dialog', { name: 'IMG_0002.jpg' });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Close');
    const image = dialog.locator('.zoom-image');
    await image.waitFor();
    const percent = dialog.locator('.zoom-percent');
    expect(await text(percent)).toBe('100%');
    expect(await dialog.getByRole('button', { name: 'Zoom out' }).isDisabled()).toBe(true);
    expect(await dialog.getByRole('button', { name: 'Fit to window' }).isDisabled()).toBe(true);
    const detailCall = (await calls(page, 'image_preview')).find((c) => c.args.detail === true);
    expect(detailCall?.args.imageId).toBeTruthy();
    // The inspector shows the large preview, not the thumbnail.
    await eventually(async () => expect((await calls(page, 'image_preview')).find((c) => c.args.detail === true)?.value).toBeTruthy());
    const large = (await calls(page, 'image_preview')).find((c) => c.args.detail === true)!.value as { width: number; height: number };
    expect(Math.max(large.width, large.height)).toBeGreaterThan(384);
    await screenshot(page, 'inspect');

    for (const expected of ['150%', '225%', '338%']) {
      await page.keyboard.press('+');
      expect(await text(percent)).toBe(expected);
    }
    await page.keyboard.press('Control+Minus');
    expect(await text(percent)).toBe('338%');
    await page.keyboard.press('-');
    expect(await text(percent)).toBe('225%');
    await page.keyboard.press('0');
    expect(await text(percent)).toBe('100%');

    // Scale stays within 8x however often it is raised.
    for (let i = 0; i < 8; i++) await dialog.getByRole('button', { name: 'Zoom in' }).click({ force: true }).catch(() => undefined);
    expect(await text(percent)).toBe('800%');
    expect(await dialog.getByRole('button', { name: 'Zoom in' }).isDisabled()).toBe(true);
    await dialog.getByRole('button', { name: 'Fit to window' }).click();
    expect(await text(percent)).toBe('100%');

    const stage = dialog.locator('.zoom-stage');
    const box = (await stage.boundingBox())!;
    const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    // Plain wheel at rest does nothing; with Control it zooms about the pointer.
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.wheel(0, 120);
    expect(await text(percent)).toBe('100%');
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100 * Math.LN2);
    await page.keyboard.up('Control');
    await eventually(async () => expect(await text(percent)).toBe('200%'));

    const before = await image.evaluate((el) => (el as HTMLElement).style.transform);
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down();
    await page.mouse.move(centre.x + 60, centre.y + 30, { steps: 4 });
    await page.mouse.up();
    const after = await image.evaluate((el) => (el as HTMLElement).style.transform);
    // The drag moves the image by the pointer's movement.
    const offsets = (transform: string) => transform.match(/-?[\d.]+/g)!.map(Number);
    const [x0, y0, s0] = offsets(before);
    const [x1, y1, s1] = offsets(after);
    expect(s1).toBe(s0);
    expect(x1 - x0).toBeCloseTo(60, 3);
    expect(y1 - y0).toBeCloseTo(30, 3);
    await screenshot(page, 'inspect-zoomed');

    await stage.dblclick({ position: { x: box.width / 2, y: box.height / 2 } });
    expect(await text(percent)).toBe('100%');
    await stage.dblclick({ position: { x: box.width / 2, y: box.height / 2 } });
    expect(await text(percent)).toBe('250%');

    await page.keyboard.press('Escape');
    await eventually(async () => expect(await dialog.count()).toBe(0));
    // Leaving through the rail also closes the inspector.
    await page.getByRole('button', { name: 'Inspect IMG_0003.jpg' }).click();
    await page.getByRole('dialog', { name: 'IMG_0003.jpg' }).waitFor();
    await page.mouse.click(5, 5); // the backdrop, outside the dialog's content
    await eventually(async () => expect(await page.getByRole('dialog').count()).toBe(0));
  });

  test('creates a subfolder after checking the name', async () => {
    const { page } = await open();
    await chooseFolder(page, 'holidays');
    await page.getByRole('button', { name: 'New folder' }).click();
    const dialog = page.getByRole('dialog', { name: 'New folder in "Holidays 2024"' });
    await dialog.waitFor();
    const input = dialog.getByRole('textbox', { name: 'Folder name' });
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('INPUT');
    await dialog.getByText(en['photos.folderNameHint']).waitFor();

    for (const bad of ['   ', '.cache', 'a/b', 'a\\b']) {
      await input.fill(bad);
      await input.press('Enter');
      await dialog.getByRole('alert').getByText(en['photos.errNameInvalid']).waitFor();
      expect(await input.getAttribute('aria-invalid')).toBe('true');
    }
    await screenshot(page, 'new-folder-invalid');
    expect(await calls(page, 'create_subfolder')).toEqual([]);
    await input.fill('Best of');
    await dialog.getByText(en['photos.folderNameHint']).waitFor(); // typing clears the error
    await dialog.getByRole('button', { name: 'Create folder' }).click();
    await dialog.getByText(en['photos.errNameExists']).waitFor();

    // The field holds up to 100 characters, however many UTF-16 units each takes.
    await input.fill('😀'.repeat(101));
    expect([...(await input.inputValue())]).toHaveLength(100);
    await input.fill('  Trips  ');
    await dialog.getByRole('button', { name: 'Create folder' }).click();
    await page.getByRole('status').getByText('Folder Trips created. Your phone can use it now.').waitFor();
    expect(await dialog.count()).toBe(0);
    expect(await page.locator('.subfolders .chip').allInnerTexts()).toEqual(['Best of', 'Family album', 'Trips']);
    const sent = (await calls(page, 'create_subfolder')).map((c) => c.args.name);
    expect(sent).toEqual(['Best of', '  Trips  ']);
    await screenshot(page, 'photos-created');

    await page.getByRole('button', { name: 'New folder' }).click();
    await page.keyboard.press('Escape');
    await eventually(async () => expect(await page.getByRole('dialog').count()).toBe(0));
  });

  test('removes a folder after a confirmation and selects the next one', async () => {
    const { page } = await open();
    await chooseFolder(page, 'garden');
    await chooseFolder(page, 'archive');
    expect(await page.getByRole('button', { name: /Archive 2019/ }).getAttribute('aria-pressed')).toBe('true');
    await page.getByRole('button', { name: 'Remove folder' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove "Archive 2019"?' });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Cancel');
    await screenshot(page, 'remove-folder-dialog');
    await page.keyboard.press('Escape');
    await eventually(async () => expect(await dialog.count()).toBe(0));
    await page.getByRole('button', { name: 'Remove folder' }).click();
    await dialog.getByRole('button', { name: 'Remove folder' }).click();
    await eventually(async () => expect(await page.getByRole('button', { name: /Archive 2019/ }).count()).toBe(0));
    expect(await page.getByRole('button', { name: /Garden/ }).getAttribute('aria-pressed')).toBe('true');
    await page.getByRole('button', { name: 'Remove folder' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove folder' }).click();
    await page.getByText('Choose a photo folder to start').waitFor();
  });

  test('leads to the settings when the Trash of a disk is blocked', async () => {
    const { page } = await open();
    if (backend.faults) {
      await chooseFolder(page, 'archive');
      const card = page.getByRole('heading', { name: en['photos.diskAccessTitle'] });
      await card.waitFor();
      await page.getByText(en['photos.diskAccessBody']).waitFor();
      await screenshot(page, 'photos-disk-access');
      await page.getByRole('button', { name: 'Open privacy settings' }).click();
      await eventually(async () => expect(await calls(page, 'open_disk_access_settings')).toHaveLength(1));
      // Coming back to the window after allowing access checks again.
      await backend.faults.setTrashBlocked(page, backend.folderPath('archive'), false);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await eventually(async () => expect(await card.count()).toBe(0));
    } else {
      await chooseFolder(page, 'archive');
      await eventually(async () => expect(await calls(page, 'disk_access_blocked')).toHaveLength(1));
    }
  });

  test('shows the failures of folder actions in the frame notice', async () => {
    const faults = backend.faults;
    const { page } = await open();
    await chooseFolder(page, 'garden');
    if (!faults) {
      // A folder that is gone by the time it is chosen: the choice fails and
      // the list is read again.
      await backend.pick(page, backend.folderPath('garden') + ' (gone)');
      await page.getByRole('button', { name: 'Add folder' }).click();
      await notice(page).getByText(en['photos.errChoose']).waitFor();
      expect(await notice(page).getAttribute('title')).toBeTruthy();
      await eventually(async () => expect((await calls(page)).map((c) => c.command).filter((c) => c === 'list_folders')).toHaveLength(2));
      expect(await page.getByRole('list', { name: 'Open folders' }).getByRole('listitem').count()).toBe(1);
      await screenshot(page, 'photos-choose-failed');
      return;
    }
    // A preview that cannot be made stays inside its tile.
    await page.locator('.preview[data-state="failed"]').getByText(en['preview.unavailable']).waitFor();
    expect(await page.locator('.preview[data-state="failed"] .preview-status').getAttribute('title')).toBe(
      'This image cannot be previewed. Supported formats are JPEG, PNG and WebP.',
    );

    // The choice fails after the folder was opened: the list is read again.
    await faults.failShare(page, backend.folderPath('holidays'));
    await backend.pick(page, backend.folderPath('holidays'));
    await page.getByRole('button', { name: 'Add folder' }).click();
    await notice(page).getByText(en['photos.errChoose']).waitFor();
    expect(await notice(page).getAttribute('title')).toBe('The folder could not be shared with your phone.');
    await page.getByRole('button', { name: /Holidays 2024/ }).waitFor();
    expect((await calls(page)).map((c) => c.command).filter((c) => c === 'list_folders')).toHaveLength(2);
    await screenshot(page, 'photos-choose-failed');

    await faults.failScan(page, backend.folderPath('holidays'));
    await page.getByRole('button', { name: /Holidays 2024/ }).click();
    await page.getByRole('button', { name: 'Check again' }).click();
    await notice(page).getByText(en['photos.errOpen']).waitFor();
    expect(await notice(page).getAttribute('title')).toBe('This item could not be read safely. Rescan the folder or choose it again.');
    await page.getByText(en['photos.none']).waitFor();
    await screenshot(page, 'photos-rescan-failed');

    // The notice stays across screens until the next folder action.
    await go(page, 'History');
    await notice(page).first().getByText(en['photos.errOpen']).waitFor();
    await go(page, 'Photos');
    await page.getByRole('button', { name: 'Check again' }).click();
    await eventually(async () => expect(await notice(page).count()).toBe(0));
    await page.getByRole('button', { name: 'Inspect IMG_0001.jpg' }).waitFor();

    await faults.failNext(page, 'open_trash', 'The Trash folder could not be opened.');
    await go(page, 'About');
    await page.getByRole('button', { name: 'Open Trash' }).click();
    await notice(page).getByText(en['history.errOpenTrash']).waitFor();
  });

  test('refuses a ninth folder at the button', async () => {
    const { page } = await open();
    const keys: FolderKey[] = ['holidays', 'garden', 'archive', 'scans', 'pets', 'travel', 'wallpapers', 'backup'];
    for (const key of keys) await chooseFolder(page, key);
    expect(await page.getByRole('button', { name: 'Add folder' }).isDisabled()).toBe(true);
    await screenshot(page, 'photos-eight-folders');
  });

  test('tells when the folders cannot be restored at start', async () => {
    if (!backend.faults) return;
    const { page } = await open();
    await backend.faults.failNext(page, 'list_folders', 'The desktop workspace is unavailable. Restart the desktop app.');
    await page.reload();
    await notice(page).getByText(en['photos.errRestore']).waitFor();
    await screenshot(page, 'photos-restore-failed');
  });
});

describe('phone', () => {
  test('asks for a folder first', async () => {
    const { page } = await open();
    await go(page, 'Phone');
    await page.getByText(en['pair.chooseFirstTitle']).waitFor();
    await screenshot(page, 'phone-choose-first');
    await page.getByRole('button', { name: 'Choose a folder' }).click();
    expect(await text(heading(page))).toBe('Photos');
  });

  test('shows a pairing code, notices the phone, lists it and removes it', async () => {
    if (!backend.phone) return;
    const { page, problems } = await open();
    await chooseFolder(page, 'holidays');
    await chooseFolder(page, 'garden');
    await go(page, 'Phone');
    const start = page.getByRole('button', { name: 'Connect your phone' });
    await eventually(async () => expect(await start.isEnabled()).toBe(true));
    await screenshot(page, 'phone-start');
    await start.click();

    const qr = page.getByRole('img', { name: en['pair.qrLabel'] });
    await qr.waitFor();
    const invitation = (await calls(page, 'create_pairing_invitation')).find((c) => c.value)!;
    expect(invitation.args).toEqual({ ttlSecs: null });
    const payloadJson = (invitation.value as { payloadJson: string }).payloadJson;
    // The code drawn is exactly the invitation's text: same modules, quiet zone 4.
    const modules = qrModules(payloadJson)!;
    expect(await qr.getAttribute('viewBox')).toBe(`0 0 ${modules.length + 8} ${modules.length + 8}`);
    expect(await qr.locator('path').getAttribute('d')).toBe(qrPath(modules));
    expect(await text(page.locator('.countdown'))).toMatch(/^Code works for (5:00|4:59)$/);
    await page.getByText('Your phone will see: Garden, Holidays 2024').waitFor();
    await page.getByText("Phone can't connect?").click();
    await page.getByText(en['pair.troubleBody']).waitFor();
    await screenshot(page, 'phone-code');

    await backend.phone.pair(page, payloadJson, 'Alex’s phone');
    // Within a refresh period the code gives way to the list of phones.
    await page.getByRole('region', { name: 'Connected phones' }).waitFor({ timeout: 5_000 });
    expect(await qr.count()).toBe(0);
    const row = page.locator('.row', { hasText: 'Alex’s phone' });
    expect(await text(row)).toContain('Paired today');
    expect(await text(row)).toMatch(/Can see: (Garden, Holidays 2024|Holidays 2024, Garden)/);
    expect(await text(page.locator('.phone-line'))).toBe('1 phone connected');
    await screenshot(page, 'phone-connected');

    await row.getByRole('button', { name: 'Remove' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Alex’s phone?' });
    await dialog.waitFor();
    await screenshot(page, 'phone-remove-dialog');
    await dialog.getByRole('button', { name: 'Remove phone' }).click();
    await page.getByRole('button', { name: 'Connect your phone' }).waitFor();
    expect(await text(page.locator('.phone-line'))).toBe('No phone connected');
    expect(await calls(page, 'revoke_paired_device')).toHaveLength(1);
    expect(problems).toEqual([]);
  });

  test('counts the code down, stops refreshing when it expires, and stops pairing at once', async () => {
    const { page } = await open({ clock: true });
    await chooseFolder(page, 'garden');
    await go(page, 'Phone');
    await page.getByRole('button', { name: 'Connect your phone' }).click();
    const countdown = page.locator('.countdown');
    await countdown.waitFor();
    const shownAt = await text(countdown);
    await page.clock.runFor(1_000);
    await eventually(async () => expect(await text(countdown)).not.toBe(shownAt));
    expect(await text(countdown)).toMatch(/^Code works for 4:5\d$/);

    const refreshes = async () => (await calls(page, 'list_paired_devices')).length;
    const before = await refreshes();
    await page.clock.runFor(4_100);
    await eventually(async () => expect(await refreshes()).toBeGreaterThanOrEqual(before + 2));

    await page.clock.fastForward(300_000);
    await page.getByRole('heading', { name: en['pair.expiredTitle'] }).waitFor();
    await screenshot(page, 'phone-expired');
    const afterExpiry = await refreshes();
    await page.clock.runFor(6_000);
    await page.waitForTimeout(200);
    expect(await refreshes()).toBe(afterExpiry);

    // A new code, then stop: the code goes away at once. The desktop's own
    // clock did not jump with the page's: the page comes back to its time
    // so that the new code's expiry lies ahead of it.
    await page.clock.setSystemTime(Date.now());
    await page.getByRole('button', { name: 'Make a new code' }).click();
    await page.getByRole('img', { name: en['pair.qrLabel'] }).waitFor();
    await page.getByRole('button', { name: 'Stop connecting' }).click();
    await page.getByRole('button', { name: 'Connect your phone' }).waitFor();
    const status = (await calls(page, 'stop_pairing_service')).at(-1)!;
    await eventually(async () => expect((await calls(page, 'stop_pairing_service')).at(-1)!.value).toBeTruthy());
    expect(status.command).toBe('stop_pairing_service');
  });

  test('moves the service to the network address before making a code', async () => {
    const { page } = await open();
    await chooseFolder(page, 'garden');
    await go(page, 'Phone');
    await page.getByRole('button', { name: 'Connect your phone' }).click();
    const status = await eventually(async () => {
      const first = (await calls(page, 'pairing_service_status')).find((c) => c.value);
      expect(first).toBeTruthy();
    }).then(async () => (await calls(page, 'pairing_service_status')).find((c) => c.value)!.value as { suggestedAddress: string | null });
    if (status.suggestedAddress === null) {
      // No network here: the start ends after reading the status.
      await page.getByText(en['pair.noWifi']).waitFor();
      return;
    }
    await page.getByRole('img', { name: en['pair.qrLabel'] }).waitFor();
    const sequence = (await calls(page)).map((c) => c.command).filter((c) => /pairing_service|invitation/.test(c));
    const startIndex = sequence.lastIndexOf('start_pairing_service');
    expect(startIndex).toBeGreaterThan(-1);
    expect(sequence.at(-1)).toBe('create_pairing_invitation');
    const started = (await calls(page, 'start_pairing_service'))[0];
    expect(started.args).toEqual({ bindHost: status.suggestedAddress });
    // A second code reuses the running service: no stop, no start.
    await page.getByRole('button', { name: 'Make a new code' }).click();
    await eventually(async () => expect(await calls(page, 'create_pairing_invitation')).toHaveLength(2));
    expect(await calls(page, 'start_pairing_service')).toHaveLength(1);
    expect(await calls(page, 'stop_pairing_service')).toHaveLength(0);
  });

  test('stops a service running on another address, starts it on the network address and invites there', async () => {
    const { page } = await open();
    await chooseFolder(page, 'garden');
    await backend.runPairingOn(page, '127.0.0.1');
    await go(page, 'Phone');
    const start = page.getByRole('button', { name: 'Connect your phone' });
    await eventually(async () => expect(await start.isEnabled()).toBe(true));
    const before = (await calls(page)).length;
    await start.click();
    const qr = page.getByRole('img', { name: en['pair.qrLabel'] });
    await qr.waitFor();

    // The start's own calls, up to its invitation (refreshes may follow it).
    const made = (await calls(page)).slice(before).filter((c) => c.command !== 'list_paired_devices');
    const steps = made.slice(0, made.findIndex((c) => c.command === 'create_pairing_invitation') + 1);
    expect(steps.map((c) => c.command)).toEqual(['pairing_service_status', 'stop_pairing_service', 'start_pairing_service', 'create_pairing_invitation']);
    const [status, stopped, started, invited] = steps.map((c) => c.value) as [PairingStatusInfo, PairingStatusInfo, PairingStatusInfo, InvitationInfo];
    expect(status).toMatchObject({ running: true, bindAddress: '127.0.0.1' });
    const suggested = status.suggestedAddress!;
    expect(suggested).not.toBe('127.0.0.1');
    expect(stopped.running).toBe(false);
    expect(steps[2].args).toEqual({ bindHost: suggested });
    expect(started).toMatchObject({ running: true, bindAddress: suggested });
    // The phone is sent to the address it can reach, and the code shows it.
    const endpoint = `https://${suggested.includes(':') ? `[${suggested}]` : suggested}:${started.port}`;
    expect(invited.endpoint).toBe(endpoint);
    expect((JSON.parse(invited.payloadJson) as { endpoint: string }).endpoint).toBe(endpoint);
    expect(await qr.locator('path').getAttribute('d')).toBe(qrPath(qrModules(invited.payloadJson)!));
    await screenshot(page, 'phone-code-moved');
  });

  test('explains a missing network and the failures of pairing', async () => {
    const faults = backend.faults;
    if (!faults) return;
    const { page } = await open();
    await chooseFolder(page, 'garden');
    await faults.setSuggestedAddress(page, null);
    await go(page, 'Phone');
    await page.getByRole('button', { name: 'Connect your phone' }).click();
    await page.getByText(en['pair.noWifi']).waitFor();
    expect(await calls(page, 'start_pairing_service')).toHaveLength(0);
    await screenshot(page, 'phone-no-wifi');

    await faults.setSuggestedAddress(page, '192.168.1.20');
    await faults.failNext(page, 'create_pairing_invitation', 'An invitation could not be created. Wait for earlier ones to expire.');
    await page.getByRole('button', { name: 'Connect your phone' }).click();
    await notice(page).getByText(en['pair.errStart']).waitFor();
    expect(await notice(page).getAttribute('title')).toBe('An invitation could not be created. Wait for earlier ones to expire.');
    await faults.failNext(page, 'list_paired_devices', 'The paired-device list could not be read.');
    await go(page, 'Photos');
    await go(page, 'Phone');
    await notice(page).getByText(en['pair.errGeneral']).waitFor();
    await screenshot(page, 'phone-error');
  });

  test('dates a phone paired on another day and lists a phone that sees nothing', async () => {
    if (!backend.phone) return;
    const { page } = await open();
    await chooseFolder(page, 'garden');
    await go(page, 'Phone');
    await page.getByRole('button', { name: 'Connect your phone' }).click();
    const qr = page.getByRole('img', { name: en['pair.qrLabel'] });
    await qr.waitFor();
    const payloadJson = ((await calls(page, 'create_pairing_invitation'))[0].value as { payloadJson: string }).payloadJson;
    // Only the in-memory desktop can date a pairing in the past.
    if (backend.faults) await backend.faults.pairAt(page, payloadJson, 'Tablet', Date.UTC(2026, 2, 12, 12) / 1000);
    else await backend.phone.pair(page, payloadJson, 'Tablet');
    await page.getByRole('region', { name: 'Connected phones' }).waitFor({ timeout: 5_000 });
    await page.getByText(backend.faults ? 'Paired Mar 12, 2026' : 'Paired today').waitFor();
    // Closing the folder leaves the phone a grant for a folder no longer open.
    await go(page, 'Photos');
    await page.getByRole('button', { name: 'Remove folder' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove folder' }).click();
    await page.getByText('Choose a photo folder to start').waitFor();
    await chooseFolder(page, 'pets');
    await go(page, 'Phone');
    await page.getByText(/^Can see: .*A folder that is no longer open/).waitFor();
  });
});

describe('review and history', () => {
  test('shows the phone’s choices, applies them after a confirmation and reports each', async () => {
    if (!backend.phone) return;
    const { page, problems } = await open({ clock: true });
    await chooseFolder(page, 'holidays');
    await chooseFolder(page, 'garden');
    await pairPhone(page, 'Pixel');
    const phone = backend.phone;
    await phone.decide(page, FOLDERS.holidays, 'IMG_0001.jpg', 'delete');
    await phone.decide(page, FOLDERS.holidays, 'IMG_0002.jpg', 'delete');
    await phone.decide(page, FOLDERS.holidays, 'IMG_0003.jpg', 'keep', 'Best of');
    await phone.decide(page, FOLDERS.holidays, 'IMG_0004.jpg', 'skip');
    await phone.decide(page, FOLDERS.holidays, 'IMG_0005.jpg', 'keep');
    await phone.decide(page, FOLDERS.garden, 'roses.jpg', 'delete');

    // The rail's count comes with its next 10 s round.
    await page.clock.runFor(10_000);
    const reviewEntry = rail(page).getByRole('button', { name: 'Review, 4 waiting' });
    await reviewEntry.waitFor();
    expect(await text(reviewEntry.locator('.badge'))).toBe('4');
    await reviewEntry.click();

    await page.getByRole('group', { name: 'Folders' }).waitFor();
    await page.getByRole('group', { name: 'Folders' }).getByRole('button', { name: 'Holidays 2024' }).click();
    const overview = page.getByRole('region', { name: 'Session for Holidays 2024' });
    await overview.waitFor();
    expect(await text(overview)).toContain('100 photos · 3 choices to review');
    expect(await overview.locator('.chip').allInnerTexts()).toEqual(['Best of', 'Family album']);
    const list = page.getByRole('region', { name: 'Choices to review' });
    await eventually(async () => expect(await list.locator('.row').count()).toBe(3));
    // Rows come in the desktop's order of image ids, not by file name.
    expect(await text(list.locator('.row', { hasText: 'IMG_0001.jpg' }))).toContain('Queued for Trash');
    const descriptions = await list.locator('.row .row-sub').allInnerTexts();
    expect(descriptions.sort()).toEqual(['Move to Best of', 'Queued for Trash', 'Queued for Trash']);
    await page.getByText(en['session.leftAlone']).waitFor();
    const apply = page.getByRole('button', { name: 'Apply 3 changes (move 2 to Trash)…' });
    await screenshot(page, 'review');

    await apply.click();
    const confirm = page.getByRole('group', { name: 'Confirm changes' });
    await confirm.getByText('Apply these 3 changes now?').waitFor();
    await screenshot(page, 'review-confirm');
    await confirm.getByRole('button', { name: 'Apply now' }).click();

    const results = page.getByRole('region', { name: 'Results' });
    await results.waitFor();
    expect(await results.locator('.row').count()).toBe(3);
    expect(await results.locator('.pill', { hasText: 'Done' }).count()).toBe(3);
    expect(await results.locator('.row-sub').first().getAttribute('title')).toBe('Done. This change can be undone from Safety & Undo.');
    // The batch names the revision of the overview on screen when it was sent.
    const log = await calls(page);
    const confirmIndex = log.findIndex((c) => c.command === 'confirm_pending_batch');
    const sent = log[confirmIndex].args;
    const shown = log
      .slice(0, confirmIndex)
      .filter((c) => c.command === 'session_overview' && c.args.folderId === sent.folderId && c.value)
      .at(-1)!.value as { revision: number };
    expect(sent.expectedRevision).toBe(shown.revision);
    await page.getByText(en['session.noChoices']).waitFor();
    await screenshot(page, 'review-results');

    // The files moved: a fresh look at the folder lists three fewer.
    await go(page, 'Photos');
    await page.getByRole('button', { name: /Holidays 2024/ }).click();
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.getByRole('button', { name: /Holidays 2024.*97 photos/ }).waitFor();
    expect(await page.getByRole('button', { name: 'Inspect IMG_0001.jpg' }).count()).toBe(0);

    // History: undo one of the changes and see the photo come back.
    await go(page, 'History');
    const activity = page.getByRole('region', { name: 'Activity' });
    const row = activity.locator('.row', { hasText: 'IMG_0001.jpg' });
    await row.waitFor();
    expect(await text(row)).toContain('Moved to Trash · from this computer · Holidays 2024');
    expect(await text(row)).toContain(en['history.findInTrash']);
    const moved = activity.locator('.row', { hasText: 'IMG_0003.jpg' });
    expect(await text(moved)).toContain('Moved to Best of');
    await row.getByRole('button', { name: 'Undo' }).click();
    await row.getByRole('status').getByText(en['history.replyUndone']).waitFor();
    await eventually(async () => expect(await row.locator('.pill').innerText()).toBe('Undone'));
    expect(await text(row)).not.toContain(en['history.findInTrash']);
    const undo = (await calls(page, 'undo_operation'))[0];
    const listed = ((await calls(page, 'list_operations'))[0].value as { id: string; filename: string }[]).find((o) => o.filename === 'IMG_0001.jpg')!;
    expect(undo.args).toEqual({ operationId: listed.id });
    await screenshot(page, 'history-after-undo');
    await go(page, 'Photos');
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.getByRole('button', { name: /Holidays 2024.*98 photos/ }).waitFor();
    expect(problems).toEqual([]);
  });

  test('refuses a batch that changed since it was shown', async () => {
    if (!backend.phone) return;
    const { page } = await open({ clock: true });
    await chooseFolder(page, 'garden');
    await pairPhone(page, 'Pixel');
    await backend.phone.decide(page, FOLDERS.garden, 'roses.jpg', 'delete');
    await go(page, 'Review');
    await page.getByRole('button', { name: 'Apply 1 change (move 1 to Trash)…' }).click();
    // Hold the page's clock so that no poll refreshes the overview between
    // the phone's new choice and the press of the apply button.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
    await backend.phone.decide(page, FOLDERS.garden, 'tulips.jpg', 'delete');
    await page.getByRole('button', { name: 'Apply now' }).click();
    await eventually(async () => {
      await page.clock.runFor(20);
      expect(await notice(page).getByText(en['session.errApply']).count()).toBe(1);
    });
    await page.clock.resume();
    expect(await notice(page).getAttribute('title')).toBe('The pending changes were updated since you reviewed them. Review them again.');
    await page.getByRole('button', { name: 'Apply 2 changes (move 2 to Trash)…' }).waitFor();
    await screenshot(page, 'review-refused');
  });

  test('removes one choice and reports a failed item', async () => {
    if (!backend.phone) return;
    const { page } = await open();
    await chooseFolder(page, 'garden');
    await pairPhone(page, 'Pixel');
    for (const name of ['roses.jpg', 'tulips.jpg', 'shed.jpg']) await backend.phone.decide(page, FOLDERS.garden, name, 'delete');
    await go(page, 'Review');
    const list = page.getByRole('region', { name: 'Choices to review' });
    await eventually(async () => expect(await list.locator('.row').count()).toBe(3));
    await list.locator('.row', { hasText: 'shed.jpg' }).getByRole('button', { name: 'Remove choice' }).click();
    await eventually(async () => expect(await list.locator('.row').count()).toBe(2));
    expect(await list.locator('.row', { hasText: 'shed.jpg' }).count()).toBe(0);
    const faults = backend.faults;
    if (!faults) {
      // The removed choice is not applied: only the two others are.
      await page.getByRole('button', { name: 'Apply 2 changes (move 2 to Trash)…' }).click();
      await page.getByRole('button', { name: 'Apply now' }).click();
      const results = page.getByRole('region', { name: 'Results' });
      await results.locator('.pill', { hasText: 'Done' }).nth(1).waitFor();
      expect((await results.locator('.row-title').allInnerTexts()).sort()).toEqual(['roses.jpg', 'tulips.jpg']);
      return;
    }
    await faults.failApply(page, 'tulips.jpg');
    await page.getByRole('button', { name: 'Apply 2 changes (move 2 to Trash)…' }).click();
    await page.getByRole('button', { name: 'Apply now' }).click();
    const results = page.getByRole('region', { name: 'Results' });
    await results.waitFor();
    await results.locator('.pill.warning', { hasText: 'Needs attention' }).waitFor();
    await results.getByText(en['session.itemFailed']).waitFor();
    await screenshot(page, 'review-item-failed');
    await page.setViewportSize(NARROW);
    expect(await results.locator('.pill').first().isVisible()).toBe(false);
    await screenshot(page, 'narrow-review-results');

    await faults.failNext(page, 'session_overview', 'That folder is no longer open.');
    await page.getByRole('button', { name: 'Refresh' }).click();
    await notice(page).getByText(en['session.errLoad']).waitFor();
    expect(await page.getByRole('region', { name: 'Session for Garden' }).count()).toBe(1);
  });

  // An apply or a removal still running when another folder is picked:
  // its answer, and the reload it would start, belong to a folder no longer
  // shown.
  test.each([
    { action: 'apply', command: 'confirm_pending_batch', failure: null, left: [] },
    { action: 'apply', command: 'confirm_pending_batch', failure: 'There are no pending changes to apply.', left: ['IMG_0001.jpg', 'IMG_0002.jpg'] },
    { action: 'remove', command: 'discard_pending_decision', failure: null, left: ['IMG_0002.jpg'] },
    { action: 'remove', command: 'discard_pending_decision', failure: 'That folder is no longer open.', left: ['IMG_0001.jpg', 'IMG_0002.jpg'] },
  ])('an answer to $action (failure: $failure) for a folder no longer shown changes nothing on screen', async ({ action, command, failure, left }) => {
    const faults = backend.faults;
    if (!faults) return;
    const { page, problems } = await open();
    await chooseFolder(page, 'holidays');
    await chooseFolder(page, 'garden');
    for (const name of ['IMG_0001.jpg', 'IMG_0002.jpg']) await backend.phone!.decide(page, FOLDERS.holidays, name, 'delete');
    await backend.phone!.decide(page, FOLDERS.garden, 'roses.jpg', 'delete');
    await go(page, 'Review');
    const folders = page.getByRole('group', { name: 'Folders' });
    const list = page.getByRole('region', { name: 'Choices to review' });
    // Rows come in the desktop's order of image ids.
    const rows = async () => (await list.locator('.row-title').allInnerTexts()).sort();
    await folders.getByRole('button', { name: FOLDERS.holidays }).click();
    await page.getByRole('region', { name: 'Session for Holidays 2024' }).waitFor();
    await eventually(async () => expect(await rows()).toEqual(['IMG_0001.jpg', 'IMG_0002.jpg']));

    await faults.holdNext(page, command);
    if (failure) await faults.failNext(page, command, failure);
    if (action === 'apply') {
      await page.getByRole('button', { name: 'Apply 2 changes (move 2 to Trash)…' }).click();
      await page.getByRole('button', { name: 'Apply now' }).click();
    } else {
      await list.locator('.row', { hasText: 'IMG_0001.jpg' }).getByRole('button', { name: 'Remove choice' }).click();
    }
    await eventually(async () => expect(await calls(page, command)).toHaveLength(1));
    await folders.getByRole('button', { name: FOLDERS.garden }).click();
    const garden = page.getByRole('region', { name: 'Session for Garden' });
    await garden.waitFor();
    await eventually(async () => expect(await rows()).toEqual(['roses.jpg']));
    // The screen stays busy until the held call answers: the overview's
    // refresh button is disabled until then (and gone if the overview is).
    const settled = () =>
      page.evaluate(() => {
        const refresh = [...document.querySelectorAll<HTMLButtonElement>('.overview button')].find((b) => b.textContent === 'Refresh');
        return !refresh || !refresh.disabled;
      });
    expect(await settled()).toBe(false);

    await faults.release(page, command);
    await eventually(async () => expect(await settled()).toBe(true));
    const answer = (await calls(page, command))[0];
    expect(failure ? answer.error : answer.value).toBeDefined();
    expect(await garden.count()).toBe(1);
    expect(await rows()).toEqual(['roses.jpg']);
    expect(await page.getByRole('region', { name: 'Results' }).count()).toBe(0);
    expect(await notice(page).count()).toBe(0);
    if (action === 'apply' && !failure) await screenshot(page, 'review-other-folder-answered');

    // The desktop did act on the folder that was shown when it was asked.
    await folders.getByRole('button', { name: FOLDERS.holidays }).click();
    await page.getByRole('region', { name: 'Session for Holidays 2024' }).waitFor();
    await eventually(async () => expect(await rows()).toEqual(left));
    expect(await page.getByRole('region', { name: 'Results' }).count()).toBe(0);
    expect(problems).toEqual([]);
  });

  test('shows “99+” for a hundred waiting choices', async () => {
    const faults = backend.faults;
    if (!faults) return;
    const { page } = await open({ clock: true });
    await chooseFolder(page, 'holidays');
    await faults.decideMany(page, FOLDERS.holidays, 100);
    await page.clock.runFor(10_000);
    const entry = rail(page).getByRole('button', { name: 'Review, 100 waiting' });
    await entry.waitFor();
    expect(await text(entry.locator('.badge'))).toBe('99+');
    expect(await entry.locator('.badge').getAttribute('aria-hidden')).toBe('true');
  });

  test('reconciles an interrupted change and pages a long history', async () => {
    if (!backend.seededHistory) return;
    const { page } = await open();
    await chooseFolder(page, 'garden');
    await chooseFolder(page, 'scans');
    await go(page, 'History');
    const activity = page.getByRole('region', { name: 'Activity' });
    const interrupted = activity.locator('.row', { hasText: 'compost heap.jpg' });
    await interrupted.waitFor();
    expect(await text(interrupted)).toContain('Interrupted · from your phone · Garden');
    expect(await interrupted.locator('.pill.warning').innerText()).toBe('Interrupted');
    expect(await text(activity.locator('.row', { hasText: 'receipt.jpg' }))).toContain('folder is closed');
    expect(await text(activity.locator('.row', { hasText: 'receipt.jpg' }))).toContain(en['history.readd']);
    await screenshot(page, 'history');

    await interrupted.getByRole('button', { name: 'Check and finish' }).click();
    await interrupted.getByText(en['history.replyApplied']).waitFor();
    await eventually(async () => expect(await text(interrupted)).toContain('Moved to Trash'));
    expect(await interrupted.locator('.row-sub').getAttribute('title')).toBe('Settled by reconciliation.');

    expect(await activity.locator('.row').count()).toBe(20);
    await activity.getByRole('button', { name: 'Show more (24 remaining)' }).click();
    expect(await activity.locator('.row').count()).toBe(40);
    await activity.getByRole('button', { name: 'Show more (4 remaining)' }).click();
    expect(await activity.locator('.row').count()).toBe(44);
    expect(await activity.getByRole('button', { name: /Show more/ }).count()).toBe(0);
  });

  test('explains an empty history and its load failure', async () => {
    const { page } = await open();
    await go(page, 'History');
    if (!backend.seededHistory) {
      await page.getByText(en['history.empty']).waitFor();
      await screenshot(page, 'history-empty');
      return;
    }
    await page.locator('.row').first().waitFor();
    await backend.faults!.failNext(page, 'list_operations', 'The operation history could not be read.');
    await page.getByRole('button', { name: 'Refresh' }).click();
    await notice(page).getByText(en['history.errLoad']).waitFor();
    expect(await page.locator('.row').count()).toBe(20);
    await screenshot(page, 'history-error');
  });
});

describe('information', () => {
  test('states the promises and the version', async () => {
    const { page } = await open();
    await go(page, 'About');
    await page.getByText('Version 0.1.0 · Build 261101.1938').waitFor();
    await page.getByRole('button', { name: 'Open Trash' }).click();
    await eventually(async () => expect(await calls(page, 'open_trash')).toHaveLength(1));
    await screenshot(page, 'info');
  });
});

describe('every screen in every language and in a narrow window', () => {
  const languages = [
    { code: 'fr', name: 'Français', review: 'Vérification', history: 'Historique', phone: 'Téléphone', photos: 'Photos' },
    { code: 'de', name: 'Deutsch', review: 'Prüfen', history: 'Verlauf', phone: 'Smartphone', photos: 'Fotos' },
    { code: 'es', name: 'Español', review: 'Revisar', history: 'Historial', phone: 'Teléfono', photos: 'Fotos' },
    { code: 'pt', name: 'Português', review: 'Revisar', history: 'Histórico', phone: 'Celular', photos: 'Fotos' },
  ];

  test('screens with content, per language', async () => {
    if (!backend.phone) return;
    const { page } = await open();
    await chooseFolder(page, 'holidays');
    await chooseFolder(page, 'garden');
    await pairPhone(page, 'Pixel 8');
    await backend.phone.decide(page, FOLDERS.holidays, 'IMG_0001.jpg', 'delete');
    await backend.phone.decide(page, FOLDERS.holidays, 'IMG_0003.jpg', 'keep', 'Family album');
    await backend.phone.decide(page, FOLDERS.holidays, 'IMG_0004.jpg', 'skip');
    for (const language of languages) {
      await page.evaluate((code) => localStorage.setItem('sorvane.language', code), language.code);
      await page.reload();
      await rail(page).getByRole('button', { name: language.photos, exact: true }).waitFor();
      await page.locator('.grid .preview[data-state="shown"]').first().waitFor();
      await page.waitForTimeout(200);
      await screenshot(page, `${language.code}-photos`);
      await go(page, language.phone);
      await page.locator('.row').first().waitFor();
      await screenshot(page, `${language.code}-phone`);
      await go(page, new RegExp(`^${language.review}`));
      await page.locator('.segment', { hasText: FOLDERS.holidays }).click();
      await page.locator('.apply-row .button').waitFor();
      await page.locator('.apply-row .button').click();
      await page.locator('.confirm-inline').waitFor();
      await screenshot(page, `${language.code}-review`);
      await go(page, language.history);
      await page.locator('.card').nth(1).waitFor();
      await page.waitForTimeout(200);
      await screenshot(page, `${language.code}-history`);
      await go(page, new RegExp(`^(${['Infos', 'Info', 'Acerca de', 'Sobre', 'À propos'].join('|')})$`));
      await screenshot(page, `${language.code}-info`);
    }
  });

  test('long names stay within their screens', async () => {
    const { page } = await open();
    await chooseFolder(page, 'long');
    const [portrait, grandma, printer] = FOLDER_SPECS.long.files.map((f) => f.filename);
    const printWall = FOLDER_SPECS.long.subfolders[0];
    await page.locator('.grid .preview[data-state="shown"]').first().waitFor();
    await expectNoSidewaysScroll(page);
    await screenshot(page, 'long-photos');
    await page.getByRole('button', { name: `Inspect ${grandma}` }).click();
    await page.getByRole('dialog', { name: grandma }).locator('.zoom-image').waitFor();
    await expectNoSidewaysScroll(page);
    await screenshot(page, 'long-inspect');
    await page.keyboard.press('Escape');
    await page.setViewportSize(NARROW);
    await expectNoSidewaysScroll(page);
    await screenshot(page, 'long-narrow-photos');
    await page.setViewportSize(WINDOW);
    if (!backend.phone) return;

    await pairPhone(page, 'Alex’s Pixel 8 Pro with the long name it was given in the shop');
    await screenshot(page, 'long-phone');
    await backend.phone.decide(page, FOLDERS.long, portrait, 'delete');
    await backend.phone.decide(page, FOLDERS.long, grandma, 'keep', printWall);
    await backend.phone.decide(page, FOLDERS.long, printer, 'keep', 'Best of');
    await go(page, 'Review');
    const list = page.getByRole('region', { name: 'Choices to review' });
    await eventually(async () => expect(await list.locator('.row').count()).toBe(3));
    await expectNoSidewaysScroll(page);
    await screenshot(page, 'long-review');
    await page.getByRole('button', { name: /^Apply 3 changes/ }).click();
    await page.getByRole('button', { name: 'Apply now' }).click();
    await page.getByRole('region', { name: 'Results' }).locator('.pill', { hasText: 'Done' }).nth(2).waitFor();
    await expectNoSidewaysScroll(page);
    await screenshot(page, 'long-review-results');
    await go(page, 'History');
    await page.getByRole('region', { name: 'Activity' }).locator('.row', { hasText: grandma }).waitFor();
    await expectNoSidewaysScroll(page);
    await screenshot(page, 'long-history');
    await page.setViewportSize(NARROW);
    await expectNoSidewaysScroll(page);
    await screenshot(page, 'long-narrow-history');
  });

  test('narrow window', async () => {
    const { page } = await open({ viewport: NARROW });
    await screenshot(page, 'narrow-photos-empty');
    await chooseFolder(page, 'holidays');
    await page.locator('.grid .preview[data-state="shown"]').first().waitFor();
    await screenshot(page, 'narrow-photos');
    await go(page, 'History');
    await page.locator('.card').nth(1).waitFor();
    await page.waitForTimeout(200);
    if (backend.seededHistory) expect(await page.locator('.pill').first().isVisible()).toBe(false);
    await screenshot(page, 'narrow-history');
    await go(page, 'Phone');
    await page.getByRole('button', { name: 'Connect your phone' }).click();
    await page.getByRole('img', { name: en['pair.qrLabel'] }).waitFor();
    await screenshot(page, 'narrow-phone-code');
  });
});
