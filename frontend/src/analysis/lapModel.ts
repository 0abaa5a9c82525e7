// The lap model: distance- and time-indexed laps built from recorded trace points, turns found
// from the recorded path, per-turn metrics, and the alignment of two laps. Pure functions; each
// answers null (or an empty list) when its input is too short, inconsistent or out of bounds.

export type RawPoint = Record<string, any>;

export interface LapTrace {
  samples: RawPoint[];
  distance: number[];
  time: number[];
  length: number;
  duration: number;
  estimatedTime: boolean;
  breaks: number[];
  closed: boolean;
}

export interface TracePoint {
  trace_break: boolean;
  pit_active: boolean;
  segment: number;
  x: number;
  z: number;
  speed: number;
  throttle: number;
  brake: number;
  time: number;
  distance: number;
  gear: number | null;
  [channel: string]: unknown;
}

export interface TurnEvent {
  x: number;
  z: number;
  distance: number;
  speed: number;
}

export interface TurnMetrics {
  brakeDistance: number | null;
  brakeSpeed: number | null;
  brakeMax: number;
  entrySpeed: number;
  minSpeed: number;
  exitSpeed: number;
  apexDistance: number;
  throttleDistance: number | null;
  fullThrottleDistance: number | null;
  time: number;
  minGear: number | null;
  lateralMax: number | null;
  coastTime: number;
  radiusMin: number | null;
  tcsTime: number | null;
  lockTime: number | null;
  spinTime: number | null;
  brakeStart: TurnEvent | null;
  brakeRelease: TurnEvent | null;
  throttleOpen: TurnEvent | null;
  fullThrottle: TurnEvent | null;
}

export interface Turn {
  label: string;
  progress: number;
  start: number;
  end: number;
  point: { x: number; z: number };
  world: RawPoint;
  strength: number;
  index: number;
}

const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// Math.hypot of two numbers, bit for bit: the engines (V8 and JavaScriptCore alike) scale both
// by the larger magnitude and take the square root of the sum of the squares, one of which is
// then exactly 1. Written out it is inlined, where the built-in is a call of its own on every
// point of every lap compared.
function hypot(a: number, b: number): number {
  if (a === Infinity || a === -Infinity || b === Infinity || b === -Infinity) return Infinity;
  if (a !== a || b !== b) return NaN;
  const x = Math.abs(a);
  const y = Math.abs(b);
  const max = x > y ? x : y;
  if (max === 0) return 0;
  const p = x / max;
  const q = y / max;
  return Math.sqrt(p * p + q * q) * max;
}

export function buildLapTrace(points: RawPoint[] | null | undefined, lapTime: unknown): LapTrace | null {
  if (!Array.isArray(points) || !fin(lapTime) || lapTime <= 0) return null;
  // Plain loops: a long archive builds hundreds of thousands of points here before the first
  // result is shown.
  const samples: RawPoint[] = [];
  for (let i = 0; i < points.length; i++) {
    const p = points[i];
    if (p && fin(p.x) && fin(p.z) && fin(p.speed) && fin(p.throttle) && fin(p.brake)) samples.push(p);
  }
  const n = samples.length;
  if (n < 16) return null;
  // One pass for the distances and, while the recorded times hold (finite, never decreasing,
  // ending later than they start), the lap's times scaled to the lap time.
  const t0 = samples[0].time_s;
  const tn = samples[n - 1].time_s;
  let recorded = fin(t0) && fin(tn) && tn > t0;
  const scaleRecorded = recorded ? lapTime / Math.max(0.001, tn - t0) : 0;
  const distance = [0];
  const breaks: number[] = [];
  let time: number[] = [(t0 - t0) * scaleRecorded];
  for (let i = 1; i < n; i++) {
    const a = samples[i - 1];
    const b = samples[i];
    let step = hypot(b.x - a.x, b.z - a.z);
    if (b.trace_break === true) {
      step = 0;
      breaks.push(i);
    }
    distance.push(distance[i - 1] + step);
    if (recorded) {
      const t = b.time_s;
      recorded = fin(t) && t >= a.time_s;
      time.push((t - t0) * scaleRecorded);
    }
  }
  const length = distance[n - 1];
  if (length < 1) return null;
  let estimatedTime = false;
  if (!recorded) {
    // The time from the distances and speeds instead.
    const clock = [0];
    for (let i = 1; i < n; i++) {
      const a = samples[i - 1];
      const b = samples[i];
      const step = b.trace_break === true ? 0 : hypot(b.x - a.x, b.z - a.z);
      clock.push(clock[i - 1] + step / Math.max(1, (a.speed + b.speed) / 7.2));
    }
    const scale = lapTime / Math.max(0.001, clock[n - 1]);
    time = clock.map((t) => t * scale);
    estimatedTime = true;
  }
  const first = samples[0];
  const last = samples[n - 1];
  const closed = breaks.length === 0 && hypot(first.x - last.x, first.z - last.z) < 0.02 * length;
  return { samples, distance, time, length, duration: lapTime, estimatedTime, breaks, closed };
}

