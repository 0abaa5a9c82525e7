// What the selected run's worker does with the page's requests: it fetches GET /api/runs/<id> and
// reads the answer, which for a long session is tens of megabytes, away from the page. The run
// without its trace points is read and sent first, then each lap's trace points as a message of
// its own, so the page shows the session at once and no single step on the page has to take in
// the whole answer.
import { answer_text_fetch, type LoadFailure, type ServiceAccess } from '../shell/answerFetch';
import { answer_parts } from './runParts';

export type RunWorkerRequest = { id: number; path: string; access: ServiceAccess; timeoutMs: number } | { id: number; cancel: true };
export type RunWorkerAnswer =
  | { id: number; failed: LoadFailure }
  | { id: number; summary: Record<string, any> | null; count: number }
  | { id: number; lap: number; points: unknown }
  | { id: number; done: true };

// The worker's message handler; `post` sends an answer to the page.
export function run_worker_handler(post: (answer: RunWorkerAnswer) => void): (request: RunWorkerRequest) => void {
  const loads = new Map<number, AbortController>();
  return (request) => {
    if ('cancel' in request) {
      loads.get(request.id)?.abort();
      loads.delete(request.id);
      return;
    }
    const stop = new AbortController();
    loads.set(request.id, stop);
    void (async () => {
      const answer = await answer_text_fetch(request.access, request.path, request.timeoutMs, stop.signal);
      if (stop.signal.aborted) return;
      loads.delete(request.id);
      if ('failed' in answer) {
        post({ id: request.id, failed: answer.failed });
        return;
      }
      const parts = answer_parts(answer.text ?? '');
      post({ id: request.id, summary: parts?.summary ?? null, count: parts?.traces.length ?? 0 });
      parts?.traces.forEach((text, lap) => {
        if (text === undefined) return;
        let points: unknown = null;
        try {
          points = JSON.parse(text);
        } catch {
          points = null;
        }
        post({ id: request.id, lap, points });
      });
      post({ id: request.id, done: true });
    })();
  };
}
