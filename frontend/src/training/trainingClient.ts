// The training screen's link to its worker. Requests are answered in the order sent. Where the
// page cannot start the worker (or its script fails to load before it answers anything), the
// same answers are computed on the page, one request per task of the event loop.
import { answerTrainingRequest, TrainingData, type TrainingRequest } from './trainingView';

export interface TrainingClient {
  request<T>(request: TrainingRequest): Promise<T>;
  close(): void;
}

interface Pending { request: TrainingRequest; resolve: (value: any) => void; reject: (error: Error) => void }

function startWorker(): Worker | null {
  if (typeof Worker === 'undefined') return null;
  try {
    return new Worker(new URL('./training.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
}

export function trainingClient(start: () => Worker | null = startWorker): TrainingClient {
  const pending = new Map<number, Pending>();
  let nextId = 1;
  let worker = start();
  // Until the worker has answered once, a failure to start it hands its requests to the page.
  let answered = false;
  let closed = false;
  let failure: Error | null = null;
  const local = new TrainingData();
  const stop = new AbortController();
  let queue: Promise<void> = Promise.resolve();

  const runLocally = (entry: Pending) => {
    queue = queue.then(() => new Promise<void>((ok) => setTimeout(ok, 0))).then(async () => {
      if (closed) return;
      try {
        const result = await answerTrainingRequest(local, entry.request, stop.signal);
        if (!closed) entry.resolve(result);
      } catch (error) {
        if (!closed) entry.reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  };
  const fail = () => {
    worker?.terminate();
    worker = null;
    const waiting = [...pending.values()];
    pending.clear();
    if (!answered) {
      for (const entry of waiting) runLocally(entry);
      return;
    }
    failure = new Error('training_worker_failed');
    for (const entry of waiting) entry.reject(failure);
  };
  if (worker) {
    worker.onmessage = (event: MessageEvent<{ id: number; result?: unknown; error?: string }>) => {
      answered = true;
      const entry = pending.get(event.data.id);
      if (!entry) return;
      pending.delete(event.data.id);
      if (event.data.error !== undefined) entry.reject(new Error(event.data.error));
      else entry.resolve(event.data.result);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      fail();
    };
    worker.onmessageerror = fail;
  }

  return {
    request<T>(request: TrainingRequest): Promise<T> {
      return new Promise<T>((resolve, reject) => {
        // A closed link answers nothing: its screen has moved on to other sessions.
        if (closed) return;
        if (failure) {
          reject(failure);
          return;
        }
        const entry = { request, resolve, reject };
        if (!worker) {
          runLocally(entry);
          return;
        }
        const id = nextId++;
        pending.set(id, entry);
        worker.postMessage({ id, request });
      });
    },
    close() {
      closed = true;
      stop.abort();
      worker?.terminate();
      worker = null;
      pending.clear();
    },
  };
}

// What the page's own requests do with a failed answer, for a session the worker could not
// load.
export { reportLoadFailure } from '../shell/loadFailure';