function segmentAt(trace: LapTrace, index: number): number {
  let n = 0;
  for (const b of trace.breaks) if (b <= index) n++;
  return n;
}

function channelValue(lo: unknown, hi: unknown, ratio: number): number | null {
  if (ratio === 0) return fin(lo) ? lo : null;
  if (ratio === 1) return fin(hi) ? hi : null;
  if (fin(lo) && fin(hi)) return lo + (hi - lo) * ratio;
  return null;
}

function interpolate(trace: LapTrace, lo: number, hi: number, ratio: number, brokenFlag = false): TracePoint {
  const a = trace.samples[lo];
  const b = trace.samples[hi];
  const lin = (u: number, v: number) => u + (v - u) * ratio;
  const from = ratio === 1 ? b : a;
  const index = ratio === 1 ? hi : lo;
  const point: TracePoint = {
    trace_break: brokenFlag,
    pit_active: from.pit_active === true,
    segment: segmentAt(trace, index),
    x: lin(a.x, b.x),
    z: lin(a.z, b.z),
    speed: lin(a.speed, b.speed),
    throttle: lin(a.throttle, b.throttle),
    brake: lin(a.brake, b.brake),
    time: lin(trace.time[lo], trace.time[hi]),
    distance: lin(trace.distance[lo], trace.distance[hi]),
    gear: fin(from.gear) ? from.gear : null,
    // The channels and flags written out rather than added in a loop: the point keeps one shape.
    lateral_g: channelValue(a.lateral_g, b.lateral_g, ratio),
    slip: channelValue(a.slip, b.slip, ratio),
    rpm: channelValue(a.rpm, b.rpm, ratio),
    steering: channelValue(a.steering, b.steering, ratio),
    longitudinal_g: channelValue(a.longitudinal_g, b.longitudinal_g, ratio),
    vertical_g: channelValue(a.vertical_g, b.vertical_g, ratio),
    tyre_temp_fl: channelValue(a.tyre_temp_fl, b.tyre_temp_fl, ratio),
    tyre_temp_fr: channelValue(a.tyre_temp_fr, b.tyre_temp_fr, ratio),
    tyre_temp_rl: channelValue(a.tyre_temp_rl, b.tyre_temp_rl, ratio),
    tyre_temp_rr: channelValue(a.tyre_temp_rr, b.tyre_temp_rr, ratio),
    tcs_active: from.tcs_active ?? null,
    wheel_lock_estimated: from.wheel_lock_estimated ?? null,
    wheel_spin_estimated: from.wheel_spin_estimated ?? null,
  };
  return point;
}

