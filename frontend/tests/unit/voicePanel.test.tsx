// The engineer settings tab against a stand-in voice status route.
import { act, createElement } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { VoiceEngineerPanel, panelTextRows, panelTexts } from '../../src/voice/VoiceEngineerPanel';
import { VoiceEngineerStore, type VoiceDeps } from '../../src/voice/store';
import { voiceLists } from '../../src/voice/settings';
import { closeRoots, english, openRoot } from './rendered';

let root: Root;
let host: HTMLElement;
let status: Record<string, any>;
let posts: string[];

beforeEach(async () => {
  await english();
  status = { en: { status: 'missing', progress: 0, phase: 'runtime', bytes: 312_400_000, license: 'Apache-2.0' } };
  posts = [];
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    if (init?.method === 'POST') {
      posts.push(url);
      // As the service: a started download is what the next status poll reports (a poll comes
      // every 2 s, and on a busy machine one can come between the click and the check).
      const language = url.split('/').pop()!;
      if (status[language]) status[language] = { ...status[language], status: 'downloading' };
      return new Response('{}', { status: 202 });
    }
    return new Response(JSON.stringify({ packages: status, voices: [{ id: 'en-gb', name: 'British' }] }), { status: 200 });
  });
  ({ host, root } = openRoot());
});

afterEach(() => {
  closeRoots();
  vi.unstubAllGlobals();
});

const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
const storage = new Map<string, string>();
function makeStore() {
  storage.clear();
  const deps: Partial<VoiceDeps> = {
    storage: { get: (k) => storage.get(k) ?? null, set: (k, v) => { storage.set(k, v); return true; } },
    language: () => 'en',
  };
  return new VoiceEngineerStore(deps);
}
const button = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement;
const switchNamed = (text: string) =>
  [...host.querySelectorAll('label')].find((l) => l.textContent?.includes(text))!.querySelector('input') as HTMLInputElement;

test('a missing package: size and licence, the switches and the test are disabled, the download starts', async () => {
  const store = makeStore();
  await act(async () => root.render(createElement(VoiceEngineerPanel, { store, onSetupRequired: () => undefined })));
  await flush();
  expect(host.querySelector('[data-testid="voice-status"]')!.textContent).toBe('Package not installed');
  expect(host.querySelector('[data-testid="voice-package-size"]')!.textContent).toBe('313 MB · Apache-2.0');
  expect(switchNamed('Enable engineer').disabled).toBe(true);
  expect(switchNamed('Connect the engineer at start-up').disabled).toBe(true);
  expect(button('Test voice').disabled).toBe(true);
  await act(async () => button('Download voices').click());
  await flush();
  expect(posts).toEqual(['http://127.0.0.1:8765/api/engineer/packages/en']);
  expect(host.textContent).toContain('Downloading speech components…');
});

test('a ready package enables the switch; choosing a language turns following off with its first voice', async () => {
  status.en.status = 'ready';
  const store = makeStore();
  await act(async () => root.render(createElement(VoiceEngineerPanel, { store, onSetupRequired: () => undefined })));
  await flush();
  expect(host.querySelector('[data-testid="voice-status"]')!.textContent).toBe('Voice package installed');
  expect(switchNamed('Enable engineer').disabled).toBe(false);
  expect([...host.querySelectorAll('option')].some((o) => o.textContent === 'British')).toBe(true);
  const select = [...host.querySelectorAll('select')][0];
  await act(async () => {
    select.value = 'it';
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  expect(store.getState().settings).toMatchObject({ language: 'it', voice: voiceLists.it[0], follow_app_language: false });
  expect(JSON.parse(storage.get('quillstep.voice-engineer.v1')!).language).toBe('it');
});

test('the radio tone slider is disabled with the radio effect off and keeps its value', async () => {
  const store = makeStore();
  store.updateSettings({ radio: false, beep_gain: 0.35 });
  await act(async () => root.render(createElement(VoiceEngineerPanel, { store, onSetupRequired: () => undefined })));
  const sliders = [...host.querySelectorAll('input[type="range"]')] as HTMLInputElement[];
  expect(sliders[1].disabled).toBe(true);
  expect(sliders[1].value).toBe('0.35');
  expect(host.textContent).toContain('35%');
});

test('the panel texts split into nine per language, or fail plainly', () => {
  expect(panelTexts('en').ready).toBe('Voice package installed');
  expect(panelTexts('ru').ready).toBe('Голосовой пакет установлен');
  expect(panelTexts('xx').hint).toMatch(/^Download the selected/);
  const saved = panelTextRows.en;
  panelTextRows.en = 'one|two';
  try {
    expect(() => panelTexts('en')).toThrow('Invalid voice translations');
  } finally {
    panelTextRows.en = saved;
  }
});
