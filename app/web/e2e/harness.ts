// Browser set-up shared by the scenarios: Debian's chromium, headless, a
// fresh profile per run, the desktop's window size, and a record of every
// page error and policy violation so that a scenario can insist on none.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type ConsoleMessage, type Page } from 'playwright-core';
import { CHROMIUM_ARGS, CHROMIUM_PATH } from './browser-flags.mjs';
import type { Backend } from './backend';

export const REPO_ROOT = fileURLToPath(new URL('../../..', import.meta.url));
export const ARTIFACTS = process.env.SORVANE_UI_ARTIFACTS ?? join(REPO_ROOT, 'build', 'artifacts', 'ui');

export const WINDOW = { width: 1100, height: 800 };
export const NARROW = { width: 760, height: 760 };

// Keeps every command call with its answer, so the scenarios can check what
// the page asked for. The shell defines window.sorvaneShell once, frozen and
// read-only, as the desktop window's script does, so the recorder cannot
// replace it afterwards: it runs first and wraps the invoke that the shell
// defines the property with.
const RECORDER = `(() => {
  const log = (window.__sorvaneCalls = []);
  const record = (invoke) => (command, args) => {
    const entry = { command, args: JSON.parse(JSON.stringify(args ?? {})) };
    log.push(entry);
    return invoke(command, args).then(
      (value) => { entry.value = value; return value; },
      (error) => { entry.error = error; throw error; },
    );
  };
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, descriptor) {
    if (target === window && key === 'sorvaneShell' && typeof descriptor?.value?.invoke === 'function') {
      Object.defineProperty = define;
      const shell = descriptor.value;
      descriptor = { ...descriptor, value: Object.freeze({ invoke: record(shell.invoke.bind(shell)) }) };
    }
    return define(target, key, descriptor);
  };
})();`;

export interface CallEntry {
  command: string;
  args: Record<string, unknown>;
  value?: unknown;
  error?: unknown;
}

export function calls(page: Page, command?: string): Promise<CallEntry[]> {
  return page.evaluate(
    (name) => ((window as unknown as { __sorvaneCalls?: CallEntry[] }).__sorvaneCalls ?? []).filter((c) => !name || c.command === name),
    command,
  );
}

export function launch(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: CHROMIUM_ARGS });
}

export interface Session {
  context: BrowserContext;
  page: Page;
  problems: string[];
}

export async function openApp(
  browser: Browser,
  backend: Backend,
  options: { viewport?: { width: number; height: number }; locale?: string; shell?: boolean; clock?: boolean } = {},
): Promise<Session> {
  const context = await browser.newContext({
    viewport: options.viewport ?? WINDOW,
    locale: options.locale ?? 'en-US',
    reducedMotion: 'reduce',
  });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error' || isCommandRefusal(message)) return;
    problems.push(`console: ${message.text()}`);
  });
  if (options.shell ?? true) {
    // One script: the order of separate init scripts is not defined.
    await page.addInitScript({ content: [RECORDER, ...backend.pageScripts()].join('\n;\n') });
  }
  if (options.clock) await page.clock.install();
  await page.goto(backend.baseUrl + '/');
  return { context, page, problems };
}

// A command's error comes back as a 400 answer of its /ipc/ request, which
// chromium logs as a failed resource: that is an answer the page handles (a
// scenario looks at it through `calls`), not a fault of the page.
function isCommandRefusal(message: ConsoleMessage): boolean {
  return /status of 400\b/.test(message.text()) && new URL(message.location().url, 'http://x').pathname.startsWith('/ipc/');
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(ARTIFACTS, { recursive: true });
  // Let fonts and images settle so the picture shows the finished screen.
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}
