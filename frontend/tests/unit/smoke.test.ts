import { expect, test } from 'vitest';

test('jsdom is present', () => {
  expect(typeof document.createElement('div')).toBe('object');
});
