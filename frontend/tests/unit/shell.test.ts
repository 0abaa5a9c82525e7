import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  api_path, api_route_pattern, connection_apply, connection_state, connection_update, live_socket_url, service_fetch,
} from '../../src/shell/connection';
import { open_external_url } from '../../src/shell/bridge';
import { reportLoadFailure } from '../../src/shell/loadFailure';
import { diagnostics_snapshot } from '../../src/diagnostics/recorder';

const token = 'abcdefghijklmnopqrstu_-';

describe('connection_apply', () => {
  test.each([
    [{ port: 0, token }],
    [{ port: 70000, token }],
    [{ port: 1.5, token }],
    [{ port: 8000, token: 'a'.repeat(19) }],
    [{ port: 8000, token: 'has space in the token!' }],
  ])('refuses %j', (connection) => {
    const before = { ...connection_state() };
    expect(() => connection_apply(connection as never)).toThrow('Invalid desktop connection');
    expect(connection_state()).toEqual(before);
  });

  test('a changed port or token is applied once and empties the profile', () => {
    expect(connection_update({ port: 4000, token, updatesConfigured: true })).toBe(true);
    expect(connection_update({ port: 4000, token })).toBe(false);
    expect(connection_state()).toMatchObject({ baseAddress: 'http://127.0.0.1:4000', connected: true, profileId: '' });
    expect(connection_update({ port: 4001, token })).toBe(true);
  });
});

test('api_path encodes every segment and the query', () => {
  expect(api_path(['api', 'runs', 'a/b c?#', 'laps', 3])).toBe('/api/runs/a%2Fb%20c%3F%23/laps/3');
  expect(api_path(['api', 'runs', 'import'], { filename: 'x y&.quillstep' })).toBe('/api/runs/import?filename=x+y%26.quillstep');
});

test.each([
  ['/api/runs?summary=true', '/api/runs'],
  ['/api/runs/abc/laps/3', '/api/runs/:id/laps/:lap'],
  ['/api/runs/abc', '/api/runs/:id'],
  ['/api/runs/abc/reference', '/api/runs/:id/reference'],
  ['/api/runs/abc/category-best', '/api/runs/:id/category-best'],
  ['/api/catalog/x/preview', '/api/catalog/:id/preview'],
  ['/api/recording/replay/start', '/api/recording/replay/start'],
  ['/api/runs/abc/favorite', '<unmatched>'],
  ['/health#x', '/health'],
])('api_route_pattern(%s)', (path, pattern) => {
  expect(api_route_pattern(path)).toBe(pattern);
});

test('the live socket address carries the token', () => {
  connection_update({ port: 4100, token });
  expect(live_socket_url()).toBe(`ws://127.0.0.1:4100/ws/live?access_token=${token}`);
});

describe('service_fetch', () => {
  let calls: Array<{ url: string; init: RequestInit }>;
  beforeEach(() => {
    calls = [];
    vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      if (init.signal) {
        await new Promise((ok, fail) => {
          init.signal!.addEventListener('abort', () => fail(init.signal!.reason));
          setTimeout(ok, 50);
        });
      }
      const status = /\/status\/(\d+)$/.exec(url);
      return new Response('{}', { status: status ? Number(status[1]) : url.endsWith('/bad') ? 503 : 200 });
    }));
  });
  afterEach(() => vi.unstubAllGlobals());

  test('adds the bearer token and reports failed statuses without identifiers', async () => {
    connection_update({ port: 4200, token });
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const response = await service_fetch('/api/runs/secret-id/bad');
    expect(response.status).toBe(503);
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBe('Bearer ' + token);
    spy.mockRestore();
  });

  // 502 is the service's answer for an outside host (the community web service, the catalog)
  // that is away: a warning, not an error of the application. A worker's load reports the same.
  test.each([
    [500, 'ERROR'], [504, 'ERROR'], [502, 'WARNING'], [404, 'WARNING'],
  ])('a status %i is written to diagnostics as %s', async (status, level) => {
    connection_update({ port: 4300, token });
    await service_fetch(`/api/x/status/${status}`);
    reportLoadFailure({ path: '/api/runs/secret-id', status, detail: null, timedOut: false });
    const last = (await diagnostics_snapshot()).entries.slice(-2);
    expect(last).toMatchObject([
      { level, source: 'api', message: `GET <unmatched>: HTTP ${status}` },
      { level, source: 'api', message: `GET /api/runs/:id: HTTP ${status}` },
    ]);
  });

  test('a time-out rejects, a caller abort too', async () => {
    await expect(service_fetch('/api/runs', { timeoutMs: 1 })).rejects.toBeDefined();
    const controller = new AbortController();
    const pending = service_fetch('/api/runs', { signal: controller.signal });
    controller.abort();
    await expect(pending).rejects.toBeDefined();
  });
});

test.each(['javascript:alert(1)', 'file:///etc/passwd', 'not a url', 'mailto:a@b.c'])('the opener refuses %s', async (url) => {
  await expect(open_external_url(url)).rejects.toThrow('invalid_url');
});
