import { defineConfig } from 'vitest/config';

// The interface in chromium against a desktop (the fake, or the real
// devserver when SORVANE_DEVSERVER is set). One browser, scenarios in order.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
