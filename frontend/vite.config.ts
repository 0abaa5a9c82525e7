import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Two pages: the main window and the migration window. Assets load relative to the page so the
// desktop shell can serve the build from any base.
export default defineConfig({
  base: './',
  plugins: [react()],
  server: { fs: { allow: [resolve(__dirname, '..')] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The page's content security policy forbids inline scripts: keep module preloads external.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        migration: resolve(__dirname, 'migration.html'),
      },
    },
  },
});
