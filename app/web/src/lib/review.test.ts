import { describe, expect, test } from 'vitest';
import type { PendingDecisionView, SessionView } from '../types';
import { choicesOf, describeChoice, hasLeftAlone, shownFolder, trashCount, waitingCount } from './review';

function decision(imageId: string, action: PendingDecisionView['action'], destination: string | null, applicable: boolean): PendingDecisionView {
  return { imageId, filename: `${imageId}.jpg`, action, destination, applicable };
}

function session(pending: PendingDecisionView[]): SessionView {
  return { sessionId: 's', folderId: 'f', folderName: 'F', revision: 1, imageCount: 10, destinations: [], pending };
}

describe('choices', () => {
  const view = session([
    decision('a', 'delete', null, true),
    decision('b', 'keep', 'Best', true),
    decision('c', 'keep', null, false),
    decision('d', 'skip', null, false),
    decision('e', 'skip', 'Best', true), // a skip is never a choice
    decision('f', 'keep', null, true), // a destination whose name is gone
    decision('g', 'delete', null, true),
  ]);

  test('are the applicable decisions that are not skips, in order', () => {
    expect(choicesOf(view).map((c) => c.imageId)).toEqual(['a', 'b', 'f', 'g']);
    expect(trashCount(choicesOf(view))).toBe(2);
    expect(choicesOf(null)).toEqual([]);
  });

  test('a skip or a decision that changes nothing shows the left-alone note', () => {
    expect(hasLeftAlone(view)).toBe(true);
    expect(hasLeftAlone(session([decision('a', 'delete', null, true)]))).toBe(false);
    expect(hasLeftAlone(session([decision('a', 'skip', 'X', true)]))).toBe(true);
  });

  test('the waiting count adds the choices of every folder', () => {
    expect(waitingCount([view, session([decision('x', 'delete', null, true)])])).toBe(5);
    expect(waitingCount([])).toBe(0);
  });
});

test.each<[PendingDecisionView, string, Record<string, string> | undefined]>([
  [decision('a', 'delete', null, true), 'action.trash', undefined],
  [decision('a', 'skip', 'Best', true), 'action.skip', undefined],
  [decision('a', 'keep', 'Best', true), 'action.move', { name: 'Best' }],
  [decision('a', 'keep', null, true), 'action.keep', undefined],
])('%j is described as %s', (choice, key, params) => {
  expect(describeChoice(choice)).toEqual(params ? { key, params } : { key });
});

test('the shown folder is the chosen one while open, else the first', () => {
  const folders = [{ id: 'a' }, { id: 'b' }];
  expect(shownFolder(folders, 'b')?.id).toBe('b');
  expect(shownFolder(folders, 'gone')?.id).toBe('a');
  expect(shownFolder(folders, '')?.id).toBe('a');
  expect(shownFolder([], 'a')).toBeNull();
});
