import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { Latest, PAIRING_POLL_MS, REVIEW_POLL_MS, WAITING_COUNT_POLL_MS, startPolling } from './timers';
import { badgeText, formatRemaining, remainingSeconds, sameLocalDay } from './format';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('polling', () => {
  test.each([
    ['review', REVIEW_POLL_MS, 4_000],
    ['waiting count', WAITING_COUNT_POLL_MS, 10_000],
    ['pairing', PAIRING_POLL_MS, 2_000],
  ])('the %s poll runs at once and then every %d ms', (_name, period, expected) => {
    expect(period).toBe(expected);
    const task = vi.fn();
    const stop = startPolling(task, period);
    expect(task).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(period - 1);
    expect(task).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(task).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(period * 3);
    expect(task).toHaveBeenCalledTimes(5);
    stop();
    vi.advanceTimersByTime(period * 5);
    expect(task).toHaveBeenCalledTimes(5);
  });

  test('a clock that does not run at once waits one period', () => {
    const task = vi.fn();
    const stop = startPolling(task, 1_000, { immediate: false });
    expect(task).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1_000);
    expect(task).toHaveBeenCalledTimes(1);
    stop();
  });

  test('a stop from inside the task ends the cycle', () => {
    let stop = () => {};
    const task = vi.fn(() => stop());
    stop = startPolling(task, 500, { immediate: false });
    vi.advanceTimersByTime(5_000);
    expect(task).toHaveBeenCalledTimes(1);
  });
});

test('only the latest ticket is current', () => {
  const latest = new Latest();
  const first = latest.next();
  const second = latest.next();
  expect(latest.isCurrent(first)).toBe(false);
  expect(latest.isCurrent(second)).toBe(true);
  latest.invalidate();
  expect(latest.isCurrent(second)).toBe(false);
});

describe('countdown', () => {
  test.each([
    [300, '5:00'],
    [299, '4:59'],
    [61, '1:01'],
    [59, '0:59'],
    [0, '0:00'],
    [-7, '0:00'],
    [3_600, '60:00'],
  ])('%d seconds read %s', (seconds, expected) => {
    expect(formatRemaining(seconds)).toBe(expected);
  });

  test('an invitation of 300 s counts down with the clock', () => {
    vi.setSystemTime(new Date('2026-03-12T10:00:00Z'));
    const expiresAt = Date.parse('2026-03-12T10:05:00Z') / 1000;
    const now = () => Math.floor(Date.now() / 1000);
    expect(formatRemaining(remainingSeconds(expiresAt, now()))).toBe('5:00');
    vi.advanceTimersByTime(1_000);
    expect(formatRemaining(remainingSeconds(expiresAt, now()))).toBe('4:59');
    vi.advanceTimersByTime(299_000);
    expect(remainingSeconds(expiresAt, now())).toBe(0);
  });
});

test('pairing today is judged on the local calendar day', () => {
  vi.setSystemTime(new Date(2026, 2, 12, 23, 30));
  const now = Math.floor(Date.now() / 1000);
  expect(sameLocalDay(Math.floor(new Date(2026, 2, 12, 0, 5).getTime() / 1000), now)).toBe(true);
  expect(sameLocalDay(Math.floor(new Date(2026, 2, 11, 23, 59).getTime() / 1000), now)).toBe(false);
});

test.each([
  [1, '1'],
  [99, '99'],
  [100, '99+'],
  [1234, '99+'],
])('a waiting count of %d shows %s', (count, expected) => {
  expect(badgeText(count)).toBe(expected);
});
