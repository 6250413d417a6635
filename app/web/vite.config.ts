import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The desktop embeds the output and serves it at "/" from its own origin
// under a policy that forbids inline scripts and remote content: one module
// script and one style sheet under /assets/, nothing fetched from elsewhere.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
});
