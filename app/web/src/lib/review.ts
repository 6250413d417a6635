// What the review screen and the rail's waiting count read from a session.
import type { PendingDecisionView, SessionView } from '../types';
import type { MessageKey } from '../i18n/en';

// A choice is a decision that applying would act on: applicable and not a
// skip. "keep" without a destination changes nothing and is no choice.
export function choicesOf(view: SessionView | null | undefined): PendingDecisionView[] {
  return view ? view.pending.filter((p) => p.applicable && p.action !== 'skip') : [];
}

export function trashCount(choices: readonly PendingDecisionView[]): number {
  return choices.filter((c) => c.action === 'delete').length;
}

export function hasLeftAlone(view: SessionView | null | undefined): boolean {
  return view ? view.pending.some((p) => !p.applicable || p.action === 'skip') : false;
}

export function waitingCount(views: readonly SessionView[]): number {
  return views.reduce((sum, view) => sum + choicesOf(view).length, 0);
}

export function describeChoice(p: PendingDecisionView): { key: MessageKey; params?: { name: string } } {
  if (p.action === 'delete') return { key: 'action.trash' };
  if (p.action === 'skip') return { key: 'action.skip' };
  if (p.destination !== null) return { key: 'action.move', params: { name: p.destination } };
  return { key: 'action.keep' };
}

// The folder shown: the chosen one while it is open, else the first.
export function shownFolder<F extends { id: string }>(folders: readonly F[], chosenId: string): F | null {
  return folders.find((f) => f.id === chosenId) ?? folders[0] ?? null;
}