function bracket(values: number[], target: number): number {
  // The first index whose value is at or above the target (values never decrease).
  let lo = 0;
  let hi = values.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (values[mid] < target) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function pointAtProgress(trace: LapTrace, share: number): TracePoint {
  const s = clamp(fin(share) ? share : 0, 0, 1);
  const last = trace.samples.length - 1;
  if (s <= 0) return interpolate(trace, 0, 0, 0);
  if (s >= 1) return interpolate(trace, last, last, 1);
  const d = s * trace.length;
  const hi = Math.max(1, bracket(trace.distance, d));
  const lo = hi - 1;
  let ratio = (d - trace.distance[lo]) / Math.max(0.00001, trace.distance[hi] - trace.distance[lo]);
  ratio = clamp(ratio, 0, 1);
  let broken = false;
  if (trace.samples[hi].trace_break === true && ratio > 0 && ratio < 1) {
    ratio = 0;
    broken = true;
  }
  return interpolate(trace, lo, hi, ratio, broken);
}

export function pointAtTime(trace: LapTrace, seconds: number): TracePoint {
  const t = clamp(fin(seconds) ? seconds : 0, 0, trace.duration);
  const last = trace.samples.length - 1;
  const hi = Math.max(1, bracket(trace.time, t));
  const lo = hi - 1;
  const span = trace.time[hi] - trace.time[lo];
  const ratio = hi === last && t >= trace.time[last] ? 1 : clamp(span > 0 ? (t - trace.time[lo]) / span : 1, 0, 1);
  const point = interpolate(trace, lo, hi, ratio);
  point.time = t;
  return point;
}

export function progressAtTime(trace: LapTrace, seconds: number): number {
  const i = trace.time.findIndex((t) => t >= seconds);
  if (i === 0) return 0;
  if (i < 0) return 1;
  const span = trace.time[i] - trace.time[i - 1];
  const ratio = span > 0 ? (seconds - trace.time[i - 1]) / span : 1;
  return (trace.distance[i - 1] + (trace.distance[i] - trace.distance[i - 1]) * ratio) / trace.length;
}

export function nearestTurn(turns: Turn[], share: number): Turn | null {
  if (!fin(share)) return null;
  let best: Turn | null = null;
  let bestD = Infinity;
  for (const turn of turns) {
    const d0 = Math.abs(clamp(turn.progress, 0, 1) - share);
    const d = Math.min(d0, 1 - d0);
    if (d < bestD) {
      bestD = d;
      best = turn;
    }
  }
  return best;
}

function nearestSample(trace: LapTrace, position: { x: number; z: number }): number {
  let best = 0;
  let bestD = Infinity;
  trace.samples.forEach((s, i) => {
    const d = (s.x - position.x) ** 2 + (s.z - position.z) ** 2;
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  });
  return best;
}

export function windowAround(trace: LapTrace, position: { x: number; z: number }): { start: number; end: number } {
  const centre = trace.distance[nearestSample(trace, position)] / trace.length;
  return { start: clamp(centre - 0.065, 0, 1), end: clamp(centre + 0.065, 0, 1) };
}

// What the turn metrics read of a point inside a turn window.
type WindowPoint = Pick<TracePoint, 'x' | 'z' | 'speed' | 'throttle' | 'brake' | 'time' | 'distance' | 'gear'> & {
  [channel: string]: unknown;
};

// The sample itself as a window point: what interpolate(trace, i, i, 0) answers for the members
// the turn metrics read, written out as one small literal, since a window of a long lap holds
// hundreds of them.
function exactPoint(trace: LapTrace, i: number): WindowPoint {
  const a = trace.samples[i];
  return {
    x: a.x, z: a.z, speed: a.speed, throttle: a.throttle, brake: a.brake, time: trace.time[i], distance: trace.distance[i],
    gear: fin(a.gear) ? a.gear : null, lateral_g: fin(a.lateral_g) ? a.lateral_g : null,
    tcs_active: a.tcs_active ?? null, wheel_lock_estimated: a.wheel_lock_estimated ?? null,
    wheel_spin_estimated: a.wheel_spin_estimated ?? null,
  };
}

// The last index whose value is at or below the target (values never decrease), -1 for none.
function lastAtOrBelow(values: number[], target: number): number {
  let lo = -1;
  let hi = values.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (values[mid] <= target) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

function windowPoints(trace: LapTrace, start: number, end: number): WindowPoint[] {
  const a = pointAtProgress(trace, start);
  const b = pointAtProgress(trace, end);
  // Distance and time never decrease along a trace, so the samples inside both bounds form one
  // run of indices.
  const n = trace.samples.length;
  const from = Math.max(trace.distance[n - 1] < a.distance ? n : bracket(trace.distance, a.distance),
    trace.time[n - 1] < a.time ? n : bracket(trace.time, a.time));
  const to = Math.min(lastAtOrBelow(trace.distance, b.distance), lastAtOrBelow(trace.time, b.time));
  const points: WindowPoint[] = [a];
  for (let i = from; i <= to; i++) points.push(exactPoint(trace, i));
  points.push(b);
  return points;
}

// The event at ratio r of the way from point p to point c.
function eventBetween(p: WindowPoint, c: WindowPoint, r: number): TurnEvent {
  return {
    x: p.x + (c.x - p.x) * r,
    z: p.z + (c.z - p.z) * r,
    distance: p.distance + (c.distance - p.distance) * r,
    speed: p.speed + (c.speed - p.speed) * r,
  };
}

function crossing(points: WindowPoint[], key: 'brake' | 'throttle', level: number, rising: boolean,
  from: number, to: number, gapLimit: number): TurnEvent | null {
  for (let i = Math.max(1, from); i <= to && i < points.length; i++) {
    const p = points[i - 1];
    const c = points[i];
    const pv = p[key];
    const cv = c[key];
    const hit = rising ? pv < level && cv >= level : pv >= level && cv < level;
    if (!hit) continue;
    if (hypot(c.x - p.x, c.z - p.z) > gapLimit) continue;
    const r = cv === pv ? 0 : (level - pv) / (cv - pv);
    return eventBetween(p, c, r);
  }
  return null;
}

const brakeLevel = 10;

// Where the driver brakes for the apex: the start (brake rising through 10 %) of the braking zone
// (brake at or above the level) that holds the approach's hardest braking, the last such zone
// before the apex when two reach it. A later, lighter application inside the turn is trail
// braking within that zone's approach, and a light brush earlier in the window is no zone of the
// turn; dating the braking from either puts the braking point far from where the driver braked.
// The zone is walked back from its hardest point, past the window's start into the lap when the
// brake was already on there. Pairs further apart than the gap limit, and a break in the path,
// leave the zone without a start.
function brakeZoneStart(trace: LapTrace, pts: WindowPoint[], apex: number, gap: number): TurnEvent | null {
  let top = 0;
  let hardest = -1;
  for (let i = 0; i <= apex; i++) {
    if (pts[i].brake >= top) {
      top = pts[i].brake;
      hardest = i;
    }
  }
  if (top < brakeLevel) return null;
  let j = hardest;
  while (j >= 0 && pts[j].brake >= brakeLevel) j--;
  return j >= 0 ? riseBetween(pts[j], pts[j + 1], gap) : zoneStartBefore(trace, pts[0], gap);
}

function riseBetween(p: WindowPoint, c: WindowPoint, gap: number): TurnEvent | null {
  if (hypot(c.x - p.x, c.z - p.z) > gap) return null;
  const r = c.brake === p.brake ? 0 : (brakeLevel - p.brake) / (c.brake - p.brake);
  return eventBetween(p, c, r);
}

// The zone's start on the lap's samples before a window that opens with the brake on.
function zoneStartBefore(trace: LapTrace, first: WindowPoint, gap: number): TurnEvent | null {
  let k = lastAtOrBelow(trace.distance, first.distance);
  if (k >= 0 && trace.distance[k] === first.distance) k--;
  let later = first;
  for (; k >= 0; k--) {
    if (trace.samples[k + 1]?.trace_break === true) return null;
    const p = exactPoint(trace, k);
    if (p.brake < brakeLevel) return riseBetween(p, later, gap);
    if (hypot(later.x - p.x, later.z - p.z) > gap) return null;
    later = p;
  }
  return null;
}

// Below this the brake counts as released (the level at which a brake release is read).
const releaseLevel = 5;

// Where the throttle opens through `level`: the first pair from `from` on where the throttle
// comes to be at or above the level with the brake released, interpolated to where both hold.
// Drivers blip the throttle on each downshift while still braking: a blip under the brake is no
// opening, nor is one in a short release that ends with the throttle back under the level and the
// brake applied again before the apex. After the apex a later lift (for the next turn's braking)
// leaves the opening where it was. Pairs further apart than the gap limit are skipped.
function throttleOpening(pts: WindowPoint[], level: number, from: number, apex: number, gap: number): TurnEvent | null {
  const open = (p: WindowPoint) => p.throttle >= level && p.brake < releaseLevel;
  for (let i = Math.max(1, from); i < pts.length; i++) {
    const p = pts[i - 1];
    const c = pts[i];
    if (open(p) || !open(c)) continue;
    if (hypot(c.x - p.x, c.z - p.z) > gap) continue;
    if (blipAt(pts, i, level, apex)) continue;
    const rThrottle = p.throttle < level ? (level - p.throttle) / (c.throttle - p.throttle) : 0;
    const rBrake = p.brake >= releaseLevel ? (releaseLevel - p.brake) / (c.brake - p.brake) : 0;
    const r = Math.max(rThrottle, rBrake);
    return eventBetween(p, c, r);
  }
  return null;
}

// Whether the throttle, open from point i, falls back under the level before the brake is
// applied again at or before the apex.
function blipAt(pts: WindowPoint[], i: number, level: number, apex: number): boolean {
  let fell = false;
  for (let k = i + 1; k <= apex; k++) {
    if (pts[k].throttle < level) fell = true;
    if (pts[k].brake >= releaseLevel) return fell;
  }
  return false;
}

function radiusMin(trace: LapTrace, start: number, end: number): number | null {
  let best: number | null = null;
  const n = trace.samples.length;
  // The shares never decrease: the window's samples are one run of indices from the first share
  // at or above the start.
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (trace.distance[mid] / trace.length < start) lo = mid + 1;
    else hi = mid;
  }
  for (let i = lo; i < n; i++) {
    const share = trace.distance[i] / trace.length;
    if (share > end) break;
    if (share < start) continue;
    const d = trace.distance[i];
    if (d < 5 || trace.length - d < 5) continue;
    let back = i;
    while (back > 0 && d - trace.distance[back] < 5) back--;
    let ahead = i;
    while (ahead < n - 1 && trace.distance[ahead] - d < 5) ahead++;
    const p0 = trace.samples[back];
    const p1 = trace.samples[i];
    const p2 = trace.samples[ahead];
    const ax = p1.x - p0.x, az = p1.z - p0.z;
    const bx = p2.x - p1.x, bz = p2.z - p1.z;
    const cx = p2.x - p0.x, cz = p2.z - p0.z;
    const cross = Math.abs(ax * bz - az * bx);
    if (cross < 0.001) continue;
    const r = (hypot(ax, az) * hypot(bx, bz) * hypot(cx, cz)) / (2 * cross);
    if (best === null || r < best) best = r;
  }
  return best;
}

function coastShare(p: WindowPoint, c: WindowPoint): number {
  // Below 3 %, per pedal and end; written without helpers, as it runs for every pair of points.
  const pt = p.throttle < 3;
  const pb = p.brake < 3;
  const ct = c.throttle < 3;
  const cb = c.brake < 3;
  const pc = pt && pb;
  const cc = ct && cb;
  if (pc && cc) return 1;
  if (!pc && !cc) {
    // Either pedal at or above 3 % at both ends contributes nothing.
    if ((!pt && !ct) || (!pb && !cb)) return 0;
  }
  // The share of the pair where both pedals are below 3 %, with the crossings interpolated.
  let t0 = 0, t1 = 1, b0 = 0, b1 = 1;
  if (!pt && !ct) {
    t0 = 1;
    t1 = 0;
  } else if (pt !== ct) {
    const r = (3 - p.throttle) / (c.throttle - p.throttle);
    if (pt) t1 = r;
    else t0 = r;
  }
  if (!pb && !cb) {
    b0 = 1;
    b1 = 0;
  } else if (pb !== cb) {
    const r = (3 - p.brake) / (c.brake - p.brake);
    if (pb) b1 = r;
    else b0 = r;
  }
  return Math.max(0, Math.min(t1, b1) - Math.max(t0, b0));
}

function flagTime(points: WindowPoint[], key: string): number | null {
  let sum = 0;
  for (let i = 1; i < points.length; i++) {
    const dt = points[i].time - points[i - 1].time;
    if (dt <= 0) continue;
    const v = points[i - 1][key];
    if (v === null || v === undefined) return null;
    if (v === true) sum += dt;
  }
  return sum;
}

export function turnMetrics(trace: LapTrace, start: number, end: number): TurnMetrics | null {
  if (!fin(start) || !fin(end) || end <= start) return null;
  const pts = windowPoints(trace, start, end);
  let apex = 0;
  for (let i = 0; i < pts.length; i++) if (pts[i].speed < pts[apex].speed) apex = i;
  let peak = 0;
  for (let i = 0; i <= apex; i++) if (pts[i].brake > pts[peak].brake) peak = i;
  const gap = Math.max(20, 0.005 * trace.length);
  const last = pts.length - 1;
  const brakeStart = brakeZoneStart(trace, pts, apex, gap);
  const brakeRelease = crossing(pts, 'brake', releaseLevel, false, peak + 1, last, gap);
  const throttleOpen = throttleOpening(pts, 20, peak + 1, apex, gap);
  const fullThrottle = throttleOpening(pts, 95, peak + 1, apex, gap);
  let coast = 0;
  for (let i = 1; i < pts.length; i++) coast += coastShare(pts[i - 1], pts[i]) * (pts[i].time - pts[i - 1].time);
  let brakeMax = -Infinity;
  let minGear: number | null = null;
  let lateralMax: number | null = null;
  for (const p of pts) {
    brakeMax = Math.max(brakeMax, p.brake);
    const g = p.gear;
    if (fin(g) && Number.isInteger(g) && g > 0) minGear = minGear === null ? g : Math.min(minGear, g);
    const l = p.lateral_g;
    if (fin(l)) lateralMax = lateralMax === null ? Math.abs(l) : Math.max(lateralMax, Math.abs(l));
  }
  return {
    brakeDistance: brakeStart ? pts[apex].distance - brakeStart.distance : null,
    brakeSpeed: brakeStart ? brakeStart.speed : null,
    brakeMax,
    entrySpeed: pts[0].speed,
    minSpeed: pts[apex].speed,
    exitSpeed: pts[last].speed,
    apexDistance: pts[apex].distance,
    throttleDistance: throttleOpen?.distance ?? null,
    fullThrottleDistance: fullThrottle?.distance ?? null,
    time: pts[last].time - pts[0].time,
    minGear,
    lateralMax,
    coastTime: coast,
    radiusMin: radiusMin(trace, start, end),
    tcsTime: flagTime(pts, 'tcs_active'),
    lockTime: flagTime(pts, 'wheel_lock_estimated'),
    spinTime: flagTime(pts, 'wheel_spin_estimated'),
    brakeStart, brakeRelease, throttleOpen, fullThrottle,
  };
}

// The samples of a trace that break it or lie in the pit lane, found once per trace: every
// comparison of a lap asks whether its windows hold one, and most laps have none.
const flaggedSamples = new WeakMap<LapTrace, number[]>();
function flagged(trace: LapTrace): number[] {
  let found = flaggedSamples.get(trace);
  if (!found) {
    found = [];
    for (let i = 0; i < trace.samples.length; i++) {
      const s = trace.samples[i];
      if (s.trace_break === true || s.pit_active === true) found.push(i);
    }
    flaggedSamples.set(trace, found);
  }
  return found;
}

export function windowIsClean(trace: LapTrace, start: number, end: number): boolean {
  for (const i of flagged(trace)) {
    const share = trace.distance[i] / trace.length;
    if (share >= start && share <= end) return false;
  }
  return true;
}

export function projectOntoLap(trace: LapTrace, position: { x: number; z: number }, from: number, to: number): number | null {
  let best: number | null = null;
  let bestD = Infinity;
  const lo = from * trace.length;
  const hi = to * trace.length;
  // Distances never decrease: segments ending before `lo` come first, those starting after `hi`
  // last.
  for (let i = Math.max(1, bracket(trace.distance, lo)); i < trace.samples.length; i++) {
    const d0 = trace.distance[i - 1];
    if (d0 > hi) break;
    if (trace.samples[i].trace_break === true) continue;
    const d1 = trace.distance[i];
    if (d1 < lo) continue;
    const a = trace.samples[i - 1];
    const b = trace.samples[i];
    const dx = b.x - a.x, dz = b.z - a.z;
    const len2 = dx * dx + dz * dz;
    let u = len2 > 0 ? ((position.x - a.x) * dx + (position.z - a.z) * dz) / len2 : 0;
    const span = d1 - d0;
    const uMin = span > 0 ? clamp((lo - d0) / span, 0, 1) : 0;
    const uMax = span > 0 ? clamp((hi - d0) / span, 0, 1) : 1;
    u = clamp(u, uMin, uMax);
    const px = a.x + dx * u, pz = a.z + dz * u;
    const dist = hypot(position.x - px, position.z - pz);
    if (dist < bestD) {
      bestD = dist;
      best = d0 + span * u;
    }
  }
  return best !== null && bestD <= 30 ? best : null;
}

export function mapWindow(a: LapTrace, b: LapTrace, start: number, end: number): { start: number; end: number } | null {
  if (!fin(start) || !fin(end) || start < 0 || end > 1 || end <= start) return null;
  if (!windowIsClean(a, start, end)) return null;
  if (Math.abs(a.length - b.length) > 0.1 * Math.min(a.length, b.length)) return null;
  if (a === b) return { start, end };
  const shares: number[] = [];
  for (let k = 0; k <= 4; k++) {
    const share = start + ((end - start) * k) / 4;
    if (share <= 0 || share >= 1) {
      shares.push(share <= 0 ? 0 : 1);
      continue;
    }
    const p = pointAtProgress(a, share);
    const d = projectOntoLap(b, p, Math.max(0, share - 0.1), Math.min(1, share + 0.1));
    if (d === null) return null;
    shares.push(d / b.length);
  }
  for (let i = 1; i < shares.length; i++) if (!(shares[i] > shares[i - 1])) return null;
  const mapped = { start: shares[0], end: shares[4] };
  return windowIsClean(b, mapped.start, mapped.end) ? mapped : null;
}

export function compareWindow(a: LapTrace, b: LapTrace, start: number, end: number) {
  if (!(a.closed || a.breaks.length) || !(b.closed || b.breaks.length)) return null;
  const mapped = mapWindow(a, b, start, end);
  if (!mapped) return null;
  const current = turnMetrics(a, start, end);
  const baseline = turnMetrics(b, mapped.start, mapped.end);
  if (!current || !baseline) return null;
  const events = (['brakeStart', 'brakeRelease', 'throttleOpen', 'fullThrottle'] as const).map((key) => {
    const cur = current[key]?.distance ?? null;
    const ev = baseline[key];
    const base = ev ? projectOntoLap(a, ev, start, end) : null;
    return { key, current: cur, baseline: base, delta: cur !== null && base !== null ? cur - base : null };
  });
  return {
    current, baseline, events, delta: current.time - baseline.time,
    start, end, referenceStart: mapped.start, referenceEnd: mapped.end,
    estimatedTime: a.estimatedTime || b.estimatedTime,
  };
}

function timeAtShare(trace: LapTrace, share: number): number {
  if (share <= 0) return 0;
  if (share >= 1) return trace.duration;
  return pointAtProgress(trace, share).time;
}

export function sectionLosses(a: LapTrace, b: LapTrace) {
  const ok = (t: LapTrace) => t.closed && fin(t.duration) && t.duration > 0 && fin(t.length) && t.length > 0;
  if (!ok(a) || !ok(b)) return null;
  const bounds = [0];
  for (let k = 1; k < 20; k++) {
    const share = k / 20;
    const p = pointAtProgress(a, share);
    const d = projectOntoLap(b, p, Math.max(0, share - 0.1), Math.min(1, share + 0.1));
    if (d === null) return null;
    const s = d / b.length;
    if (!(s > bounds[bounds.length - 1]) || s >= 1) return null;
    bounds.push(s);
  }
  bounds.push(1);
  const sections = [];
  for (let k = 0; k < 20; k++) {
    const aStart = k / 20, aEnd = (k + 1) / 20;
    const current = turnMetrics(a, aStart, aEnd);
    const baseline = turnMetrics(b, bounds[k], bounds[k + 1]);
    const aTime = timeAtShare(a, aEnd) - timeAtShare(a, aStart);
    const bTime = timeAtShare(b, bounds[k + 1]) - timeAtShare(b, bounds[k]);
    sections.push({
      section: k + 1, start: aStart, end: aEnd, referenceStart: bounds[k], referenceEnd: bounds[k + 1],
      current: current ? { ...current, time: aTime } : null,
      baseline: baseline ? { ...baseline, time: bTime } : null,
      delta: aTime - bTime,
    });
  }
  const topLosses = sections.filter((s) => s.delta >= 0.01 - 1e-12)
    .sort((x, y) => y.delta - x.delta || x.section - y.section).slice(0, 3);
  return { sections, topLosses };
}

export function sectionColour(delta: number): string {
  if (Math.abs(delta) < 0.01) return 'var(--theme-muted, #8c9ea4)';
  return delta < 0 ? 'var(--theme-positive, #70ddbc)' : 'var(--theme-negative, #ff7889)';
}

export function lateralOffset(a: LapTrace, b: LapTrace, share: number): number | null {
  const p = pointAtProgress(a, share);
  let best: number | null = null;
  let bestD = Infinity;
  for (let i = 1; i < b.samples.length; i++) {
    const s = b.distance[i - 1] / b.length;
    const d0 = Math.abs(s - share);
    if (Math.min(d0, 1 - d0) > 0.08) continue;
    const u = b.samples[i - 1], v = b.samples[i];
    const dx = v.x - u.x, dz = v.z - u.z;
    const len2 = dx * dx + dz * dz;
    if (len2 < 0.0001) continue;
    const ox = p.x - u.x, oz = p.z - u.z;
    const t = clamp((ox * dx + oz * dz) / len2, 0, 1);
    const dist = hypot(p.x - (u.x + dx * t), p.z - (u.z + dz * t));
    if (dist < bestD) {
      bestD = dist;
      best = (dx * oz - dz * ox) / Math.sqrt(len2);
    }
  }
  return best !== null && bestD <= 30 ? best : null;
}

export function trackOutline(points: RawPoint[] | null | undefined): { x: number; z: number }[] | null {
  const pts = (points ?? []).filter((p) => p && fin(p.x) && fin(p.z));
  if (pts.length < 2) return null;
  const cx = pts.reduce((s, p) => s + p.x, 0) / pts.length;
  const cz = pts.reduce((s, p) => s + p.z, 0) / pts.length;
  let sxx = 0, szz = 0, sxz = 0;
  for (const p of pts) {
    const dx = p.x - cx, dz = p.z - cz;
    sxx += dx * dx;
    szz += dz * dz;
    sxz += dx * dz;
  }
  const theta = -0.5 * Math.atan2(2 * sxz, sxx - szz);
  const rotated = pts.map((p) => {
    const dx = p.x - cx, dz = p.z - cz;
    return { x: dx * Math.cos(theta) - dz * Math.sin(theta), z: -(dx * Math.sin(theta) + dz * Math.cos(theta)) };
  });
  const xs = rotated.map((p) => p.x), zs = rotated.map((p) => p.z);
  const minX = Math.min(...xs), maxX = Math.max(...xs), minZ = Math.min(...zs), maxZ = Math.max(...zs);
  const scale = Math.min(144 / Math.max(1, maxX - minX), 84 / Math.max(1, maxZ - minZ));
  const midX = (minX + maxX) / 2, midZ = (minZ + maxZ) / 2;
  return rotated.map((p) => ({ x: 80 + (p.x - midX) * scale, z: 50 + (p.z - midZ) * scale }));
}

export function detectTurns(trace: LapTrace, outline: { x: number; z: number }[] | null = trackOutline(trace.samples)): Turn[] {
  if (!outline || outline.length < 24) return [];
  let pathLength = 0;
  for (let i = 1; i < outline.length; i++) pathLength += hypot(outline[i].x - outline[i - 1].x, outline[i].z - outline[i - 1].z);
  if (pathLength < 1) return [];
  const first = outline[0], last = outline[outline.length - 1];
  const seam = hypot(first.x - last.x, first.z - last.z);
  const loop = seam < 0.04 * pathLength;
  const total = loop ? pathLength + seam : pathLength;
  const ring = loop ? [...outline, first] : outline;
  const cum = [0];
  for (let i = 1; i < ring.length; i++) cum.push(cum[i - 1] + hypot(ring[i].x - ring[i - 1].x, ring[i].z - ring[i - 1].z));
  const N = 360;
  const resampled: { x: number; z: number }[] = [];
  for (let k = 0; k < N; k++) {
    const d = loop ? (total * k) / N : (total * k) / (N - 1);
    let j = bracket(cum, d);
    j = clamp(j, 1, ring.length - 1);
    const span = cum[j] - cum[j - 1];
    const r = span > 0 ? clamp((d - cum[j - 1]) / span, 0, 1) : 0;
    resampled.push({ x: ring[j - 1].x + (ring[j].x - ring[j - 1].x) * r, z: ring[j - 1].z + (ring[j].z - ring[j - 1].z) * r });
  }
  const at = (i: number) => (loop ? resampled[((i % N) + N) % N] : resampled[clamp(i, 0, N - 1)]);
  const smooth = resampled.map((_, i) => {
    let x = 0, z = 0;
    for (let k = -2; k <= 2; k++) {
      const p = at(i + k);
      x += p.x;
      z += p.z;
    }
    return { x: x / 5, z: z / 5 };
  });
  const sAt = (i: number) => (loop ? smooth[((i % N) + N) % N] : smooth[clamp(i, 0, N - 1)]);
  const angle = smooth.map((p, i) => {
    if (!loop && (i < 5 || i >= N - 5)) return 0;
    const a = sAt(i - 5), b = sAt(i + 5);
    const v1x = p.x - a.x, v1z = p.z - a.z, v2x = b.x - p.x, v2z = b.z - p.z;
    return Math.atan2(v1x * v2z - v1z * v2x, v1x * v2x + v1z * v2z);
  });
  const groups: number[][] = [];
  for (let i = 0; i < N; i++) {
    if (Math.abs(angle[i]) < 0.12) continue;
    const g = groups[groups.length - 1];
    if (g && i - g[g.length - 1] <= 5 && Math.sign(angle[g[0]]) === Math.sign(angle[i])) g.push(i);
    else groups.push([i]);
  }
  if (loop && groups.length > 1) {
    const g0 = groups[0], gl = groups[groups.length - 1];
    if (g0[0] + N - gl[gl.length - 1] <= 5 && Math.sign(angle[g0[0]]) === Math.sign(angle[gl[0]])) {
      groups[0] = [...gl.map((i) => i - N), ...g0];
      groups.pop();
    }
  }
  const raw = groups.map((g) => {
    let num = 0, den = 0, strength = 0;
    for (const i of g) {
      const w = Math.abs(angle[((i % N) + N) % N]);
      num += i * w;
      den += w;
      strength = Math.max(strength, w);
    }
    const centre = ((Math.round(num / den) % N) + N) % N;
    return { centre, point: smooth[centre], strength, index: Math.round((centre / 360) * (outline.length - 1)) };
  }).sort((x, y) => x.index - y.index);
  const scaled = trackOutline(trace.samples) ?? outline;
  const turns: Turn[] = raw.map((r, n) => {
    // The lap sample nearest to the turn's point in the outline's view.
    let best = 0, bestD = Infinity;
    scaled.forEach((p, i) => {
      const d = (p.x - r.point.x) ** 2 + (p.z - r.point.z) ** 2;
      if (d < bestD) { bestD = d; best = i; }
    });
    const sampleIndex = Math.min(best, trace.samples.length - 1);
    return {
      label: 'T' + (n + 1), progress: trace.distance[sampleIndex] / trace.length, start: 0, end: 1,
      point: r.point, world: trace.samples[sampleIndex], strength: r.strength, index: r.index,
    };
  });
  const byProgress = [...turns].sort((x, y) => x.progress - y.progress);
  byProgress.forEach((turn, i) => {
    const prev = byProgress[i - 1];
    const next = byProgress[i + 1];
    turn.start = Math.max(0, turn.progress - 0.065, prev ? (prev.progress + turn.progress) / 2 : -Infinity);
    turn.end = Math.min(1, turn.progress + 0.065, next ? (next.progress + turn.progress) / 2 : Infinity);
  });
  return byProgress.filter((t) => windowIsClean(trace, t.start, t.end));
}
