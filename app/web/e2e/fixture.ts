// The folders the browser tests open: real small JPEG files, described once
// so that the fake desktop serves them from memory and a real desktop can be
// given the same files on disk.
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Fixture, FixtureFolder, FixtureOperation } from './fake/desktop';

export const PHOTOS_DIR = fileURLToPath(new URL('./fixtures/photos/', import.meta.url));
// The same photos fitted within 384 pixels a side (make-thumbnails.mjs).
const THUMBNAILS_DIR = fileURLToPath(new URL('./fixtures/thumbnails/', import.meta.url));

export const PHOTO_NAMES = readdirSync(PHOTOS_DIR)
  .filter((name) => name.endsWith('.jpg'))
  .map((name) => name.slice(0, -4))
  .sort();

// Folder names as the person sees them; each backend decides where they live.
export const FOLDERS = {
  holidays: 'Holidays 2024',
  garden: 'Garden',
  archive: 'Archive 2019',
  scans: 'Scans',
  pets: 'Pets',
  travel: 'Travel',
  wallpapers: 'Wallpapers',
  backup: 'Phone backup',
  extra: 'Screenshots',
  long: 'Summer holiday with the whole family in the mountains of northern Portugal 2023',
} as const;
export type FolderKey = keyof typeof FOLDERS;

export interface FolderSpec {
  files: { filename: string; photo: string }[];
  subfolders: string[];
}

function cycle(count: number, name: (i: number) => string): { filename: string; photo: string }[] {
  return Array.from({ length: count }, (_, i) => ({ filename: name(i + 1), photo: PHOTO_NAMES[i % PHOTO_NAMES.length] }));
}

export const FOLDER_SPECS: Record<FolderKey, FolderSpec> = {
  holidays: { files: cycle(100, (i) => `IMG_${String(i).padStart(4, '0')}.jpg`), subfolders: ['Best of', 'Family album'] },
  garden: {
    files: ['roses.jpg', 'pond at dawn.jpg', 'vegetable patch.jpg', 'bird feeder.jpg', 'old apple tree.jpg', 'tulips.jpg', 'shed.jpg'].map((filename, i) => ({
      filename,
      photo: PHOTO_NAMES[(i + 3) % PHOTO_NAMES.length],
    })),
    subfolders: [],
  },
  archive: { files: cycle(3, (i) => `scan-${i}.jpg`), subfolders: ['Keep'] },
  scans: { files: cycle(2, (i) => `page ${i}.jpg`), subfolders: [] },
  pets: { files: cycle(4, (i) => `cat ${i}.jpg`), subfolders: [] },
  travel: { files: cycle(5, (i) => `trip ${i}.jpg`), subfolders: [] },
  wallpapers: { files: cycle(2, (i) => `wall ${i}.jpg`), subfolders: [] },
  backup: { files: cycle(3, (i) => `PXL_${i}.jpg`), subfolders: [] },
  extra: { files: cycle(1, (i) => `shot ${i}.jpg`), subfolders: [] },
  // Names as cameras, phones and people make them, too long for one line.
  long: {
    files: [
      'PXL_20230714_183455123.PORTRAIT.ORIGINAL.jpg',
      'Grandma and grandpa on the terrace of the old farmhouse at sunset after dinner.jpg',
      'DSC_0001_edited_final_final_v2_really_final_export_for_the_printer_large.jpg',
      'IMG-20230715-WA0042 (copy) (copy) (2).jpg',
      'Screenshot from 2023-07-16 21-04-55.jpg',
    ].map((filename, i) => ({ filename, photo: PHOTO_NAMES[(i + 5) % PHOTO_NAMES.length] })),
    subfolders: ['To print for the living room wall in large frames', 'Best of'],
  },
};

function jpegSize(data: Buffer): { width: number; height: number } {
  // Walk the JPEG markers to the first start-of-frame segment.
  let offset = 2;
  while (offset < data.length) {
    const marker = data[offset + 1];
    const length = data.readUInt16BE(offset + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { height: data.readUInt16BE(offset + 5), width: data.readUInt16BE(offset + 7) };
    }
    offset += 2 + length;
  }
  throw new Error('not a JPEG with a frame header');
}

export function fakeFixture(pathOf: (key: FolderKey) => string): Fixture {
  const photos: Fixture['photos'] = {};
  const preview = (data: Buffer) => ({ dataUrl: `data:image/jpeg;base64,${data.toString('base64')}`, ...jpegSize(data) });
  for (const name of PHOTO_NAMES) {
    photos[name] = { ...preview(readFileSync(`${PHOTOS_DIR}${name}.jpg`)), thumbnail: preview(readFileSync(`${THUMBNAILS_DIR}${name}.jpg`)) };
  }
  const folders: FixtureFolder[] = (Object.keys(FOLDER_SPECS) as FolderKey[]).map((key) => ({
    path: pathOf(key),
    images: FOLDER_SPECS[key].files,
    subfolders: FOLDER_SPECS[key].subfolders,
    skipped: key === 'holidays' ? 2 : 0,
    trashBlocked: key === 'archive',
    unpreviewable: key === 'garden' ? ['shed.jpg'] : [],
  }));
  const hour = 3600;
  const history: FixtureOperation[] = [
    { folderPath: pathOf('garden'), filename: 'compost heap.jpg', kind: 'trash', destination: null, origin: 'phone', state: 'in_flight', ageSeconds: 2 * hour, reconcileTo: 'applied' },
    { folderPath: pathOf('garden'), filename: 'blurry hedge.jpg', kind: 'trash', destination: null, origin: 'phone', state: 'needs_attention', detail: 'The photo changed after it was reviewed.', ageSeconds: 3 * hour },
    { folderPath: pathOf('archive'), filename: 'receipt.jpg', kind: 'move', destination: 'Keep', origin: 'phone', state: 'applied', ageSeconds: 26 * hour },
    { folderPath: pathOf('archive'), filename: 'old scan.jpg', kind: 'trash', destination: null, origin: 'desktop', state: 'applied', undone: true, ageSeconds: 50 * hour },
    ...Array.from({ length: 40 }, (_, i): FixtureOperation => ({
      folderPath: pathOf('scans'),
      filename: `duplicate ${i + 1}.jpg`,
      kind: 'trash',
      destination: null,
      origin: i % 3 === 0 ? 'desktop' : 'phone',
      state: 'applied',
      ageSeconds: (80 + i) * hour,
    })),
  ];
  return {
    folders,
    photos,
    suggestedAddress: '192.168.1.20',
    fingerprint: '3f9a1c7e5b2d48a6c0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7',
    history,
    trashFolder: '/home/alex/.local/share/Trash/files',
  };
}
