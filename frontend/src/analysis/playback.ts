// Playback of laps A and B on the analysis page: the clock in seconds of lap time, how it moves
// on each animation step (stopping at the end, or wrapping inside a looped turn), where each
// lap's playhead stands in distance or time sync, and the layout of the markers on the
// transport's timeline and of the labels on the charts' turn ruler. Pure functions.
import { pointAtProgress, pointAtTime, type LapTrace, type TracePoint, type Turn } from './lapModel';

export type SyncMode = 'distance' | 'time';
export type PlaybackRate = 1 | 2 | 4;
export const playbackRates: PlaybackRate[] = [1, 2, 4];
// The animation loop moves the clock only after this many milliseconds.
export const playbackStepMs = 32;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// The clock's upper bound: the longer lap in time sync, lap A's duration in distance sync.
export function playback_limit(a: LapTrace, b: LapTrace | null, sync: SyncMode): number {
  return sync === 'time' && b ? Math.max(a.duration, b.duration) : a.duration;
}

// A sync change keeps the clock, within the new bound.
export function sync_clamp(clock: number, a: LapTrace, b: LapTrace | null, sync: SyncMode): number {
  return clamp(Number.isFinite(clock) ? clock : 0, 0, playback_limit(a, b, sync));
}

export interface TimeWindow { start: number; end: number }

// A turn's window in seconds of lap A.
export function turn_time_window(a: LapTrace, turn: { start: number; end: number }): TimeWindow {
  return { start: pointAtProgress(a, turn.start).time, end: pointAtProgress(a, turn.end).time };
}

// One animation step: elapsed milliseconds × rate. Inside a looped turn the clock wraps within
// its window (and starts at its start when outside it); otherwise it stops at the end.
export function playback_advance(clock: number, elapsedMs: number, rate: number, limit: number, loop: TimeWindow | null): { clock: number; playing: boolean } {
  const step = Math.max(0, elapsedMs) / 1000 * rate;
  if (loop && loop.end > loop.start) {
    const from = clock < loop.start || clock > loop.end ? loop.start : clock;
    const span = loop.end - loop.start;
    const next = from + step;
    return { clock: next <= loop.end ? next : loop.start + ((next - loop.start) % span), playing: true };
  }
  const next = clock + step;
  return next >= limit ? { clock: limit, playing: false } : { clock: next, playing: true };
}

// Pressing play at the end of the lap starts again from 0.
export function playback_start(clock: number, limit: number): number {
  return clock >= limit ? 0 : clock;
}

export interface Playheads {
  a: TracePoint;
  b: TracePoint | null;
  // Share of lap A's distance under A's playhead.
  share: number;
  finishedA: boolean;
  finishedB: boolean;
}

// A follows the clock; B stands at the same share of its distance, or at the same time.
export function playheads(a: LapTrace, b: LapTrace | null, clock: number, sync: SyncMode): Playheads {
  const pa = pointAtTime(a, clock);
  const share = a.length > 0 ? clamp(pa.distance / a.length, 0, 1) : 0;
  const pb = b ? (sync === 'time' ? pointAtTime(b, clock) : pointAtProgress(b, share)) : null;
  return {
    a: pa, b: pb, share,
    finishedA: clock >= a.duration,
    finishedB: !!b && (sync === 'time' ? clock >= b.duration : share >= 1),
  };
}

// The clock at a share of the axis: of A's distance, or of the clock's bound in time sync.
export function clock_at_share(a: LapTrace, b: LapTrace | null, share: number, sync: SyncMode): number {
  const s = clamp(Number.isFinite(share) ? share : 0, 0, 1);
  return sync === 'time' ? s * playback_limit(a, b, sync) : pointAtProgress(a, s).time;
}

// Where the clock stands on the timeline (0..1).
export function share_of_clock(a: LapTrace, b: LapTrace | null, clock: number, sync: SyncMode): number {
  if (sync === 'time') return clamp(clock / Math.max(1e-9, playback_limit(a, b, sync)), 0, 1);
  return playheads(a, null, clock, sync).share;
}

// Turn markers on the timeline, in time sync placed at their time share.
export function turn_marker_shares(a: LapTrace, b: LapTrace | null, turns: Turn[], sync: SyncMode): number[] {
  return turns.map((t) => (sync === 'time' ? pointAtProgress(a, t.progress).time / Math.max(1e-9, playback_limit(a, b, sync)) : t.progress));
}

export interface Placed { x: number; lane: number }

// Timeline markers: x = clamp(7 + share × (width − 14), 14, width − 14); each takes the first lane
// whose last marker ends at least 2 px before its left edge.
export function timeline_lanes(shares: number[], width: number, markerWidth: number): Placed[] {
  const ends: number[] = [];
  return shares.map((share) => {
    const x = clamp(7 + share * (width - 14), 14, width - 14);
    const left = x - markerWidth / 2;
    let lane = ends.findIndex((end) => end <= left - 2);
    if (lane < 0) { lane = ends.length; ends.push(0); }
    ends[lane] = x + markerWidth / 2;
    return { x, lane };
  });
}

export const rulerLabelWidth = 38;
export const rulerRowHeight = 29;

export interface RulerLabel { index: number; left: number; row: number }

// Turn labels above the charts: those inside the visible window, 38 px wide, centred on their
// position and kept inside the ruler; each takes the first row where it starts at least 5 px
// after that row's previous label.
export function ruler_layout(shares: number[], window: { start: number; end: number }, width: number): RulerLabel[] {
  const span = Math.max(1e-9, window.end - window.start);
  const inside = shares.map((share, index) => ({ share, index }))
    .filter((p) => p.share >= window.start && p.share <= window.end)
    .sort((x, y) => x.share - y.share);
  const rowEnds: number[] = [];
  return inside.map(({ share, index }) => {
    const centre = ((share - window.start) / span) * width;
    const left = clamp(centre - rulerLabelWidth / 2, 0, Math.max(0, width - rulerLabelWidth));
    let row = rowEnds.findIndex((end) => left >= end + 5);
    if (row < 0) { row = rowEnds.length; rowEnds.push(0); }
    rowEnds[row] = left + rulerLabelWidth;
    return { index, left, row };
  });
}

// m:ss.mmm, "0:00.000" at zero.
export function clock_text(seconds: number): string {
  const ms = Math.max(0, Math.round((Number.isFinite(seconds) ? seconds : 0) * 1000));
  const m = Math.floor(ms / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  return `${m}:${String(s).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
}
