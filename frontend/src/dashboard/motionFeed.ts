// The motion feed: takes every "telemetry.motion" event and drives the fast-changing parts of the
// dashboard (lap timer, live delta, engine figures, pedals) once per display frame. The frame
// resets it when the live socket opens and disconnects it when the stream drops.

export interface MotionEngine {
  speed_kph: number | null;
  rpm: number | null;
  gear: number | null;
  rpm_alert_max: number | null;
  max_speed_kph: number | null;
  max_rpm: number | null;
}

export interface MotionSample {
  session_id: string;
  lap_number: number;
  current_lap_time_s: number;
  is_partial: boolean;
  race_state: unknown;
  throttle: number;
  brake: number;
  clutch_pct: number | null;
  progress_ratio: number | null;
  reference_progress_ratio: number | null;
  live_delta_s: number | null;
  best_lap_time_s?: number;
  best_lap_delta_s?: number;
  reference_id: string | null;
  engine?: MotionEngine;
  [member: string]: unknown;
}

export interface MotionSnapshot {
  sample: MotionSample;
  time_s: number;
  stale: boolean;
  deltaHistory: (number | null)[];
  pedals: { throttle: number; brake: number }[];
}

export const deltaSlots = 120;
export const pedalTrail = 180;
const staleMs = 500;
const catchUpMs = 100;
const interpolationGap = 0.05;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const orNull = (v: unknown) => (finite(v) ? v : null);

// The accepted form of a motion payload, or null when it is refused.
export function motion_normalise(payload: unknown): MotionSample | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.session_id !== 'string') return null;
  if (![p.lap_number, p.current_lap_time_s, p.throttle, p.brake].every(finite)) return null;
  const sample: MotionSample = {
    ...p,
    session_id: p.session_id,
    lap_number: p.lap_number as number,
    current_lap_time_s: Math.max(0, p.current_lap_time_s as number),
    is_partial: p.is_partial !== false,
    race_state: p.race_state,
    throttle: clamp(p.throttle as number, 0, 100),
    brake: clamp(p.brake as number, 0, 100),
    clutch_pct: finite(p.clutch_pct) ? clamp(p.clutch_pct, 0, 100) : null,
    progress_ratio: finite(p.progress_ratio) ? clamp(p.progress_ratio, 0, 1) : null,
    reference_progress_ratio: finite(p.reference_progress_ratio) ? clamp(p.reference_progress_ratio, 0, 1) : null,
    live_delta_s: orNull(p.live_delta_s),
    reference_id: typeof p.reference_id === 'string' ? p.reference_id : null,
  };
  delete sample.best_lap_time_s;
  delete sample.best_lap_delta_s;
  delete sample.engine;
  if (p.engine && typeof p.engine === 'object') {
    const e = p.engine as Record<string, unknown>;
    sample.engine = {
      speed_kph: orNull(e.speed_kph), rpm: orNull(e.rpm), gear: orNull(e.gear),
      rpm_alert_max: orNull(e.rpm_alert_max), max_speed_kph: orNull(e.max_speed_kph), max_rpm: orNull(e.max_rpm),
    };
  }
  if (finite(p.best_lap_time_s) && p.best_lap_time_s > 0) sample.best_lap_time_s = p.best_lap_time_s;
  const racing = sample.race_state === 'running' || sample.race_state === 'paused';
  if (!sample.is_partial && racing && finite(p.best_lap_delta_s)) sample.best_lap_delta_s = p.best_lap_delta_s;
  return sample;
}

// Delta history slots filled by one usable point at reference progress `g`; the slots strictly
// between a close previous point and this one get the straight line between the two deltas.
export function delta_history_fill(history: (number | null)[], previous: { g: number; delta: number } | null, g: number, delta: number): (number | null)[] {
  const next = history.slice();
  const slot = Math.min(deltaSlots - 1, Math.floor(g * deltaSlots));
  if (previous && previous.g < g && g - previous.g <= interpolationGap) {
    const from = Math.floor(previous.g * deltaSlots);
    for (let k = from + 1; k < slot; k++) {
      const centre = (k + 0.5) / deltaSlots;
      const share = (centre - previous.g) / (g - previous.g);
      next[k] = previous.delta + (delta - previous.delta) * share;
    }
  }
  next[slot] = delta;
  return next;
}

type Listener = () => void;

export interface MotionFeedClock {
  now(): number;
  frame(callback: () => void): unknown;
  cancel(handle: unknown): void;
}

