import { defineConfig } from 'vitest/config';

// Fast checks of the pure parts: translator, catalogues, zoom, names, timers.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts', 'e2e/fake/**/*.test.ts'],
    environment: 'node',
  },
});
