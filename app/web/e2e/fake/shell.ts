// Injected into the page before the interface's own script, in place of the
// desktop window's shell: defines `window.sorvaneShell` over a FakeDesktop
// and `window.__sorvaneFake` for the tests to act as the person's folder
// picker or as a phone. The model is kept in session storage so that a
// reload finds the desktop as it was, as the real one would be.
import { FakeDesktop, initialState, type Fixture, type FakeState } from './desktop';

declare global {
  interface Window {
    __sorvaneFixture?: Fixture;
    __sorvaneFake?: FakeControls;
  }
}

export interface FakeControls {
  queuePick(path: string | null): void;
  failNext(command: string, text: string): void;
  failShare(path: string): void;
  failApply(filename: string): void;
  failScan(path: string): void;
  setTrashBlocked(path: string, blocked: boolean): void;
  setSuggestedAddress(address: string | null): void;
  runPairingOn(address: string): void;
  holdNext(command: string): void;
  release(command: string): void;
  phonePair(payloadJson: string, name: string, pairedAt?: number): string;
  phoneDecide(folderName: string, filename: string, action: 'keep' | 'skip' | 'delete', destination?: string | null): void;
  addFile(folderPath: string, filename: string, photo: string): void;
  calls(): { command: string; args: Record<string, unknown> }[];
  state(): FakeState;
}

const STORAGE_KEY = 'sorvane.fake.state';
const LATENCY_MS = 15;

const fixture = window.__sorvaneFixture;
if (!fixture) throw new Error('The fake desktop needs window.__sorvaneFixture');

function load(): FakeState {
  try {
    const saved = sessionStorage.getItem(STORAGE_KEY);
    if (saved) return JSON.parse(saved) as FakeState;
  } catch {
    // a fresh desktop
  }
  return initialState(fixture!, Math.floor(Date.now() / 1000));
}

const desktop = new FakeDesktop(fixture, load());

function save(): void {
  try {
    sessionStorage.setItem(STORAGE_KEY, JSON.stringify(desktop.state));
  } catch {
    // storage full or disabled: the state lives on in memory
  }
}

function later<T>(work: () => Promise<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    setTimeout(() => {
      work().then(
        (value) => {
          save();
          // The answer travels as JSON, as it would over the IPC.
          resolve(JSON.parse(JSON.stringify(value)) as T);
        },
        (error) => {
          save();
          reject(error);
        },
      );
    }, LATENCY_MS);
  });
}

// Defined as the window's own script defines it: once, frozen, and neither
// writable nor configurable, so nothing in the page (or a test) can swap it.
if (window.sorvaneShell === undefined) {
  Object.defineProperty(window, 'sorvaneShell', {
    value: Object.freeze({
      invoke(command: string, args: Record<string, unknown>) {
        const copy = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
        return later(() => desktop.call(command, copy));
      },
    }),
    enumerable: true,
    configurable: false,
    writable: false,
  });
}

const change = <T>(work: () => T): T => {
  const result = work();
  save();
  return result;
};

window.__sorvaneFake = {
  queuePick: (path) => change(() => void desktop.state.picks.push(path)),
  failNext: (command, text) => change(() => void (desktop.state.failures[command] ??= []).push(text)),
  failShare: (path) => change(() => void desktop.state.failShare.push(path)),
  failApply: (filename) => change(() => void desktop.state.failApply.push(filename)),
  failScan: (path) => change(() => void desktop.state.failScans.push(path)),
  setTrashBlocked: (path, blocked) =>
    change(() => {
      desktop.state.trashBlocked = desktop.state.trashBlocked.filter((p) => p !== path);
      if (blocked) desktop.state.trashBlocked.push(path);
    }),
  setSuggestedAddress: (address) => change(() => void (desktop.state.pairing.suggestedAddress = address)),
  runPairingOn: (address) => change(() => desktop.runPairingOn(address)),
  holdNext: (command) => desktop.holdNext(command),
  release: (command) => desktop.release(command),
  phonePair: (payloadJson, name, pairedAt) => change(() => desktop.phonePair(payloadJson, name, pairedAt)),
  phoneDecide: (folderName, filename, action, destination = null) => change(() => desktop.phoneDecide(folderName, filename, action, destination)),
  addFile: (folderPath, filename, photo) => change(() => void desktop.state.disk[folderPath].files.push({ filename, photo })),
  calls: () => desktop.calls.map((c) => ({ command: c.command, args: { ...c.args } })),
  state: () => JSON.parse(JSON.stringify(desktop.state)) as FakeState,
};