const browserClock: MotionFeedClock = {
  now: () => performance.now(),
  frame: (cb) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(cb) : setTimeout(cb, 16)),
  cancel: (h) => (typeof cancelAnimationFrame === 'function' ? cancelAnimationFrame(h as number) : clearTimeout(h as number)),
};

export class MotionFeed {
  private snapshot: MotionSnapshot | null = null;
  private listeners = new Set<Listener>();
  private arrival = 0;
  private previousPoint: { g: number; delta: number } | null = null;
  private pending: unknown = null;
  private disconnected = false;
  // A payload arrived since the listeners were last told: they hear of it at the next frame, so a
  // burst of payloads costs one redraw.
  private unseen = false;

  constructor(private readonly clock: MotionFeedClock = browserClock) {}

  // False when the payload is refused.
  push(payload: unknown): boolean {
    const sample = motion_normalise(payload);
    if (!sample) return false;
    const old = this.snapshot;
    const newSession = !old || old.sample.session_id !== sample.session_id;
    const newLap = newSession || old!.sample.lap_number !== sample.lap_number;
    const racing = sample.race_state === 'running' || sample.race_state === 'paused';
    const usable = !sample.is_partial && racing && sample.reference_id !== null;
    if (!usable) {
      sample.live_delta_s = null;
      sample.reference_progress_ratio = null;
    }
    let history = old?.deltaHistory ?? new Array<number | null>(deltaSlots).fill(null);
    const referenceChanged = !!old && old.sample.reference_id !== sample.reference_id;
    if (newSession || (racing && (newLap || referenceChanged || !usable || sample.live_delta_s === null))) {
      history = new Array<number | null>(deltaSlots).fill(null);
      this.previousPoint = null;
    }
    if (usable && sample.live_delta_s !== null && sample.reference_progress_ratio !== null) {
      history = delta_history_fill(history, this.previousPoint, sample.reference_progress_ratio, sample.live_delta_s);
      this.previousPoint = { g: sample.reference_progress_ratio, delta: sample.live_delta_s };
    } else {
      this.previousPoint = null;
    }
    const pedals = newLap ? [] : (old?.pedals ?? []);
    const trail = [...pedals, { throttle: sample.throttle, brake: sample.brake }].slice(-pedalTrail);
    const time = newLap ? sample.current_lap_time_s : (old?.time_s ?? sample.current_lap_time_s);
    this.snapshot = { sample, time_s: sample.race_state === 'running' ? time : sample.current_lap_time_s, stale: false, deltaHistory: history, pedals: trail };
    this.arrival = this.clock.now();
    this.disconnected = false;
    this.unseen = true;
    this.request();
    return true;
  }

  disconnect(): void {
    this.disconnected = true;
    this.cancelFrame();
    if (this.snapshot && !this.snapshot.stale) {
      this.snapshot = { ...this.snapshot, stale: true };
      this.notify();
    }
  }

  reset(): void {
    this.cancelFrame();
    this.snapshot = null;
    this.previousPoint = null;
    this.disconnected = false;
    this.notify();
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    this.request();
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0) this.cancelFrame();
    };
  }

  getSnapshot = (): MotionSnapshot | null => this.snapshot;

  // One display frame: the lap timer runs on from the last payload by at most 100 ms, and the
  // snapshot goes stale half a second after the last payload.
  step(): void {
    this.pending = null;
    const snap = this.snapshot;
    if (!snap || this.disconnected) return;
    const elapsed = this.clock.now() - this.arrival;
    const stale = elapsed >= staleMs;
    const running = snap.sample.race_state === 'running';
    const time = running
      ? Math.max(snap.time_s, snap.sample.current_lap_time_s + Math.min(elapsed, catchUpMs) / 1000)
      : snap.sample.current_lap_time_s;
    if (time !== snap.time_s || stale !== snap.stale) this.snapshot = { ...snap, time_s: time, stale };
    if (this.snapshot !== snap || this.unseen) this.notify();
    if (running && !stale) this.request();
  }

  private notify() {
    this.unseen = false;
    for (const l of [...this.listeners]) l();
  }

  private request() {
    if (this.pending !== null || this.listeners.size === 0 || !this.snapshot || this.disconnected) return;
    this.pending = this.clock.frame(() => this.step());
  }

  private cancelFrame() {
    if (this.pending !== null) this.clock.cancel(this.pending);
    this.pending = null;
  }
}
