// The OBS tab and the relay card against a stand-in service: what they send, what they refuse
// to send, and what stays on screen when the service says no.
import { act, createElement } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ObsPanel } from '../../src/cards/ObsPanel';
import { RelayCard } from '../../src/cards/SettingsCards';
import { closeRoots, english, openRoot } from './rendered';

type Route = (body: any) => Response | Promise<Response>;
let routes: Record<string, Route>;
let posts: { path: string; body: any }[];
let root: Root;
let host: HTMLElement;

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

beforeEach(async () => {
  await english();
  routes = {};
  posts = [];
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    const path = new URL(url).pathname;
    const method = init?.method ?? 'GET';
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    if (method === 'POST') posts.push({ path, body });
    const route = routes[method + ' ' + path];
    return route ? route(body) : json({ detail: 'not_found' }, 404);
  });
  ({ host, root } = openRoot());
});

afterEach(() => {
  closeRoots();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

// Lets the stand-in's answers arrive; with fake timers the zero-delay step is advanced by hand.
const flush = () => act(async () => {
  if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
  else await new Promise((r) => setTimeout(r, 0));
});
const buttons = (text: string) => [...host.querySelectorAll('button')].filter((b) => b.textContent === text) as HTMLButtonElement[];
const button = (text: string) => buttons(text)[0];
const alerts = () => [...host.querySelectorAll('[role="alert"]')].map((a) => a.textContent ?? '');
const type = (input: HTMLInputElement, value: string) => act(() => {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
});

describe('OBS tab', () => {
  const key = 'k'.repeat(43);
  const overlay = (url = `http://127.0.0.1:8766/overlay#key=${key}`) => ({ enabled: true, active: true, port: 8766, error: null, url });
  const show = async () => {
    await act(async () => root.render(createElement(ObsPanel, { visible: true })));
    await flush();
  };
  beforeEach(() => {
    routes['GET /api/obs/control'] = () => json({ port: 4455, connected: false, saved_password: false, can_remember: true });
  });

  test('an unreadable settings file offers the reset, which posts {"reset":true}', async () => {
    routes['GET /api/obs'] = () => json({ detail: 'obs_config_unreadable' }, 409);
    routes['POST /api/obs'] = () => json(overlay());
    await show();
    expect(alerts()).toContainEqual(expect.stringContaining('The saved widget settings are unreadable. Reset them to continue.'));
    await act(async () => button('Reset settings').click());
    await flush();
    expect(posts).toEqual([{ path: '/api/obs', body: { reset: true } }]);
    expect(alerts()).toEqual([]);
    expect(host.querySelector('[data-testid="obs-badge"]')!.textContent).toBe('Ready to connect');
    expect(button('Reset settings')).toBeUndefined();
  });

  test.each([
    ['a valid link', `http://127.0.0.1:8766/overlay#key=${key}`, null],
    ['https', `https://127.0.0.1:8766/overlay#key=${key}`, 'Invalid overlay address'],
    ['another host', `http://localhost:8766/overlay#key=${key}`, 'Invalid overlay address'],
    ['a user name', `http://u:p@127.0.0.1:8766/overlay#key=${key}`, 'Invalid overlay address'],
    ['another path', `http://127.0.0.1:8766/widgets#key=${key}`, 'Invalid overlay address'],
    ['a 42-character key', `http://127.0.0.1:8766/overlay#key=${key.slice(1)}`, 'Invalid overlay key'],
    ['a key with a dot', `http://127.0.0.1:8766/overlay#key=${key.slice(1)}.`, 'Invalid overlay key'],
  ])('%s: copy and OBS actions follow the link check', async (_, url, problem) => {
    routes['GET /api/obs'] = () => json(overlay(url));
    routes['GET /api/obs/control'] = () => json({ port: 4455, connected: true, saved_password: false, can_remember: true });
    routes['POST /api/obs/control/refresh'] = () => json({
      collection: 'Main', scene: 'Race', scenes: ['Race'], sources: [{ container: 'Race', id: 3, name: 'QuillStep speed', widget: 'speed' }],
    });
    await show();
    expect(alerts()).toEqual(problem ? [problem] : []);
    const copies = buttons('Copy link');
    expect(copies.length).toBe(13);
    expect(copies.every((b) => b.disabled)).toBe(problem !== null);
    expect(button('Add widget to scene').disabled).toBe(problem !== null);
    expect(button('Apply in OBS').disabled).toBe(problem !== null);
    expect(posts.map((p) => p.path)).toEqual(['/api/obs/control/refresh']);
  });

  test.each(['80', '1023', '65536', '8766.5', 'port', ''])('Apply port with "%s" shows the range text and sends nothing', async (value) => {
    routes['GET /api/obs'] = () => json(overlay());
    await show();
    await type(host.querySelector('input[aria-label="Local port"]') as HTMLInputElement, value);
    await act(async () => button('Apply port').click());
    await flush();
    expect(alerts()).toContainEqual(expect.stringContaining('Enter an integer from 1024 to 65535.'));
    expect(posts).toEqual([]);
  });

  test('Apply port with 8767 posts the port and keeps the switch state', async () => {
    routes['GET /api/obs'] = () => json(overlay());
    routes['POST /api/obs'] = (body) => json({ ...overlay(), port: body.port });
    await show();
    await type(host.querySelector('input[aria-label="Local port"]') as HTMLInputElement, '8767');
    await act(async () => button('Apply port').click());
    await flush();
    expect(posts).toEqual([{ path: '/api/obs', body: { port: 8767, enabled: true } }]);
    expect(alerts()).toEqual([]);
  });
});

describe('relay card', () => {
  const answer = (targets: { host: string; port: number; format: string }[]) => ({
    config: { enabled: true, targets }, error: null,
    targets: targets.map((t) => ({ ...t, sent: 5, errors: 0, skipped: 0, last_error: null })), queue_dropped: 0, loop_packets: 0, invalid_packets: 0,
  });
  const saved = [{ host: '127.0.0.1', port: 33742, format: 'original' }];
  const ports = () => [...host.querySelectorAll('input[type="number"]')].map((i) => (i as HTMLInputElement).value);
  const show = async () => {
    await act(async () => root.render(createElement(RelayCard, { visible: true })));
    await flush();
  };

  test.each([
    ['relay_save_failed', 'Could not save settings. Previous settings remain active.'],
    ['relay_invalid_target', 'Check the addresses, ports and formats.'],
    ['relay_port_reserved', 'Check the addresses, ports and formats.'],
  ])('a save refused with %s shows its text and keeps the draft', async (code, text) => {
    routes['GET /api/telemetry/relay'] = () => json(answer(saved));
    routes['POST /api/telemetry/relay'] = () => json({ detail: code }, 422);
    await show();
    await act(async () => button('Add destination').click());
    expect(ports()).toEqual(['33742', '33743']);
    await act(async () => button('Save').click());
    await flush();
    expect(posts).toHaveLength(1);
    expect(posts[0].body.targets.map((t: any) => t.port)).toEqual([33742, 33743]);
    expect(host.textContent).toContain(text);
    expect(ports()).toEqual(['33742', '33743']);
    expect(button('Save').disabled).toBe(false);
  });

  test('polls update the status but never overwrite a draft being edited', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let polled = answer(saved);
    routes['GET /api/telemetry/relay'] = () => json(polled);
    await show();
    await type(host.querySelector('input[type="number"]') as HTMLInputElement, '40000');
    expect(host.textContent).toContain('Unsaved changes');
    // Another window saved different settings meanwhile; the next poll brings them.
    polled = answer([{ host: '127.0.0.1', port: 50000, format: 'A' }]);
    await act(async () => { await vi.advanceTimersByTimeAsync(2_100); });
    await act(async () => { await vi.advanceTimersByTimeAsync(2_100); });
    expect(host.textContent).toContain('127.0.0.1:50000');
    expect(ports()).toEqual(['40000']);
    expect(host.textContent).toContain('Unsaved changes');
  });
});
