import { expect, test } from 'vitest';
import { checkFolderName, clipFolderName } from './names';

test.each<[string, string | null]>([
  ['Trips', 'Trips'],
  ['  Trips  ', 'Trips'],
  ['\tBest of 2024\n', 'Best of 2024'],
  ['Trip.', 'Trip.'],
  ['é'.repeat(100), 'é'.repeat(100)],
  ['😀'.repeat(100), '😀'.repeat(100)], // 100 code points, 200 UTF-16 units
  ['', null],
  ['   ', null],
  ['.cache', null],
  ['  .cache', null],
  ['a/b', null],
  ['a\\b', null],
  ['a\u0001b', null],
  ['a\u007fb', null],
  ['x'.repeat(101), null],
  ['😀'.repeat(101), null],
])('%j checks as %j', (typed, expected) => {
  expect(checkFolderName(typed)).toBe(expected);
});

test.each<[string, string]>([
  ['Trips', 'Trips'],
  ['x'.repeat(100), 'x'.repeat(100)],
  ['x'.repeat(101), 'x'.repeat(100)],
  ['😀'.repeat(100), '😀'.repeat(100)],
  ['😀'.repeat(101), '😀'.repeat(100)],
  ['a' + '😀'.repeat(99) + 'bc', 'a' + '😀'.repeat(99)],
])('the field keeps %j as %j', (typed, kept) => {
  expect(clipFolderName(typed)).toBe(kept);
});
