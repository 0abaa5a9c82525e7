// Shared set-up for the unit tests: a clean local storage for each test.
import { afterEach } from 'vitest';

afterEach(() => {
  window.localStorage.clear();
});
