// The page's side of the selected run's worker. `run_load` answers the run of GET /api/runs/<id>
// (null when the answer holds none) and hands over the run without its trace points as soon as
// the worker has read the answer, so the screen can show the session while the trace points
// follow lap by lap. Where the worker cannot start, or fails before it has answered anything,
// the page loads the run itself as its other requests do.
import { connection_state, service_json } from '../shell/connection';
import { after_paint } from '../shell/afterPaint';
import { reportLoadFailure } from '../shell/loadFailure';
import { answers } from '../shell/shapes';
import { run_join, type RunValue } from './runParts';
import type { RunWorkerAnswer, RunWorkerRequest } from './runWorker';

export interface RunLoadOptions {
  timeoutMs: number;
  signal?: AbortSignal;
  // The run with null in place of each lap's trace points, before the whole run.
  onSummary?(summary: RunValue): void;
}

interface Pending {
  path: string;
  options: RunLoadOptions;
  resolve(run: RunValue | null): void;
  reject(error: Error): void;
  summary: RunValue | null;
  traces: unknown[];
}

function startWorker(): Worker | null {
  if (typeof Worker === 'undefined') return null;
  try {
    return new Worker(new URL('./run.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
}

async function loadOnPage(entry: Pending): Promise<void> {
  try {
    const body = await service_json(entry.path, { timeoutMs: entry.options.timeoutMs, signal: entry.options.signal, shape: answers.run });
    const run = body?.run && typeof body.run === 'object' ? (body.run as RunValue) : null;
    entry.resolve(run);
  } catch (error) {
    entry.reject(error instanceof Error ? error : new Error(String(error)));
  }
}

// A loader with its own worker, started on the first load.
export function run_loader(start: () => Worker | null = startWorker): (path: string, options: RunLoadOptions) => Promise<RunValue | null> {
  let worker: Worker | null | undefined;
  // Until the worker has answered once, a failure to start it hands its loads to the page.
  let answered = false;
  let nextId = 1;
  const pending = new Map<number, Pending>();

  const fail = () => {
    worker?.terminate();
    worker = null;
    const waiting = [...pending.values()];
    pending.clear();
    for (const entry of waiting) {
      if (!answered) void loadOnPage(entry);
      else entry.reject(new Error('run_worker_failed'));
    }
  };

  const answer = (message: RunWorkerAnswer) => {
    answered = true;
    const entry = pending.get(message.id);
    if (!entry) return;
    if ('failed' in message) {
      pending.delete(message.id);
      reportLoadFailure(message.failed);
      const detail = message.failed.detail;
      entry.reject(new Error(typeof detail === 'string' ? detail : 'failed'));
    } else if ('summary' in message) {
      entry.summary = message.summary;
      entry.traces = new Array(message.count);
      if (!message.summary) return;
      entry.options.onSummary?.(message.summary);
      // The trace points once the page has drawn the run.
      const id = message.id;
      after_paint(() => {
        if (pending.has(id)) worker?.postMessage({ id, traces: true } satisfies RunWorkerRequest);
      });
    } else if ('lap' in message) {
      entry.traces[message.lap] = message.points;
    } else {
      pending.delete(message.id);
      entry.resolve(entry.summary ? run_join(entry.summary, entry.traces) : null);
    }
  };

  const link = (): Worker | null => {
    if (worker !== undefined) return worker;
    worker = start();
    if (!worker) return null;
    worker.onmessage = (event: MessageEvent<RunWorkerAnswer>) => answer(event.data);
    worker.onerror = (event) => {
      event.preventDefault();
      fail();
    };
    worker.onmessageerror = fail;
    return worker;
  };

  return (path, options) => new Promise((resolve, reject) => {
    if (options.signal?.aborted) {
      reject(new DOMException('The load was aborted', 'AbortError'));
      return;
    }
    const entry: Pending = { path, options, resolve, reject, summary: null, traces: [] };
    const target = link();
    if (!target) {
      void loadOnPage(entry);
      return;
    }
    const id = nextId++;
    pending.set(id, entry);
    options.signal?.addEventListener('abort', () => {
      if (!pending.delete(id)) return;
      worker?.postMessage({ id, cancel: true } satisfies RunWorkerRequest);
      reject(new DOMException('The load was aborted', 'AbortError'));
    }, { once: true });
    const { baseAddress, token, profileId } = connection_state();
    target.postMessage({ id, path, access: { baseAddress, token, profileId }, timeoutMs: options.timeoutMs } satisfies RunWorkerRequest);
  });
}

// The frame's loader of the selected run.
export const run_load = run_loader();
