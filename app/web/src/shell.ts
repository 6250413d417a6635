// The one way the interface reaches the desktop. The window defines
// `window.sorvaneShell` before any page script runs; a plain browser does
// not, and then no command is ever sent.
import type { CommandArgs, CommandName, CommandResult } from './types';

export interface SorvaneShell {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    sorvaneShell?: SorvaneShell;
  }
}

export function inShell(): boolean {
  return typeof window !== 'undefined' && window.sorvaneShell !== undefined;
}

export class NotInShellError extends Error {
  constructor() {
    super('Not running inside the desktop window');
  }
}

export function invoke<C extends CommandName>(command: C, ...rest: keyof CommandArgs<C> extends never ? [] : [CommandArgs<C>]): Promise<CommandResult<C>> {
  const shell = typeof window === 'undefined' ? undefined : window.sorvaneShell;
  if (!shell) return Promise.reject(new NotInShellError());
  const args = (rest[0] ?? {}) as Record<string, unknown>;
  return shell.invoke(command, args) as Promise<CommandResult<C>>;
}

// The desktop answers failures with one text; it is shown only as a tooltip
// beside the interface's own message. Anything else has no text to show.
export function errorText(error: unknown): string | undefined {
  return typeof error === 'string' ? error : undefined;
}
