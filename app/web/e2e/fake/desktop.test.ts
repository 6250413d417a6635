// The fake desktop answers as the desktop's commands do; where it strays, the
// browser scenarios would teach the interface something the desktop never
// says. These check the rules it copies from the desktop.
import { describe, expect, test } from 'vitest';
import { FakeDesktop, destinationId, destinationName, initialState, type Fixture } from './desktop';

const PATH = '/home/alex/Pictures/Garden';

function fixture(): Fixture {
  return {
    folders: [{ path: PATH, images: ['roses.jpg', 'tulips.jpg'].map((filename) => ({ filename, photo: 'p' })), subfolders: ['Best'] }],
    photos: { p: { dataUrl: 'data:image/jpeg;base64,full', width: 4000, height: 3000, thumbnail: { dataUrl: 'data:image/jpeg;base64,small', width: 384, height: 288 } } },
    suggestedAddress: '192.168.1.20',
    fingerprint: 'f'.repeat(64),
    trashFolder: '/trash',
  };
}

async function openGarden() {
  const desktop = new FakeDesktop(fixture(), initialState(fixture(), 1_000_000), () => 1_000_000);
  desktop.state.picks.push(PATH);
  const folder = (await desktop.call('choose_folder')) as { id: string };
  return { desktop, folderId: folder.id };
}

describe('destination ids', () => {
  test.each([
    ['Best', 'Best'],
    ['A B', 'x-412042'],
    ['é', 'x-c3a9'],
    [' ', 'x-20'],
    ['é'.repeat(64), null],
    ['é'.repeat(63) + 'a', 'x-' + 'c3a9'.repeat(63) + '61'],
  ])('the folder %j has the id %j', (name, id) => {
    expect(destinationId(name)).toBe(id);
  });

  test.each([
    ['x-412042', 'A B'],
    ['x-C3A9', 'é'],
    ['x-41', 'x-41'],
    ['x-4', 'x-4'],
    ['x-zz', 'x-zz'],
    ['x-2e2e', 'x-2e2e'],
    ['x-2f', 'x-2f'],
    ['x-20', ' '],
    ['a b', null],
  ])('the id %j names the folder %j', (id, name) => {
    expect(destinationName(id)).toBe(name);
  });
});

describe('new subfolder names', () => {
  test.each([
    ['  Trips  ', 'Trips'],
    ['\u0085Trips\u2003', 'Trips'],
    ['x'.repeat(100), 'x'.repeat(100)],
  ])('%j is created as %j', async (typed, created) => {
    const { desktop, folderId } = await openGarden();
    expect(await desktop.call('create_subfolder', { folderId, name: typed })).toContain(created);
  });

  test.each(['', '   ', '.cache', 'a/b', 'a\\b', 'a\tb', 'a\u0085b', 'x'.repeat(101)])('%j is refused with invalid_name', async (typed) => {
    const { desktop, folderId } = await openGarden();
    await expect(desktop.call('create_subfolder', { folderId, name: typed })).rejects.toBe('invalid_name');
  });

  test('only white space is trimmed: a byte-order mark is not', async () => {
    const { desktop, folderId } = await openGarden();
    const answer = await desktop.call('create_subfolder', { folderId, name: '\uFEFFTrips' }).catch((code: unknown) => code);
    expect(answer).not.toContain('Trips');
  });

  test('an existing name answers already_exists and leaves the list as it was', async () => {
    const { desktop, folderId } = await openGarden();
    await expect(desktop.call('create_subfolder', { folderId, name: 'Best' })).rejects.toBe('already_exists');
    expect(await desktop.call('list_subfolders', { folderId })).toEqual(['Best']);
  });
});

describe('previews', () => {
  test.each([
    [false, { dataUrl: 'data:image/jpeg;base64,small', width: 384, height: 288 }],
    [true, { dataUrl: 'data:image/jpeg;base64,full', width: 4000, height: 3000 }],
  ])('detail %s answers %j', async (detail, preview) => {
    const { desktop, folderId } = await openGarden();
    const [image] = ((await desktop.call('list_folders')) as { images: { id: string }[] }[])[0].images;
    expect(await desktop.call('image_preview', { folderId, imageId: image.id, detail })).toEqual(preview);
  });
});

describe('a scan that fails', () => {
  test('leaves the folder open with no images and its decisions waiting, until a scan succeeds', async () => {
    const { desktop, folderId } = await openGarden();
    desktop.phoneDecide('Garden', 'roses.jpg', 'delete');
    const before = (await desktop.call('session_overview', { folderId })) as { revision: number };

    desktop.state.failScans.push(PATH);
    await expect(desktop.call('rescan_folder', { folderId })).rejects.toBe('This item could not be read safely. Rescan the folder or choose it again.');
    expect(await desktop.call('list_folders')).toEqual([{ id: folderId, name: 'Garden', images: [], skipped: 0, truncated: false }]);
    expect(await desktop.call('session_overview', { folderId })).toMatchObject({
      revision: before.revision,
      imageCount: 0,
      pending: [{ filename: '(unknown photo)', action: 'delete', applicable: true }],
    });

    await desktop.call('rescan_folder', { folderId });
    expect(await desktop.call('session_overview', { folderId })).toMatchObject({ imageCount: 2, pending: [{ filename: 'roses.jpg' }] });
  });

  test('when choosing a folder opens nothing', async () => {
    const desktop = new FakeDesktop(fixture(), initialState(fixture(), 0));
    desktop.state.failScans.push(PATH);
    desktop.state.picks.push(PATH);
    await expect(desktop.call('choose_folder')).rejects.toBe('This item could not be read safely. Rescan the folder or choose it again.');
    expect(await desktop.call('list_folders')).toEqual([]);
  });
});

describe('what a test can make the desktop do', () => {
  test('a held command is acted on only once released; a hold lifted before the call holds nothing', async () => {
    const { desktop, folderId } = await openGarden();
    desktop.phoneDecide('Garden', 'roses.jpg', 'delete');
    desktop.holdNext('discard_pending_decision');
    let answered = false;
    const [image] = ((await desktop.call('list_folders')) as { images: { id: string }[] }[])[0].images;
    const held = desktop.call('discard_pending_decision', { folderId, imageId: image.id }).then(() => (answered = true));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(answered).toBe(false);
    expect(((await desktop.call('session_overview', { folderId })) as { pending: unknown[] }).pending).toHaveLength(1);
    desktop.release('discard_pending_decision');
    await held;
    expect(((await desktop.call('session_overview', { folderId })) as { pending: unknown[] }).pending).toHaveLength(0);

    desktop.holdNext('list_folders');
    desktop.release('list_folders');
    await desktop.call('list_folders');
    expect(() => desktop.release('list_folders')).toThrow();
  });

  test('pairing already running on loopback is stopped and started elsewhere as on the desktop', async () => {
    const { desktop } = await openGarden();
    desktop.runPairingOn('127.0.0.1');
    expect(await desktop.call('pairing_service_status')).toMatchObject({ running: true, bindAddress: '127.0.0.1', loopbackOnly: true, suggestedAddress: '192.168.1.20' });
    await expect(desktop.call('start_pairing_service', { bindHost: '192.168.1.20' })).rejects.toBe('Pairing is already on. Stop it before changing the address.');
    await desktop.call('stop_pairing_service');
    expect(await desktop.call('start_pairing_service', { bindHost: '192.168.1.20' })).toMatchObject({ running: true, bindAddress: '192.168.1.20', loopbackOnly: false });
  });
});
