// The selected run read in two parts: the answer's text split without reading its trace points,
// and the loader that hands the run over first without them, through a worker (here a stand-in
// that clones every message as the browser does) or on the page, against a real HTTP server on
// 127.0.0.1.
import { createServer, type Server } from 'node:http';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { AnswerScanner, run_join } from '../../src/frame/runParts';
import { run_loader } from '../../src/frame/runLoad';
import { run_worker_handler, type RunWorkerRequest } from '../../src/frame/runWorker';
import { connection_apply } from '../../src/shell/connection';

const point = (k: number) => ({ x: k, z: -k, speed: 100 + k, throttle: 50, brake: 0, time_s: k / 10 });
const lap = (n: number, extra: Record<string, unknown> = {}) => ({
  lap_number: n, lap_time_s: 60 + n, trace_points: [point(1), point(2)], sectors: [20, 20, 20 + n], is_reference: n === 1, ...extra,
});
const run = {
  session_id: 'run-1', display_name: 'A "quoted" name with \\"trace_points\\":[1] and {braces}', track_preview: [{ x: 1, z: 2, trace_points: [9] }],
  pit_stops: [{ lap_number: 2, trace_points: [] }], stats: { best_lap_s: 61 },
  laps: [
    // A string in the trace points with quotes, backslashes, brackets and commas of its own, which
    // end neither the string nor the trace points: in pieces of one byte a backslash ends a piece.
    lap(2, { channels: { trace_points: [7] }, trace_points: [point(1), { label: 'a \\"}],{"\\\\ ,]}\\', ...point(2) }, [[{}]]] }),
    'not a lap', lap(1), { lap_number: 3, lap_time_s: 70 },
  ],
};

// The answer's bytes through the scanner, cut into pieces of `size` bytes (0: in one piece).
function scanned(text: string, size = 0) {
  const bytes = new TextEncoder().encode(text);
  const scanner = new AnswerScanner();
  for (let at = 0; at < bytes.length; at += size || bytes.length) scanner.push(bytes.subarray(at, at + (size || bytes.length)));
  return scanner.finish();
}

describe('the answer split without reading its trace points', () => {
  const compact = JSON.stringify({ run });
  test.each([
    ['compact', compact, 0],
    ['indented, with blanks around the colons', JSON.stringify({ run }, null, 2).replace(/": /g, '" :  '), 0],
    ['members around the run', JSON.stringify({ before: { laps: [{ trace_points: [1] }] }, run, after: 1 }), 0],
    ['in pieces of one byte', compact, 1],
    ['in pieces of seven bytes', compact, 7],
    ['with characters of several bytes, in pieces of three', JSON.stringify({ run: { ...run, display_name: 'Трасса «≈» 🏁' } }), 3],
  ])('%s: joined again it is the answer\'s run', (_, text, size) => {
    const parts = scanned(text, size)!;
    const traces = parts.traces.map((t) => (t === undefined ? undefined : JSON.parse(new TextDecoder().decode(t()))));
    expect(run_join(parts.summary, traces)).toEqual(JSON.parse(text).run);
    // Only the laps' own trace points are left out, each lap keeping its members' order.
    expect(parts.summary.laps.map((l: any) => (typeof l === 'object' ? l.trace_points : l))).toEqual([null, 'not a lap', null, undefined]);
    expect(Object.keys(parts.summary.laps[0])).toEqual(Object.keys(run.laps[0] as object));
    expect(parts.summary.track_preview).toEqual(run.track_preview);
    expect(parts.summary.pit_stops).toEqual(run.pit_stops);
    expect(parts.summary.laps[0].channels).toEqual({ trace_points: [7] });
    expect(parts.traces[1]).toBeUndefined();
    expect(parts.traces[3]).toBeUndefined();
  });
  test('trace points that are not a list are handed over as they stand', () => {
    const parts = scanned(JSON.stringify({ run: { laps: [{ lap_number: 1, trace_points: null }, { lap_number: 2, trace_points: 'x,}' }] } }), 2)!;
    expect(parts.traces.map((t) => JSON.parse(new TextDecoder().decode(t!())))).toEqual([null, 'x,}']);
  });
  test.each([
    ['not JSON', '{"run": {"laps": [{"trace_points": [1]}]'],
    ['cut inside the trace points', '{"run": {"laps": [{"trace_points": [1, 2'],
    ['no run', JSON.stringify({ detail: 'x' })],
    ['a run that is not an object', JSON.stringify({ run: [1] })],
  ])('%s reads as none', (_, text) => {
    expect(scanned(text)).toBeNull();
  });
});

let server: Server;
let hits = 0;
beforeAll(async () => {
  server = createServer((req, res) => {
    hits++;
    if (req.headers.authorization !== 'Bearer ' + 'a'.repeat(24)) return void res.writeHead(401).end('{"detail":"Unauthorized"}');
    if (req.url === '/api/runs/run-1') return void res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ run }));
    if (req.url === '/api/runs/slow') return void setTimeout(() => res.writeHead(200).end(JSON.stringify({ run })), 2000);
    res.writeHead(404, { 'content-type': 'application/json' }).end(JSON.stringify({ detail: 'session_not_found' }));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  connection_apply({ port: (server.address() as { port: number }).port, token: 'a'.repeat(24) });
});
afterAll(() => new Promise<void>((ok) => server.close(() => ok())));

// A stand-in for the worker: the worker's own handler, every message cloned on its way.
function clonedWorker(): Worker {
  const fake = {
    onmessage: null as ((event: MessageEvent) => void) | null,
    onerror: null, onmessageerror: null,
    handle: run_worker_handler((answer) => fake.onmessage?.({ data: structuredClone(answer) } as MessageEvent)),
    postMessage(message: RunWorkerRequest) { fake.handle(structuredClone(message)); },
    terminate() {},
  };
  return fake as unknown as Worker;
}

describe('the run loader', () => {
  test.each([['through the worker', clonedWorker], ['on the page, where no worker starts', () => null]])('%s: the answer\'s run, its summary first', async (_, start) => {
    const load = run_loader(start);
    const seen: unknown[] = [];
    const loaded = await load('/api/runs/run-1', { timeoutMs: 10_000, onSummary: (s) => seen.push(s) });
    expect(loaded).toEqual(run);
    if (start === clonedWorker) {
      expect(seen).toHaveLength(1);
      expect((seen[0] as any).laps[0].trace_points).toBeNull();
    }
  });
  test('a refused load fails with the answer\'s detail', async () => {
    await expect(run_loader(clonedWorker)('/api/runs/missing', { timeoutMs: 10_000 })).rejects.toThrow('session_not_found');
  });
  test('an aborted load fails at once and leaves the next one working', async () => {
    const load = run_loader(clonedWorker);
    const stop = new AbortController();
    const slow = load('/api/runs/slow', { timeoutMs: 10_000, signal: stop.signal });
    stop.abort();
    await expect(slow).rejects.toThrow(/aborted/);
    await expect(load('/api/runs/run-1', { timeoutMs: 10_000 })).resolves.toEqual(run);
  });
  test('a worker that fails before it answers hands its loads to the page', async () => {
    const broken = {
      onmessage: null, onmessageerror: null, onerror: null as ((e: Event) => void) | null,
      postMessage() { setTimeout(() => broken.onerror?.(new Event('error'))); },
      terminate() {},
    };
    const before = hits;
    await expect(run_loader(() => broken as unknown as Worker)('/api/runs/run-1', { timeoutMs: 10_000 })).resolves.toEqual(run);
    expect(hits).toBe(before + 1);
  });
});
