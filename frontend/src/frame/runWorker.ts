// What the selected run's worker does with the page's requests: it fetches GET /api/runs/<id> and
// reads the answer, which for a long session is tens of megabytes, away from the page. The run
// without its trace points is read and sent first; once the page has shown it and asks, each
// lap's trace points follow as a message of their own, so the page shows the session at once and
// no single step on the page has to take in the whole answer.
import { answer_fetch, type LoadFailure, type ServiceAccess } from '../shell/answerFetch';
import { AnswerScanner } from './runParts';

export type RunWorkerRequest =
  | { id: number; path: string; access: ServiceAccess; timeoutMs: number }
  // The page has shown the run without its trace points: they may come now.
  | { id: number; traces: true }
  | { id: number; cancel: true };
export type RunWorkerAnswer =
  | { id: number; failed: LoadFailure }
  | { id: number; summary: Record<string, any> | null; count: number }
  | { id: number; lap: number; points: unknown }
  | { id: number; done: true };

const answerReadMark = 'run answer read';

// The worker's message handler; `post` sends an answer to the page.
export function run_worker_handler(post: (answer: RunWorkerAnswer) => void): (request: RunWorkerRequest) => void {
  const loads = new Map<number, AbortController>();
  // The trace points of each load whose run was sent, until the page asks for them.
  const waiting = new Map<number, ((() => Uint8Array) | undefined)[]>();
  const decoder = new TextDecoder();
  const sendTraces = (id: number, traces: ((() => Uint8Array) | undefined)[]) => {
    traces.forEach((bytes, lap) => {
      if (bytes === undefined) return;
      let points: unknown = null;
      try {
        points = JSON.parse(decoder.decode(bytes()));
      } catch {
        points = null;
      }
      post({ id, lap, points });
    });
    post({ id, done: true });
  };
  return (request) => {
    if ('cancel' in request) {
      loads.get(request.id)?.abort();
      loads.delete(request.id);
      waiting.delete(request.id);
      return;
    }
    if ('traces' in request) {
      const traces = waiting.get(request.id);
      waiting.delete(request.id);
      if (traces) sendTraces(request.id, traces);
      return;
    }
    const stop = new AbortController();
    loads.set(request.id, stop);
    void (async () => {
      const answer = await answer_fetch(request.access, request.path, request.timeoutMs, stop.signal);
      if (stop.signal.aborted) return;
      if ('failed' in answer) {
        loads.delete(request.id);
        post({ id: request.id, failed: answer.failed });
        return;
      }
      // Read as the bytes come in, so that little is left to do once the last one is there. Once
      // the answer's stated length is in, it is complete: the stream reports its own end a good
      // while later (a third of a second for a long session). Should those bytes not make a whole
      // answer after all, the reading goes on to the stream's end.
      const scanner = new AnswerScanner();
      const length = Number(answer.response.headers.get('content-length'));
      let received = 0;
      let parts: ReturnType<AnswerScanner['finish']> = null;
      try {
        const reader = answer.response.body?.getReader();
        for (;;) {
          const next = await reader?.read();
          if (!next || next.done) break;
          scanner.push(next.value);
          received += next.value.length;
          if (length > 0 && received === length && (parts = scanner.finish())) break;
        }
      } catch {
        if (stop.signal.aborted) return;
        loads.delete(request.id);
        post({ id: request.id, failed: { path: request.path, status: null, detail: null, timedOut: answer.timeout.aborted } });
        return;
      }
      loads.delete(request.id);
      // The moment the last byte was read, on the browser's timeline: what follows is the page's
      // own work, what came before it the service's answer and its way here. One mark at a time.
      performance.clearMarks(answerReadMark);
      performance.mark(answerReadMark);
      parts ??= scanner.finish();
      post({ id: request.id, summary: parts?.summary ?? null, count: parts?.traces.length ?? 0 });
      // Sent at once, the trace points would queue ahead of the page's drawing of the run.
      if (parts) waiting.set(request.id, parts.traces);
      else post({ id: request.id, done: true });
    })();
  };
}
