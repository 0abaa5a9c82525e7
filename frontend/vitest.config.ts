import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));

// A test waits for what it checks, never for a time: the bounds below only end a test that
// would never get there, far beyond what any test takes on a busy machine, so load makes the
// suite slower, not red.
const patience = 120_000;

export default defineConfig({
  plugins: [react()],
  define: { __APP_VERSION__: JSON.stringify(version) },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    testTimeout: patience,
    hookTimeout: patience,
    teardownTimeout: patience,
  },
});
