import { expect, test } from 'vitest';
import type { OperationInfo } from '../types';
import { pill, replyText, showsFindInTrash, showsReadd, statusWords } from './history';

function op(overrides: Partial<OperationInfo>): OperationInfo {
  return {
    id: 'f:op',
    operationId: 'op',
    filename: 'a.jpg',
    kind: 'trash',
    destination: null,
    origin: 'phone',
    state: 'applied',
    undone: false,
    folderName: 'Garden',
    detail: null,
    trashLocation: '/trash/a.jpg',
    canUndo: true,
    canReconcile: false,
    createdAt: 0,
    completedAt: 0,
    ...overrides,
  };
}

test.each<[Partial<OperationInfo>, string, Record<string, string> | undefined]>([
  [{}, 'history.trashed', undefined],
  [{ undone: true }, 'history.undone', undefined],
  [{ kind: 'move', destination: 'Best' }, 'history.moved', { name: 'Best' }],
  [{ kind: 'move', destination: null }, 'history.moved', { name: 'a folder' }],
  [{ kind: 'rename' }, 'history.noChange', undefined],
  [{ state: 'in_flight' }, 'history.in_flight', undefined],
  [{ state: 'pending', kind: 'move' }, 'history.pending', undefined],
])('%j reads as %s', (overrides, key, params) => {
  expect(statusWords(op(overrides), 'a folder')).toEqual(params ? { key, params } : { key });
});

test.each<[Partial<OperationInfo>, string, string]>([
  [{}, 'history.applied', 'normal'],
  [{ undone: true }, 'history.undone', 'muted'],
  [{ state: 'in_flight' }, 'history.in_flight', 'warning'],
  [{ state: 'needs_attention' }, 'history.needs_attention', 'warning'],
  [{ state: 'approved' }, 'history.approved', 'normal'],
])('%j has the pill %s (%s)', (overrides, key, tone) => {
  expect(pill(op(overrides))).toEqual({ key, tone });
});

test.each<[Partial<OperationInfo>, boolean, boolean]>([
  [{}, true, false],
  [{ undone: true }, false, false],
  [{ trashLocation: null }, false, false],
  [{ kind: 'move', trashLocation: null }, false, false],
  [{ folderName: null }, true, true],
  [{ folderName: null, state: 'pending' }, false, false],
  [{ folderName: null, undone: true }, false, false],
])('%j: find-in-Trash note %s, add-again note %s', (overrides, findInTrash, readd) => {
  expect(showsFindInTrash(op(overrides))).toBe(findInTrash);
  expect(showsReadd(op(overrides))).toBe(readd);
});

test.each([
  ['undone', 'history.replyUndone', false],
  ['applied', 'history.replyApplied', false],
  ['retryable', 'history.replyRetry', false],
  ['already_undone', 'history.replyOther', true],
  ['folder_closed', 'history.replyOther', true],
  ['needs_attention', 'history.replyOther', true],
])('a reply %s reads %s', (status, key, warning) => {
  expect(replyText(status)).toEqual({ key, warning });
});
