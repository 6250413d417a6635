import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { startPolling } from './lib/timers';
import { nowSeconds } from './lib/format';

// Runs `task` at once (unless `immediate` is false) and then every
// `periodMs` while `active`; a change of
// any value in `restartKeys` starts the cycle again at once. The task is read
// through a ref, so a new closure on each render does not restart the cycle.
export function usePolling(task: () => void, periodMs: number, active: boolean, restartKeys: readonly unknown[], immediate = true) {
  const taskRef = useRef(task);
  taskRef.current = task;
  useEffect(() => {
    if (!active) return;
    return startPolling(() => taskRef.current(), periodMs, { immediate });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, periodMs, immediate, ...restartKeys]);
}

// The current time in whole seconds, renewed every `periodMs`. A change of
// `restartKey` reads the time at once and starts the period afresh, so a
// countdown that begins then does not show a time up to a period old.
export function useClock(periodMs: number, restartKey?: unknown): number {
  const [now, setNow] = useState(nowSeconds);
  useLayoutEffect(() => startPolling(() => setNow(nowSeconds()), periodMs), [periodMs, restartKey]);
  return now;
}
