// Periods of the interface's polls and clocks, and the one way they are run.
// Nothing is pushed from the desktop: each screen asks again on its period,
// and a failed call is never retried sooner than its next period.

export const REVIEW_POLL_MS = 4_000;
export const WAITING_COUNT_POLL_MS = 10_000;
export const PAIRING_POLL_MS = 2_000;
export const CLOCK_TICK_MS = 1_000;

// Runs `task` now (unless told otherwise) and then every `periodMs` until
// the returned function is called. After the stop no further run starts.
export function startPolling(task: () => void, periodMs: number, options: { immediate?: boolean } = {}): () => void {
  let stopped = false;
  const tick = () => {
    if (!stopped) task();
  };
  if (options.immediate ?? true) tick();
  const handle = setInterval(tick, periodMs);
  return () => {
    stopped = true;
    clearInterval(handle);
  };
}

// Hands out tickets so that only the answer to the latest request is used:
// an answer that arrives after a newer request was sent is dropped.
export class Latest {
  private current = 0;
  next(): number {
    this.current += 1;
    return this.current;
  }
  isCurrent(ticket: number): boolean {
    return ticket === this.current;
  }
  invalidate(): void {
    this.current += 1;
  }
}
