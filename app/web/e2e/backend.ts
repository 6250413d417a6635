// Where the interface under test gets its desktop from. The scenarios only
// talk to a Backend, so the same scenarios run against the in-memory fake
// (the default) or against the real `sorvane-devserver` (set
// SORVANE_DEVSERVER to its path): the fake is swapped for the devserver's
// own shell script, folder picks go to its /test/picker, and the phone is a
// real client speaking the pairing protocol.
import { spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { build } from 'vite';
import { FOLDERS, FOLDER_SPECS, PHOTOS_DIR, fakeFixture, type FolderKey } from './fixture';
import { serveDirectory, type StaticServer } from './server';

export type Action = 'keep' | 'skip' | 'delete';

// What a paired phone does in the scenarios.
export interface PhoneDriver {
  pair(page: Page, payloadJson: string, name: string): Promise<void>;
  decide(page: Page, folder: string, filename: string, action: Action, destination?: string | null): Promise<void>;
}

// Failures and conditions only the fake can bring about on demand.
export interface FaultDriver {
  failNext(page: Page, command: string, text: string): Promise<void>;
  failShare(page: Page, path: string): Promise<void>;
  failApply(page: Page, filename: string): Promise<void>;
  // The next scan of the folder fails, as the scan of an unreadable folder does.
  failScan(page: Page, path: string): Promise<void>;
  setTrashBlocked(page: Page, path: string, blocked: boolean): Promise<void>;
  setSuggestedAddress(page: Page, address: string | null): Promise<void>;
  // The next call of the command waits until release: a slow command.
  holdNext(page: Page, command: string): Promise<void>;
  release(page: Page, command: string): Promise<void>;
  pairAt(page: Page, payloadJson: string, name: string, pairedAt: number): Promise<void>;
  decideMany(page: Page, folder: string, count: number): Promise<void>;
}

export interface Backend {
  readonly kind: 'fake' | 'devserver';
  readonly baseUrl: string;
  folderPath(key: FolderKey): string;
  // The scripts that put the shell into a page, in the order they must run.
  pageScripts(): string[];
  pick(page: Page, path: string | null): Promise<void>;
  // The pairing service runs on `address` before the page asks, as when the
  // desktop started it at launch for a paired phone; the page's own record of
  // calls does not see it.
  runPairingOn(page: Page, address: string): Promise<void>;
  readonly phone: PhoneDriver | null;
  readonly faults: FaultDriver | null;
  // Whether the desktop starts with a history of earlier changes.
  readonly seededHistory: boolean;
  // A desktop as on first start: no folder open, no phone, no history.
  fresh(): Promise<void>;
  close(): Promise<void>;
}

const WEB_ROOT = fileURLToPath(new URL('..', import.meta.url));

export function distDir(): string {
  return process.env.SORVANE_WEB_DIST ?? join(WEB_ROOT, 'dist');
}

async function buildFakeShell(): Promise<string> {
  const result = await build({
    configFile: false,
    logLevel: 'warn',
    build: {
      write: false,
      minify: false,
      lib: { entry: join(WEB_ROOT, 'e2e/fake/shell.ts'), formats: ['iife'], name: 'SorvaneFakeShell', fileName: () => 'fake-shell.js' },
    },
  });
  const outputs = Array.isArray(result) ? result : [result];
  for (const output of outputs) {
    if ('output' in output) {
      const chunk = output.output.find((item) => item.type === 'chunk');
      if (chunk && chunk.type === 'chunk') return chunk.code;
    }
  }
  throw new Error('the fake shell did not build');
}

class FakeBackend implements Backend {
  readonly kind = 'fake' as const;
  readonly seededHistory = true;
  private constructor(
    private readonly server: StaticServer,
    private readonly scripts: string[],
  ) {}

  static async start(): Promise<FakeBackend> {
    const server = await serveDirectory(distDir());
    const fixture = fakeFixture(fakePath);
    const scripts = [`window.__sorvaneFixture = ${JSON.stringify(fixture)};`, await buildFakeShell()];
    return new FakeBackend(server, scripts);
  }

  get baseUrl() {
    return this.server.url;
  }

  folderPath(key: FolderKey) {
    return fakePath(key);
  }

  pageScripts() {
    return this.scripts;
  }

  pick(page: Page, path: string | null) {
    return page.evaluate((p) => window.__sorvaneFake!.queuePick(p), path);
  }

  runPairingOn(page: Page, address: string) {
    return page.evaluate((a) => window.__sorvaneFake!.runPairingOn(a), address);
  }

  readonly phone: PhoneDriver = {
    pair: async (page, payloadJson, name) => {
      await page.evaluate(([json, n]) => void window.__sorvaneFake!.phonePair(json, n), [payloadJson, name] as const);
    },
    decide: (page, folder, filename, action, destination = null) =>
      page.evaluate(([f, file, a, d]) => window.__sorvaneFake!.phoneDecide(f, file, a, d), [folder, filename, action, destination] as const),
  };

  readonly faults: FaultDriver = {
    failNext: (page, command, text) => page.evaluate(([c, t]) => window.__sorvaneFake!.failNext(c, t), [command, text] as const),
    failShare: (page, path) => page.evaluate((p) => window.__sorvaneFake!.failShare(p), path),
    failApply: (page, filename) => page.evaluate((f) => window.__sorvaneFake!.failApply(f), filename),
    failScan: (page, path) => page.evaluate((p) => window.__sorvaneFake!.failScan(p), path),
    setTrashBlocked: (page, path, blocked) => page.evaluate(([p, b]) => window.__sorvaneFake!.setTrashBlocked(p, b), [path, blocked] as const),
    setSuggestedAddress: (page, address) => page.evaluate((a) => window.__sorvaneFake!.setSuggestedAddress(a), address),
    holdNext: (page, command) => page.evaluate((c) => window.__sorvaneFake!.holdNext(c), command),
    release: (page, command) => page.evaluate((c) => window.__sorvaneFake!.release(c), command),
    pairAt: async (page, payloadJson, name, pairedAt) => {
      await page.evaluate(([json, n, at]) => void window.__sorvaneFake!.phonePair(json, n, at), [payloadJson, name, pairedAt] as const);
    },
    decideMany: (page, folder, count) =>
      page.evaluate(
        ([f, n]) => {
          const fake = window.__sorvaneFake!;
          const open = fake.state().open.find((o) => o.name === f)!;
          open.images.slice(0, n).forEach((image) => fake.phoneDecide(f, image.filename, 'delete'));
        },
        [folder, count] as const,
      ),
  };

  // Each browser context has its own session storage, so its own desktop.
  async fresh() {}

  close() {
    return this.server.close();
  }
}

function fakePath(key: FolderKey): string {
  return `/home/alex/Pictures/${FOLDERS[key]}`;
}

// The real desktop's test server over a fresh data folder and real folders
// of the fixture's JPEG files. The phone client that pairs over TLS and
// records decisions is provided by SORVANE_PHONE_CLIENT (a program that
// takes a JSON request on its standard input); without it the scenarios
// that need a phone are skipped.
class DevserverBackend implements Backend {
  readonly kind = 'devserver' as const;
  readonly seededHistory = false;
  readonly faults = null;
  private readonly root = mkdtempSync(join(tmpdir(), 'sorvane-ui-'));
  // The phone keeps its credential and pinned fingerprint in the test's
  // folder, so that it pairs and later decides in separate processes.
  readonly phone: PhoneDriver | null = process.env.SORVANE_PHONE_CLIENT
    ? phoneClient(process.env.SORVANE_PHONE_CLIENT, join(this.root, 'phone', 'phone.json'))
    : null;
  private child: ChildProcess | null = null;
  private port = 0;
  private shellScript = '';

  private constructor(private readonly binary: string) {}

  static async start(binary: string): Promise<DevserverBackend> {
    const backend = new DevserverBackend(binary);
    await backend.fresh();
    // Without a local network address the desktop offers no pairing code, and
    // every scenario with a code or a phone would wait in vain.
    const status = await fetch(`${backend.baseUrl}/ipc/pairing_service_status`, { method: 'POST', body: '{}' });
    if (((await status.json()) as { suggestedAddress: string | null }).suggestedAddress === null) {
      await backend.close();
      throw new Error('the desktop finds no private network address here: run the scenarios under app/web/scripts/private-network');
    }
    return backend;
  }

  get baseUrl() {
    return `http://127.0.0.1:${this.port}`;
  }

  folderPath(key: FolderKey) {
    return join(this.root, 'folders', FOLDERS[key]);
  }

  // A new server over a new data folder and freshly copied photo folders.
  async fresh() {
    await this.stop();
    for (const name of ['folders', 'data', 'xdg', 'phone']) rmSync(join(this.root, name), { recursive: true, force: true });
    for (const key of Object.keys(FOLDER_SPECS) as FolderKey[]) {
      const folder = this.folderPath(key);
      mkdirSync(folder, { recursive: true });
      for (const file of FOLDER_SPECS[key].files) copyFileSync(join(PHOTOS_DIR, `${file.photo}.jpg`), join(folder, file.filename));
      for (const sub of FOLDER_SPECS[key].subfolders) mkdirSync(join(folder, sub));
    }
    mkdirSync(join(this.root, 'data'));
    mkdirSync(join(this.root, 'xdg'));
    // The interface under test is the one just built, not the one the
    // devserver was built with.
    const child = spawn(this.binary, ['--data', join(this.root, 'data'), '--port', '0', '--web', distDir()], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, XDG_DATA_HOME: join(this.root, 'xdg'), HOME: this.root },
    });
    this.child = child;
    const line = await new Promise<string>((resolve, reject) => {
      createInterface({ input: child.stdout! }).once('line', resolve);
      child.once('exit', (code) => reject(new Error(`sorvane-devserver ended with ${code}`)));
    });
    this.port = (JSON.parse(line) as { port: number }).port;
    this.shellScript = await (await fetch(`${this.baseUrl}/test/shell.js`)).text();
  }

  pageScripts() {
    return [this.shellScript];
  }

  async pick(_page: Page, path: string | null) {
    const response = await fetch(`${this.baseUrl}/test/picker`, { method: 'POST', body: JSON.stringify(path) });
    if (!response.ok) throw new Error(`picker answered ${response.status}`);
  }

  async runPairingOn(_page: Page, address: string) {
    const response = await fetch(`${this.baseUrl}/ipc/start_pairing_service`, { method: 'POST', body: JSON.stringify({ bindHost: address }) });
    if (!response.ok) throw new Error(`start_pairing_service answered ${response.status}: ${await response.text()}`);
  }

  private async stop() {
    const child = this.child;
    this.child = null;
    if (!child) return;
    // The devserver runs until its standard input ends.
    child.stdin?.end();
    await new Promise((resolve) => (child.exitCode !== null ? resolve(null) : child.once('exit', resolve)));
  }

  async close() {
    await this.stop();
    rmSync(this.root, { recursive: true, force: true });
  }
}

function phoneClient(program: string, stateFile: string): PhoneDriver {
  const run = (request: object) =>
    new Promise<void>((resolve, reject) => {
      const child = spawn(program, [], { stdio: ['pipe', 'inherit', 'inherit'], env: { ...process.env, SORVANE_PHONE_STATE: stateFile } });
      child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`phone client ended with ${code}`))));
      child.stdin.end(JSON.stringify(request));
    });
  return {
    pair: (_page, payloadJson, name) => run({ pair: { payloadJson, name } }),
    decide: (_page, folder, filename, action, destination = null) => run({ decide: { folder, filename, action, destination } }),
  };
}

export async function startBackend(): Promise<Backend> {
  const devserver = process.env.SORVANE_DEVSERVER;
  return devserver ? DevserverBackend.start(devserver) : FakeBackend.start();
}
