import { useEffect, useRef, useState } from 'react';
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

// The current time in whole seconds, renewed every `periodMs`.
export function useClock(periodMs: number): number {
  const [now, setNow] = useState(nowSeconds);
  useEffect(() => startPolling(() => setNow(nowSeconds()), periodMs, { immediate: false }), [periodMs]);
  return now;
}
