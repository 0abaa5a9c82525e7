// The periodic exchange of the pilot progress with the community service: its timing rules and
// the loop that runs while an account is signed in. The loop's clock and request are passed in,
// so its timing can be followed without waiting.
import { answer_read, service_fetch } from '../shell/connection';
import { answers } from '../shell/shapes';

export type SyncState = 'offline' | 'syncing' | 'synced' | 'sync_error';

export const syncFirstDelayS = 1;
export const syncMoreDelayS = 30;
export const syncIdleDelayS = 120;
const retryAfterCapS = 3600;
const backoffCapS = 900;

// The delay a `Retry-After` header asks for, in seconds (capped at an hour): a number of seconds
// (digits with optional decimals) or an HTTP date. Anything else asks for nothing.
export function retry_after_delay_s(header: string | null | undefined, nowMs: number): number | null {
  if (typeof header !== 'string') return null;
  const text = header.trim();
  if (!text) return null;
  let seconds: number;
  if (/^\d+(\.\d+)?$/.test(text)) {
    seconds = Number(text);
  } else {
    // HTTP dates carry a weekday and a zone; a bare number or a partial date is not one.
    if (!/^[A-Za-z]{3},?\s/.test(text) || !/\b(GMT|UTC)\b|[+-]\d{4}$/.test(text)) return null;
    const at = Date.parse(text);
    if (!Number.isFinite(at)) return null;
    seconds = Math.max(0, (at - nowMs) / 1000);
  }
  if (!Number.isFinite(seconds)) return null;
  return Math.min(retryAfterCapS, seconds);
}

// The wait after the `count`-th failure in a row: doubling from 60 s (300 s when the service
// limits the rate), at most 900 s, unless the service asks for longer.
export function sync_failure_delay_s(count: number, status: number | null, retryAfterS: number | null): number {
  const base = status === 429 ? 300 : 60;
  const exponent = Math.min(10, Math.max(0, count - 1));
  const backoff = Math.min(backoffCapS, base * 2 ** exponent);
  return retryAfterS !== null && retryAfterS > backoff ? retryAfterS : backoff;
}

export interface SyncAnswer {
  ok: boolean;
  status: number | null;
  retryAfter: string | null;
  body: any;
}

export interface SyncDeps {
  request(signal: AbortSignal): Promise<SyncAnswer>;
  onLedger(ledger: Record<string, unknown>): void;
  onState(state: SyncState): void;
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

// One run of the loop per signed-in account: `stop` aborts the request under way and cancels the
// timer, and whatever answer still arrives afterwards is dropped.
export class ProgressSync {
  private failures = 0;
  private timer: unknown = null;
  private controller: AbortController | null = null;
  private stopped = false;

  constructor(private readonly deps: SyncDeps) {}

  start(): void {
    this.deps.onState('syncing');
    this.schedule(syncFirstDelayS);
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    this.controller?.abort();
    this.controller = null;
  }

  private schedule(seconds: number): void {
    if (this.stopped) return;
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      void this.run();
    }, seconds * 1000);
  }

  private async run(): Promise<void> {
    if (this.stopped) return;
    const controller = new AbortController();
    this.controller = controller;
    this.deps.onState('syncing');
    let answer: SyncAnswer;
    try {
      answer = await this.deps.request(controller.signal);
    } catch {
      answer = { ok: false, status: null, retryAfter: null, body: null };
    }
    if (this.stopped || controller.signal.aborted) return;
    this.controller = null;
    const ledger = answer.body?.ledger;
    if (answer.ok && ledger && typeof ledger === 'object' && !Array.isArray(ledger)) {
      this.failures = 0;
      this.deps.onLedger(ledger);
      const more = answer.body?.pending_more === true;
      this.deps.onState(more ? 'syncing' : 'synced');
      this.schedule(more ? syncMoreDelayS : syncIdleDelayS);
      return;
    }
    this.failures += 1;
    this.deps.onState('sync_error');
    const retry = retry_after_delay_s(answer.retryAfter, this.deps.now());
    this.schedule(sync_failure_delay_s(this.failures, answer.status, retry));
  }
}

// The progress request of the service: POST /api/community/progress, 30 s.
export async function progress_sync_request(signal: AbortSignal): Promise<SyncAnswer> {
  const response = await service_fetch('/api/community/progress', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: '{}',
    signal,
    timeoutMs: 30_000,
  });
  let body: any = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.ok) answer_read(answers.progressSync, body, 'POST /api/community/progress');
  return { ok: response.ok, status: response.status, retryAfter: response.headers.get('Retry-After'), body };
}
