// An in-memory stand-in for the desktop's command dispatcher, for browser
// tests that run before (or without) the real application. It answers the
// 22 commands the interface calls with the desktop's records, key orders and
// error texts, over a small model of folders on disk, review sessions, the
// history of changes and the pairing host. It has no dependencies, so the
// same file runs in the page (injected before the interface's script) and
// under Vitest.

export interface FixtureImage {
  filename: string;
  photo: string; // key into Fixture.photos
}

export interface FixtureFolder {
  path: string;
  images: FixtureImage[];
  subfolders?: string[];
  skipped?: number;
  truncated?: boolean;
  trashBlocked?: boolean;
  unpreviewable?: string[]; // file names whose preview fails
}

export interface FixturePreview {
  dataUrl: string;
  width: number;
  height: number;
}

// A photo as the desktop previews it: the thumbnail (within 384 pixels a
// side) for the grid, the photo itself (within 3840) for the inspector.
export interface FixturePhoto extends FixturePreview {
  thumbnail: FixturePreview;
}

export interface FixtureOperation {
  folderPath: string;
  filename: string;
  kind: 'trash' | 'move';
  destination: string | null;
  origin: 'phone' | 'desktop';
  state: 'pending' | 'approved' | 'in_flight' | 'applied' | 'needs_attention';
  undone?: boolean;
  detail?: string | null;
  ageSeconds: number;
  reconcileTo?: 'applied' | 'retryable' | 'needs_attention';
}

export interface Fixture {
  folders: FixtureFolder[];
  photos: Record<string, FixturePhoto>;
  suggestedAddress: string | null;
  fingerprint: string;
  history?: FixtureOperation[];
  trashFolder: string;
}

type Action = 'keep' | 'skip' | 'delete';

interface Decision {
  action: Action;
  destinationId: string | null;
}

interface DiskFile {
  filename: string;
  photo: string;
}

interface DiskFolder {
  files: DiskFile[];
  subfolders: string[];
}

interface OpenFolder {
  id: string;
  path: string;
  name: string;
  images: { id: string; filename: string; photo: string }[];
  skipped: number;
  truncated: boolean;
}

interface Operation {
  journalId: string;
  operationId: string;
  filename: string;
  kind: string;
  destination: string | null;
  origin: string;
  state: string;
  undone: boolean;
  root: string;
  detail: string | null;
  trashLocation: string | null;
  createdAt: number;
  completedAt: number | null;
  photo: string;
  reconcileTo?: 'applied' | 'retryable' | 'needs_attention';
}

interface Invitation {
  token: string;
  expiresAt: number;
  folderIds: string[];
  consumed: boolean;
}

interface Device {
  deviceId: string;
  name: string;
  pairedAt: number;
  expiresAt: number;
  revokedAt: number | null;
  grants: string[];
}

export interface FakeState {
  disk: Record<string, DiskFolder>;
  open: OpenFolder[];
  picks: (string | null)[];
  sessions: Record<string, { revision: number; pending: Record<string, Decision> }>;
  history: Operation[];
  pairing: { running: boolean; bindAddress: string | null; port: number | null; lastPort: number; suggestedAddress: string | null };
  invitations: Invitation[];
  devices: Device[];
  failures: Record<string, string[]>;
  failShare: string[];
  failApply: string[];
  // Folder paths whose next scan fails, as the scan of an unreadable folder does.
  failScans: string[];
  trashBlocked: string[];
  unpreviewable: string[];
  sequence: number;
}

export type CallRecord = { command: string; args: Record<string, unknown> };

type Gate = { opened: Promise<void>; open: () => void };

