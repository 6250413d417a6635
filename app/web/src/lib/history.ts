// How one history entry reads on the history screen.
import type { OperationInfo } from '../types';
import type { MessageKey } from '../i18n/en';

type Text = { key: MessageKey | `history.${string}`; params?: Record<string, string> };

export function statusWords(op: OperationInfo, aFolder: string): Text {
  if (op.undone) return { key: 'history.undone' };
  if (op.state === 'applied') {
    if (op.kind === 'trash') return { key: 'history.trashed' };
    if (op.kind === 'move') return { key: 'history.moved', params: { name: op.destination ?? aFolder } };
    return { key: 'history.noChange' };
  }
  return { key: `history.${op.state}` };
}

export type PillTone = 'normal' | 'warning' | 'muted';

export function pill(op: OperationInfo): { key: Text['key']; tone: PillTone } {
  if (op.undone) return { key: 'history.undone', tone: 'muted' };
  const tone = op.state === 'needs_attention' || op.state === 'in_flight' ? 'warning' : 'normal';
  return { key: `history.${op.state}`, tone };
}

export function showsFindInTrash(op: OperationInfo): boolean {
  return op.kind === 'trash' && op.state === 'applied' && !op.undone && op.trashLocation !== null;
}

export function showsReadd(op: OperationInfo): boolean {
  return op.folderName === null && op.state !== 'pending' && !op.undone;
}

export function replyText(status: string): { key: MessageKey; warning: boolean } {
  switch (status) {
    case 'undone':
      return { key: 'history.replyUndone', warning: false };
    case 'applied':
      return { key: 'history.replyApplied', warning: false };
    case 'retryable':
      return { key: 'history.replyRetry', warning: false };
    default:
      return { key: 'history.replyOther', warning: true };
  }
}
