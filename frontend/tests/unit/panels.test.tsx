// The recovery panel and the confirmation dialog against a stand-in bridge.
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, expect, test, vi } from 'vitest';
import i18next from 'i18next';
import { i18n_initialize } from '../../src/i18n';
import { RecoveryPanel } from '../../src/panels/RecoveryPanel';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  delete window.__QUILLSTEP_DESKTOP__;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

async function flush() {
  await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
}

test('a busy status keeps the last storage state; incidents are sent only after a preview', async () => {
  i18n_initialize();
  await i18next.changeLanguage('en');
  const calls: string[] = [];
  let status: any = { phase: 'recovering', storageFailed: true, connection: null };
  let incident: any = { id: 'i1', kind: 'startup' };
  window.__QUILLSTEP_DESKTOP__ = {
    invoke: async (command: string) => {
      calls.push(command);
      if (command === 'desktop_status') return status;
      if (command === 'pending_incident') return incident;
      if (command === 'preview_incident') return '{"report":1}';
      if (command === 'send_incident') { incident = null; return 'ref-42'; }
      return null;
    },
  };
  vi.useFakeTimers({ shouldAdvanceTime: true });
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => root.render(createElement(RecoveryPanel, { onReconnect: () => undefined })));
  await flush();
  expect(host.textContent).toContain('Recordings could not be saved to disk');
  expect(host.textContent).toContain('Closing and updating are blocked');
  // The busy answer has no storage state: the last one stays.
  status = { phase: 'starting', connection: null };
  await act(async () => { vi.advanceTimersByTime(2100); });
  await flush();
  expect(host.textContent).toContain('Recordings could not be saved to disk');
  const button = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === text);
  expect(button('Send this report')).toBeUndefined();
  await act(async () => button('Review report')!.click());
  await flush();
  expect(host.querySelector('pre')?.textContent).toBe('{"report":1}');
  await act(async () => button('Send this report')!.click());
  await flush();
  expect(host.textContent).toContain('Report sent. Reference: ref-42');
  expect(calls).toContain('send_incident');
  act(() => root.unmount());
});