// The desktop's texts, exactly as its commands answer them.
export const TEXT = {
  workspace: 'The desktop workspace is unavailable. Restart the desktop app.',
  folderUnavailable: 'Folder access is unavailable. Choose the folder again.',
  tooManyFolders: 'Eight folders are already open. Remove access to one before choosing another.',
  unsupported: 'This image cannot be previewed. Supported formats are JPEG, PNG and WebP.',
  unreadable: 'This item could not be read safely. Rescan the folder or choose it again.',
  notOpen: 'That folder is no longer open.',
  shareFailed: 'The folder could not be shared with your phone.',
  staleRevision: 'The pending changes were updated since you reviewed them. Review them again.',
  nothingToApply: 'There are no pending changes to apply.',
  applied: 'Done. This change can be undone from Safety & Undo.',
  unknownOperation: 'Unknown operation.',
  noFolderForInvitation: 'Choose a photo folder first. A phone can only be paired to folders you have opened.',
  pairingOff: 'Turn pairing on first.',
  tooManyInvitations: 'An invitation could not be created. Wait for earlier ones to expire.',
  badAddress: 'Enter a local interface address such as 192.168.1.20.',
  publicAddress: 'Pairing only listens on this computer or a private network address, never on all interfaces or a public address.',
  alreadyOn: 'Pairing is already on. Stop it before changing the address.',
  noLongerOpen: 'A folder that is no longer open',
  unknownPhoto: '(unknown photo)',
} as const;

const UNDO = {
  undone: 'Undone. The photo is back where it was.',
  already: 'This was already undone.',
  closed: 'Choose this photo folder again before undoing. Nothing was changed.',
};

const RECONCILE = {
  applied: 'The change had completed. It is now recorded as applied and can be undone.',
  retryable: 'The photo was untouched. The change is approved again and can be retried.',
  needsAttention: 'Still unclear, so both files were left exactly as found. ',
  notInFlight: 'This change is not interrupted.',
  closed: 'Choose this photo folder again before reconciling. Nothing was changed.',
};

const MAX_FOLDERS = 8;
const INVITATION_DEFAULT = 300;
const INVITATION_MIN = 30;
const INVITATION_MAX = 900;
const DEVICE_LIFETIME = 365 * 24 * 3600;

// A stable short hash, so ids stay the same across reloads of the page.
function hash(text: string): string {
  let h1 = 0x811c9dc5;
  let h2 = 0x01000193;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 0x01000193) >>> 0;
    h2 = Math.imul(h2 ^ c, 0x5bd1e995) >>> 0;
  }
  return h1.toString(16).padStart(8, '0') + h2.toString(16).padStart(8, '0');
}

function byteCompare(a: string, b: string): number {
  const ea = new TextEncoder().encode(a);
  const eb = new TextEncoder().encode(b);
  for (let i = 0; i < Math.min(ea.length, eb.length); i++) if (ea[i] !== eb[i]) return ea[i] - eb[i];
  return ea.length - eb.length;
}

