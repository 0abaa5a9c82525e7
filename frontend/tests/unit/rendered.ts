// React roots on fresh elements of the test page, for the tests that render panels and screens,
// and the English texts they read.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import i18next from 'i18next';
import { i18n_initialize } from '../../src/i18n';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

const open: Root[] = [];

export async function english(): Promise<void> {
  i18n_initialize();
  await i18next.changeLanguage('en');
}

export function openRoot(): { host: HTMLElement; root: Root } {
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  open.push(root);
  return { host, root };
}

// Unmounts every root opened since the last call, so no effect of one test runs into the next.
export function closeRoots(): void {
  for (const root of open.splice(0)) act(() => root.unmount());
  document.body.innerHTML = '';
}