function baseName(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

function isOpaqueId(text: string): boolean {
  const bytes = new TextEncoder().encode(text).length;
  return (
    bytes >= 1 &&
    bytes <= 256 &&
    /^[A-Za-z0-9._:-]+$/.test(text) &&
    !text.includes('..') &&
    !text.startsWith('.') &&
    !/^[A-Za-z]:/.test(text)
  );
}

export function destinationId(name: string): string | null {
  if (isOpaqueId(name)) return name;
  const encoded = 'x-' + [...new TextEncoder().encode(name)].map((b) => b.toString(16).padStart(2, '0')).join('');
  return isOpaqueId(encoded) ? encoded : null;
}

export function destinationName(id: string): string | null {
  if (id.startsWith('x-') && id.length % 2 === 0 && /^x-[0-9a-fA-F]*$/.test(id)) {
    const hex = id.slice(2);
    const bytes = new Uint8Array(hex.length / 2);
    for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
    try {
      const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      if (!isOpaqueId(text) && text !== '' && text !== '.' && text !== '..' && !text.includes('/')) return text;
    } catch {
      // not UTF-8: fall through to the literal id
    }
  }
  return isOpaqueId(id) ? id : null;
}

function validNewFolderName(typed: string): string | null {
  const name = typed.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
  const length = [...name].length;
  if (length < 1 || length > 100) return null;
  if (name.startsWith('.') || name.includes('/') || name.includes('\\')) return null;
  for (const ch of name) {
    const cp = ch.codePointAt(0)!;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return null;
  }
  return name;
}

function formatUtc(secs: number): string {
  return new Date(secs * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function isPrivateOrLoopback(address: string): boolean | null {
  const v4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(address);
  if (v4) {
    const [a, b] = [Number(v4[1]), Number(v4[2])];
    if ([1, 2, 3, 4].some((i) => Number(v4[i]) > 255)) return null;
    return a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
  }
  if (address.includes(':') && /^[0-9a-fA-F:]+$/.test(address)) {
    const lower = address.toLowerCase();
    return lower === '::1' || lower.startsWith('fe80:') || lower.startsWith('fc') || lower.startsWith('fd');
  }
  return null;
}

function randomToken(bytes: number): string {
  const data = new Uint8Array(bytes);
  crypto.getRandomValues(data);
  let binary = '';
  data.forEach((b) => (binary += String.fromCharCode(b)));
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function uuid(): string {
  return crypto.randomUUID();
}

export function initialState(fixture: Fixture, nowSecs: number): FakeState {
  const disk: Record<string, DiskFolder> = {};
  for (const folder of fixture.folders) {
    disk[folder.path] = {
      files: folder.images.map((i) => ({ filename: i.filename, photo: i.photo })),
      subfolders: [...(folder.subfolders ?? [])],
    };
  }
  const history: Operation[] = (fixture.history ?? []).map((seed, index) => {
    const operationId = `desktop-${hash(seed.filename + index)}`;
    const folderId = folderIdOf(seed.folderPath);
    return {
      journalId: `${folderId}:${operationId}`,
      operationId,
      filename: seed.filename,
      kind: seed.kind,
      destination: seed.destination,
      origin: seed.origin,
      state: seed.state,
      undone: seed.undone ?? false,
      root: seed.folderPath,
      detail: seed.detail ?? null,
      trashLocation: seed.kind === 'trash' && seed.state === 'applied' ? `${fixture.trashFolder}/${seed.filename}` : null,
      createdAt: nowSecs - seed.ageSeconds,
      completedAt: seed.state === 'applied' ? nowSecs - seed.ageSeconds : null,
      photo: 'sunset',
      reconcileTo: seed.reconcileTo,
    };
  });
  return {
    disk,
    open: [],
    picks: [],
    sessions: {},
    history,
    pairing: { running: false, bindAddress: null, port: null, lastPort: 48620, suggestedAddress: fixture.suggestedAddress },
    invitations: [],
    devices: [],
    failures: {},
    failShare: [],
    failApply: [],
    failScans: [],
    trashBlocked: fixture.folders.filter((f) => f.trashBlocked).map((f) => f.path),
    unpreviewable: fixture.folders.flatMap((f) => (f.unpreviewable ?? []).map((name) => `${f.path}/${name}`)),
    sequence: history.length,
  };
}

function folderIdOf(path: string): string {
  return `fld-${hash(path)}`;
}

function imageIdOf(path: string, filename: string): string {
  return `img-${hash(`${path}/${filename}`)}`;
}

class ArgumentError {
  constructor(readonly text: string) {}
}

// The argument reader of the desktop's dispatcher: a missing member or one of
// the wrong JSON type refuses the call before any work.
function readArgs(command: string, args: Record<string, unknown>, wanted: Record<string, 'string' | 'boolean' | 'u64' | 'int?' | 'string?'>) {
  const out: Record<string, unknown> = {};
  for (const [key, kind] of Object.entries(wanted)) {
    const value = args[key];
    const refuse = () => {
      throw new ArgumentError(`invalid args \`${key}\` for command \`${command}\``);
    };
    switch (kind) {
      case 'string':
        if (typeof value !== 'string') refuse();
        break;
      case 'boolean':
        if (typeof value !== 'boolean') refuse();
        break;
      case 'u64':
        if (typeof value !== 'number' || !Number.isInteger(value) || value < 0) refuse();
        break;
      case 'int?':
        if (value !== undefined && value !== null && (typeof value !== 'number' || !Number.isInteger(value))) refuse();
        break;
      case 'string?':
        if (value !== undefined && value !== null && typeof value !== 'string') refuse();
        break;
    }
    out[key] = value ?? null;
  }
  return out;
}

export class FakeDesktop {
  readonly calls: CallRecord[] = [];
  // Gates of held commands, by name: one armed for the next call, one that a
  // call is waiting at. They live only as long as the page, not in the state.
  private readonly armed = new Map<string, Gate>();
  private readonly holding = new Map<string, Gate>();

  constructor(
    readonly fixture: Fixture,
    public state: FakeState,
    private readonly now: () => number = () => Math.floor(Date.now() / 1000),
  ) {}

  // The next call of `command` waits, before the desktop acts on it, until
  // release(command): a slow command whose answer comes when a test says.
  holdNext(command: string): void {
    let open!: () => void;
    const opened = new Promise<void>((resolve) => (open = resolve));
    this.armed.set(command, { opened, open });
  }

  // Lets the held call of `command` go on; before it has come, the hold is
  // lifted and the next call does not wait.
  release(command: string): void {
    const gate = this.holding.get(command) ?? this.armed.get(command);
    if (!gate) throw new Error(`no call of ${command} is held`);
    this.holding.delete(command);
    if (this.armed.get(command) === gate) this.armed.delete(command);
    gate.open();
  }

  // One command call: resolves with the JSON value, or rejects with the
  // error text, as the shell's invoke does.
  async call(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    const gate = this.armed.get(command);
    if (gate) {
      this.armed.delete(command);
      this.holding.set(command, gate);
      await gate.opened;
    }
    const injected = this.state.failures[command];
    if (injected && injected.length > 0) throw injected.shift()!;
    try {
      return this.dispatch(command, args);
    } catch (error) {
      if (error instanceof ArgumentError) throw error.text;
      throw error;
    }
  }

  private dispatch(command: string, args: Record<string, unknown>): unknown {
    switch (command) {
      case 'list_folders':
        return this.state.open.map((f) => this.folderInfo(f));
      case 'choose_folder':
        return this.chooseFolder();
      case 'rescan_folder':
        return this.rescan(readArgs(command, args, { folderId: 'string' }).folderId as string);
      case 'list_subfolders':
        return this.subfolders(readArgs(command, args, { folderId: 'string' }).folderId as string);
      case 'create_subfolder': {
        const a = readArgs(command, args, { folderId: 'string', name: 'string' });
        return this.createSubfolder(a.folderId as string, a.name as string);
      }
      case 'revoke_folder':
        return this.revoke(readArgs(command, args, { folderId: 'string' }).folderId as string);
      case 'image_preview': {
        const a = readArgs(command, args, { folderId: 'string', imageId: 'string', detail: 'boolean' });
        return this.preview(a.folderId as string, a.imageId as string, a.detail as boolean);
      }
      case 'disk_access_blocked': {
        const folder = this.openFolder(readArgs(command, args, { folderId: 'string' }).folderId as string);
        if (!folder) throw TEXT.notOpen;
        return this.state.trashBlocked.includes(folder.path);
      }
      case 'open_disk_access_settings':
      case 'open_trash':
        return null;
      case 'session_overview':
        return this.sessionOverview(readArgs(command, args, { folderId: 'string' }).folderId as string);
      case 'discard_pending_decision': {
        const a = readArgs(command, args, { folderId: 'string', imageId: 'string' });
        return this.discard(a.folderId as string, a.imageId as string);
      }
      case 'confirm_pending_batch': {
        const a = readArgs(command, args, { folderId: 'string', expectedRevision: 'u64' });
        return this.confirm(a.folderId as string, a.expectedRevision as number);
      }
      case 'list_operations':
        return this.operations();
      case 'undo_operation':
        return this.undo(readArgs(command, args, { operationId: 'string' }).operationId as string);
      case 'reconcile_operation':
        return this.reconcile(readArgs(command, args, { operationId: 'string' }).operationId as string);
      case 'pairing_service_status':
        return this.pairingStatus();
      case 'start_pairing_service':
        return this.startPairing(readArgs(command, args, { bindHost: 'string?' }).bindHost as string | null);
      case 'stop_pairing_service':
        this.state.pairing.running = false;
        this.state.pairing.bindAddress = null;
        this.state.pairing.port = null;
        return this.pairingStatus();
      case 'create_pairing_invitation':
        return this.createInvitation(readArgs(command, args, { ttlSecs: 'int?' }).ttlSecs as number | null);
      case 'list_paired_devices':
        return this.devices();
      case 'revoke_paired_device': {
        const deviceId = readArgs(command, args, { deviceId: 'string' }).deviceId as string;
        const device = this.state.devices.find((d) => d.deviceId === deviceId && d.revokedAt === null);
        if (!device) return false;
        device.revokedAt = this.now();
        return true;
      }
      default:
        // The shell's own answer for a name the dispatcher does not handle.
        throw `command ${command} not found`;
    }
  }

  // ---- folders ----

  private openFolder(id: string): OpenFolder | undefined {
    return this.state.open.find((f) => f.id === id);
  }

  private folderInfo(f: OpenFolder) {
    return {
      id: f.id,
      name: f.name,
      images: f.images.map((i) => ({ id: i.id, filename: i.filename })),
      skipped: f.skipped,
      truncated: f.truncated,
    };
  }

  private scan(path: string): OpenFolder['images'] {
    const failing = this.state.failScans.indexOf(path);
    if (failing >= 0) {
      this.state.failScans.splice(failing, 1);
      throw TEXT.unreadable;
    }
    const disk = this.state.disk[path];
    return [...disk.files]
      .sort((a, b) => byteCompare(a.filename, b.filename))
      .map((file) => ({ id: imageIdOf(path, file.filename), filename: file.filename, photo: file.photo }));
  }

  private chooseFolder() {
    if (this.state.picks.length === 0) return null;
    const path = this.state.picks.shift()!;
    if (path === null) return null;
    if (!this.state.disk[path]) throw TEXT.unreadable;
    const id = folderIdOf(path);
    let folder = this.openFolder(id);
    if (!folder) {
      if (this.state.open.length >= MAX_FOLDERS) throw TEXT.tooManyFolders;
      const fixture = this.fixture.folders.find((f) => f.path === path);
      folder = {
        id,
        path,
        name: baseName(path),
        images: this.scan(path),
        skipped: fixture?.skipped ?? 0,
        truncated: fixture?.truncated ?? false,
      };
      this.state.open.push(folder);
      // The browser keeps its folders in name order, then id order.
      this.state.open.sort((a, b) => byteCompare(a.name, b.name) || byteCompare(a.id, b.id));
      this.state.sessions[id] ??= { revision: 1, pending: {} };
    }
    if (this.state.failShare.includes(path)) throw TEXT.shareFailed;
    this.shareFolder(id);
    return this.folderInfo(folder);
  }

  private shareFolder(folderId: string) {
    const now = this.now();
    for (const device of this.state.devices) {
      if (device.revokedAt === null && device.expiresAt > now && !device.grants.includes(folderId)) device.grants.push(folderId);
    }
    for (const invitation of this.state.invitations) {
      if (!invitation.consumed && invitation.expiresAt > now && !invitation.folderIds.includes(folderId)) invitation.folderIds.push(folderId);
    }
  }

  private rescan(folderId: string) {
    const folder = this.openFolder(folderId);
    if (!folder) throw TEXT.folderUnavailable;
    try {
      folder.images = this.scan(folder.path);
    } catch (failure) {
      // A failed scan leaves the folder open with no images; its session and
      // pending decisions stay as they are until a scan succeeds.
      folder.images = [];
      throw failure;
    }
    const session = this.state.sessions[folderId];
    const listed = new Set(folder.images.map((i) => i.id));
    const vanished = Object.keys(session.pending).filter((imageId) => !listed.has(imageId));
    if (vanished.length > 0) {
      vanished.forEach((imageId) => delete session.pending[imageId]);
      session.revision += 1;
    }
    return this.folderInfo(folder);
  }

  private destinationNames(path: string): string[] {
    return [...this.state.disk[path].subfolders]
      .filter((name) => !name.startsWith('.') && destinationId(name) !== null)
      .sort(byteCompare)
      .slice(0, 100);
  }

  private subfolders(folderId: string) {
    const folder = this.openFolder(folderId);
    if (!folder) throw 'unknown_folder';
    return this.destinationNames(folder.path);
  }

  private createSubfolder(folderId: string, typed: string) {
    const name = validNewFolderName(typed);
    if (name === null) throw 'invalid_name';
    const folder = this.openFolder(folderId);
    if (!folder) throw 'unknown_folder';
    const disk = this.state.disk[folder.path];
    if (disk.subfolders.includes(name) || disk.files.some((f) => f.filename === name)) throw 'already_exists';
    disk.subfolders.push(name);
    return this.destinationNames(folder.path);
  }

  private revoke(folderId: string) {
    this.state.open = this.state.open.filter((f) => f.id !== folderId);
    delete this.state.sessions[folderId];
    return null;
  }

  private preview(folderId: string, imageId: string, detail: boolean) {
    const folder = this.openFolder(folderId);
    const image = folder?.images.find((i) => i.id === imageId);
    if (!folder || !image) throw TEXT.folderUnavailable;
    if (this.state.unpreviewable.includes(`${folder.path}/${image.filename}`)) throw TEXT.unsupported;
    if (!this.state.disk[folder.path].files.some((f) => f.filename === image.filename)) throw TEXT.unreadable;
    const photo = this.fixture.photos[image.photo];
    const preview = detail ? photo : photo.thumbnail;
    return { dataUrl: preview.dataUrl, width: preview.width, height: preview.height };
  }

  // ---- review ----

  private sessionOverview(folderId: string) {
    const folder = this.openFolder(folderId);
    const session = this.state.sessions[folderId];
    if (!folder || !session) throw TEXT.notOpen;
    const names = new Map(folder.images.map((i) => [i.id, i.filename]));
    const pending = Object.keys(session.pending)
      .sort(byteCompare)
      .map((imageId) => {
        const decision = session.pending[imageId];
        return {
          imageId,
          filename: names.get(imageId) ?? TEXT.unknownPhoto,
          action: decision.action,
          destination: decision.destinationId === null ? null : destinationName(decision.destinationId),
          applicable: decision.action === 'delete' || decision.destinationId !== null,
        };
      });
    return {
      sessionId: `session-${folderId}`,
      folderId,
      folderName: folder.name,
      revision: session.revision,
      imageCount: folder.images.length,
      destinations: this.destinationNames(folder.path).map((name) => ({ id: destinationId(name)!, name })),
      pending,
    };
  }

  private discard(folderId: string, imageId: string) {
    const session = this.state.sessions[folderId];
    if (!session || !this.openFolder(folderId)) throw TEXT.notOpen;
    if (session.pending[imageId]) {
      delete session.pending[imageId];
      session.revision += 1;
    }
    return null;
  }

  private confirm(folderId: string, expectedRevision: number) {
    const folder = this.openFolder(folderId);
    const session = this.state.sessions[folderId];
    if (!folder || !session) throw TEXT.notOpen;
    if (session.revision !== expectedRevision) throw TEXT.staleRevision;
    const batch = Object.keys(session.pending)
      .sort(byteCompare)
      .filter((imageId) => {
        const d = session.pending[imageId];
        return d.action !== 'skip' && (d.action === 'delete' || d.destinationId !== null);
      });
    if (batch.length === 0) throw TEXT.nothingToApply;
    const disk = this.state.disk[folder.path];
    const reports = batch.map((imageId) => {
      const decision = session.pending[imageId];
      const image = folder.images.find((i) => i.id === imageId);
      const operationId = `desktop-${uuid()}`;
      const filename = image?.filename ?? 'photo';
      const fileIndex = disk.files.findIndex((f) => f.filename === filename);
      const destination = decision.destinationId === null ? null : destinationName(decision.destinationId);
      let failure: { code: string; message: string } | null = null;
      if (this.state.failApply.includes(filename)) {
        failure = { code: 'modified', message: 'The photo changed after it was reviewed, so it was left as it is.' };
      } else if (fileIndex < 0) {
        failure = { code: 'missing', message: 'The photo is no longer in the folder.' };
      } else if (decision.action !== 'delete' && (destination === null || !disk.subfolders.includes(destination))) {
        failure = { code: 'missing', message: 'The destination folder no longer exists.' };
      }
      const now = this.now();
      this.state.sequence += 1;
      if (failure) {
        this.state.history.push(this.operation(folder, operationId, filename, decision, destination, 'needs_attention', failure.message, now, image?.photo));
        return { operationId, filename, status: 'failed', code: failure.code, message: failure.message };
      }
      const [file] = disk.files.splice(fileIndex, 1);
      this.state.history.push(this.operation(folder, operationId, filename, decision, destination, 'applied', null, now, file.photo));
      delete session.pending[imageId];
      return { operationId, filename, status: 'applied', code: null, message: TEXT.applied };
    });
    if (reports.some((r) => r.status !== 'failed')) session.revision += 1;
    return reports;
  }

  private operation(
    folder: OpenFolder,
    operationId: string,
    filename: string,
    decision: Decision,
    destination: string | null,
    state: string,
    detail: string | null,
    now: number,
    photo = 'sunset',
  ): Operation {
    const trash = decision.action === 'delete';
    return {
      journalId: `${folder.id}:${operationId}`,
      operationId,
      filename,
      kind: trash ? 'trash' : 'move',
      destination: trash ? null : destination,
      origin: 'desktop',
      state,
      undone: false,
      root: folder.path,
      detail,
      trashLocation: trash && state === 'applied' ? `${this.fixture.trashFolder}/${filename}` : null,
      createdAt: now,
      completedAt: state === 'applied' ? now : null,
      photo,
    };
  }

  // ---- history ----

  private folderNameOfRoot(root: string): string | null {
    return this.state.open.find((f) => f.path === root)?.name ?? null;
  }

  private operations() {
    return this.state.history
      .map((op, index) => ({ op, index }))
      .sort((a, b) => b.op.createdAt - a.op.createdAt || b.index - a.index)
      .slice(0, 200)
      .map(({ op }) => {
        const folderName = this.folderNameOfRoot(op.root);
        return {
          id: op.journalId,
          operationId: op.operationId,
          filename: op.filename,
          kind: op.kind,
          destination: op.destination,
          origin: op.origin,
          state: op.state,
          undone: op.undone,
          folderName,
          detail: op.detail,
          trashLocation: op.state === 'applied' ? op.trashLocation : null,
          canUndo: op.state === 'applied' && !op.undone && folderName !== null,
          canReconcile: op.state === 'in_flight' && folderName !== null,
          createdAt: op.createdAt,
          completedAt: op.completedAt,
        };
      });
  }

  private findOperation(journalId: string): Operation {
    const op = this.state.history.find((o) => o.journalId === journalId);
    if (!op) throw TEXT.unknownOperation;
    return op;
  }

  private undo(journalId: string) {
    const op = this.findOperation(journalId);
    if (this.folderNameOfRoot(op.root) === null) return { status: 'folder_closed', message: UNDO.closed };
    if (op.undone) return { status: 'already_undone', message: UNDO.already };
    if (op.state !== 'applied') {
      return { status: 'unavailable', message: 'Undo is not available, and nothing was changed: this change was not applied.' };
    }
    const disk = this.state.disk[op.root];
    if (disk.files.some((f) => f.filename === op.filename)) {
      return { status: 'failed', message: 'Undo failed and may need manual recovery: a file with that name is already there' };
    }
    disk.files.push({ filename: op.filename, photo: op.photo });
    op.undone = true;
    return { status: 'undone', message: UNDO.undone };
  }

  private reconcile(journalId: string) {
    const op = this.findOperation(journalId);
    if (this.folderNameOfRoot(op.root) === null) return { status: 'folder_closed', message: RECONCILE.closed };
    if (op.state !== 'in_flight') return { status: 'not_in_flight', message: RECONCILE.notInFlight };
    switch (op.reconcileTo ?? 'applied') {
      case 'applied':
        op.state = 'applied';
        op.detail = 'Settled by reconciliation.';
        op.completedAt = this.now();
        return { status: 'applied', message: RECONCILE.applied };
      case 'retryable':
        op.state = 'approved';
        return { status: 'retryable', message: RECONCILE.retryable };
      default: {
        const note = 'The file on disk does not match what was reviewed.';
        op.state = 'needs_attention';
        op.detail = note;
        return { status: 'needs_attention', message: RECONCILE.needsAttention + note };
      }
    }
  }

  // ---- pairing ----

  private pairingStatus() {
    const p = this.state.pairing;
    return {
      running: p.running,
      bindAddress: p.running ? p.bindAddress : null,
      port: p.running ? p.port : null,
      fingerprint: this.fixture.fingerprint,
      loopbackOnly: p.running && p.bindAddress !== null && (p.bindAddress.startsWith('127.') || p.bindAddress === '::1'),
      suggestedAddress: p.suggestedAddress,
    };
  }

  private startPairing(bindHost: string | null) {
    const host = bindHost === null || bindHost.trim() === '' ? '127.0.0.1' : bindHost.trim();
    const allowed = isPrivateOrLoopback(host);
    if (allowed === null) throw TEXT.badAddress;
    if (!allowed) throw TEXT.publicAddress;
    if (this.state.pairing.running) throw TEXT.alreadyOn;
    this.state.pairing.running = true;
    this.state.pairing.bindAddress = host;
    this.state.pairing.port = this.state.pairing.lastPort;
    return this.pairingStatus();
  }

  private createInvitation(ttlSecs: number | null) {
    const lifetime = ttlSecs === null ? INVITATION_DEFAULT : Math.min(INVITATION_MAX, Math.max(INVITATION_MIN, ttlSecs));
    if (this.state.open.length === 0) throw TEXT.noFolderForInvitation;
    const p = this.state.pairing;
    if (!p.running || p.bindAddress === null || p.port === null) throw TEXT.pairingOff;
    const now = this.now();
    this.state.invitations = this.state.invitations.filter((i) => !i.consumed && i.expiresAt > now);
    if (this.state.invitations.length >= 8) throw TEXT.tooManyInvitations;
    const folders = this.state.open.map((f) => ({ id: f.id, name: f.name }));
    const invitation: Invitation = { token: randomToken(32), expiresAt: now + lifetime, folderIds: folders.map((f) => f.id), consumed: false };
    this.state.invitations.push(invitation);
    const host = p.bindAddress.includes(':') ? `[${p.bindAddress}]` : p.bindAddress;
    const endpoint = `https://${host}:${p.port}`;
    const payload = {
      version: 2,
      desktopId: `desktop-${this.fixture.fingerprint.slice(0, 16)}`,
      endpoint,
      certificateFingerprint: this.fixture.fingerprint,
      pairingToken: invitation.token,
      expiresAt: formatUtc(invitation.expiresAt),
    };
    return {
      payloadJson: JSON.stringify(payload),
      endpoint,
      fingerprint: this.fixture.fingerprint,
      expiresAt: formatUtc(invitation.expiresAt),
      expiresAtUnix: invitation.expiresAt,
      folders,
      loopbackOnly: p.bindAddress.startsWith('127.') || p.bindAddress === '::1',
    };
  }

  private devices() {
    return [...this.state.devices]
      .sort((a, b) => a.pairedAt - b.pairedAt || byteCompare(a.deviceId, b.deviceId))
      .map((d) => ({
        deviceId: d.deviceId,
        name: d.name,
        pairedAt: d.pairedAt,
        expiresAt: d.expiresAt,
        revokedAt: d.revokedAt,
        folders: [...d.grants].sort(byteCompare).map((id) => this.openFolder(id)?.name ?? TEXT.noLongerOpen),
      }));
  }

  // ---- what the desktop did before the page, for tests ----

  // The pairing service runs on `address`, as when the desktop started it at
  // launch for a paired phone while the computer had another address.
  runPairingOn(address: string): void {
    const p = this.state.pairing;
    p.running = true;
    p.bindAddress = address;
    p.port = p.lastPort;
  }

  // ---- what a phone does, for tests ----

  // Redeems the invitation inside a QR payload, as a phone that scanned it.
  phonePair(payloadJson: string, name: string, pairedAt = this.now()): string {
    const payload = JSON.parse(payloadJson) as { pairingToken: string };
    const invitation = this.state.invitations.find((i) => i.token === payload.pairingToken);
    if (!invitation || invitation.consumed || invitation.expiresAt <= this.now()) throw new Error('invitation not valid');
    invitation.consumed = true;
    const deviceId = randomToken(16);
    this.state.devices.push({ deviceId, name, pairedAt, expiresAt: pairedAt + DEVICE_LIFETIME, revokedAt: null, grants: [...invitation.folderIds] });
    return deviceId;
  }

  // Records a phone's decision on one photo of an open folder.
  phoneDecide(folderName: string, filename: string, action: Action, destination: string | null = null): void {
    const folder = this.state.open.find((f) => f.name === folderName);
    const image = folder?.images.find((i) => i.filename === filename);
    if (!folder || !image) throw new Error(`no photo ${filename} in ${folderName}`);
    const session = this.state.sessions[folder.id];
    session.pending[image.id] = { action, destinationId: destination === null ? null : destinationId(destination) };
    session.revision += 1;
  }
}
