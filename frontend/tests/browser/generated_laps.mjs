// Generated sessions for the training checks and the training benchmark: laps around a rounded
// rectangle with four corners, braking before each corner and throttle after it. Lap to lap the
// corner speeds vary a little from a seeded generator; `slowCorner` loses speed in one corner on
// every lap, so the analysis finds a recurring loss there.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';

function random(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return ((s >>> 0) % 1_000_000) / 1_000_000;
  };
}

const straightX = 340;
const straightZ = 140;
const radius = 60;
// The path by arclength: four straights and four quarter circles, anticlockwise.
const pieces = [
  { kind: 'line', from: [-straightX, -straightZ - radius], dir: [1, 0], length: 2 * straightX },
  { kind: 'arc', centre: [straightX, -straightZ], start: -Math.PI / 2, corner: 0 },
  { kind: 'line', from: [straightX + radius, -straightZ], dir: [0, 1], length: 2 * straightZ },
  { kind: 'arc', centre: [straightX, straightZ], start: 0, corner: 1 },
  { kind: 'line', from: [straightX, straightZ + radius], dir: [-1, 0], length: 2 * straightX },
  { kind: 'arc', centre: [-straightX, straightZ], start: Math.PI / 2, corner: 2 },
  { kind: 'line', from: [-straightX - radius, straightZ], dir: [0, -1], length: 2 * straightZ },
  { kind: 'arc', centre: [-straightX, -straightZ], start: Math.PI, corner: 3 },
];
for (const p of pieces) if (p.kind === 'arc') p.length = (Math.PI / 2) * radius;
const pathLength = pieces.reduce((sum, p) => sum + p.length, 0);

function place(s) {
  let rest = ((s % pathLength) + pathLength) % pathLength;
  for (let i = 0; i < pieces.length; i++) {
    const p = pieces[i];
    if (rest <= p.length || i === pieces.length - 1) {
      if (p.kind === 'line') return { x: p.from[0] + p.dir[0] * rest, z: p.from[1] + p.dir[1] * rest, corner: null, into: 0 };
      const a = p.start + rest / radius;
      return { x: p.centre[0] + radius * Math.cos(a), z: p.centre[1] + radius * Math.sin(a), corner: p.corner, into: rest / p.length };
    }
    rest -= p.length;
  }
  return null;
}

// Distance along the path to the next corner's entry from s (0 inside a corner).
const cornerEntries = [];
{
  let at = 0;
  for (const p of pieces) {
    if (p.kind === 'arc') cornerEntries.push({ begin: at, corner: p.corner });
    at += p.length;
  }
}
function toNextCorner(s) {
  for (const round of [0, pathLength])
    for (const e of cornerEntries) if (e.begin + round >= s) return { distance: e.begin + round - s, corner: e.corner };
  return { distance: Infinity, corner: 0 };
}

// One lap of `points` trace points; corner speeds in km/h.
// `brake` is the pedal while braking; each of `brushes` ([from, to, level], shares of the lap) is a
// light touch of the pedal on the straight. The driving habits of real laps, each off unless asked:
// `blips` blips the throttle (70 %) on each downshift under the brake; `trail` (a brake level)
// releases the brake to 4 % from 25 m to 15 m before each corner, with a 40 % blip there, and
// brakes again at that level up to the corner; `lateOpen` ({corner, metres}) holds the throttle at
// 10 % for the first metres of that corner before it opens.
export function generatedLap(number, {
  points = 600, rng, slowCorner = null, pace = 1, brake: pressed = 70, brushes = [], blips = false, trail = null, lateOpen = null,
}) {
  const cornerSpeed = [95, 110, 90, 105].map((v, k) => v * pace * (1 + (rng() - 0.5) * 0.04) - (k === slowCorner ? 6 : 0));
  const top = 250 * pace;
  const decel = 9; // m/s² under braking
  const accel = 4.5;
  const trace = [];
  let clock = 0;
  let previous = null;
  // A first pass for the braking speed limit, then the exit acceleration limit forwards.
  const limit = [];
  for (let i = 0; i < points; i++) {
    const s = (pathLength * i) / points;
    const at = place(s);
    let v = top / 3.6;
    let ahead = Infinity;
    if (at.corner !== null) v = cornerSpeed[at.corner] / 3.6;
    else {
      const next = toNextCorner(s);
      const vc = cornerSpeed[next.corner] / 3.6;
      v = Math.min(v, Math.sqrt(vc * vc + 2 * decel * next.distance));
      ahead = next.distance;
    }
    limit.push({ s, at, v, ahead, braking: at.corner === null && v < top / 3.6 - 0.01 });
  }
  const marks = [];
  let releaseBlip = false;
  for (let i = 0; i < points; i++) {
    const cur = limit[i];
    let v = cur.v;
    let throttle = cur.braking ? 0 : 100;
    if (previous) {
      const ds = cur.s - previous.s;
      const reachable = Math.sqrt(previous.v * previous.v + 2 * accel * ds);
      if (reachable < v) {
        v = reachable;
        throttle = 100;
      } else if (cur.at.corner !== null) throttle = 35;
      clock += ds / Math.max(1, (v + previous.v) / 2);
    }
    let brake = cur.braking && (!previous || v < previous.v) ? pressed : 0;
    const gear = Math.min(6, 1 + Math.floor(v / 12));
    if (brake && trail !== null && cur.ahead < 25) {
      // The short release with its blip on its first sample, then the lighter brake up to the corner.
      const release = cur.ahead >= 15;
      brake = release ? 4 : trail;
      throttle = release && !releaseBlip ? 40 : 0;
      releaseBlip = release;
    } else if (brake) throttle = blips && previous && gear < previous.gear ? 70 : 0;
    else releaseBlip = false;
    if (lateOpen && cur.at.corner === lateOpen.corner && cur.at.into * (Math.PI / 2) * radius < lateOpen.metres) throttle = Math.min(throttle, 10);
    for (const [from, to, level] of brushes) {
      if (!brake && i >= from * points && i < to * points) {
        brake = level;
        throttle = 0;
      }
    }
    // Where each corner's braking starts and where its throttle really opens, for the checks.
    const corner = cur.at.corner ?? toNextCorner(cur.s).corner;
    const mark = marks[corner] ?? (marks[corner] = { corner, entry: null, brakeFrom: null, openFrom: null });
    if (brake >= 10 && !previous?.brake && cur.ahead < 400 && mark.brakeFrom === null) mark.brakeFrom = cur.s;
    if (cur.at.corner !== null && mark.entry === null) mark.entry = cur.s;
    if (cur.at.corner !== null && mark.openFrom === null && throttle >= 20 && brake < 5) mark.openFrom = cur.s;
    cur.v = v;
    cur.gear = gear;
    cur.brake = brake;
    trace.push({
      x: Number(cur.at.x.toFixed(2)), z: Number(cur.at.z.toFixed(2)), speed: Number((v * 3.6).toFixed(2)),
      throttle, brake, time_s: Number(clock.toFixed(4)), gear,
      rpm: 4000 + Math.round((v * 97) % 3000),
    });
    previous = cur;
  }
  const last = limit[points - 1];
  const time = Number((clock + (pathLength - last.s) / Math.max(1, last.v)).toFixed(3));
  const lap = {
    lap_number: number, lap_time_s: time, is_partial: false, telemetry_complete: true, trajectory_continuous: true,
    has_pit_stop: false, sample_count: Math.round(time * 60), sectors: [time / 3, time / 3, time / 3], trace_points: trace,
    fuel_used_l: 2.4, vmax_kph: Math.round(top),
  };
  lapMarks.set(lap, marks);
  return lap;
}

// Per generated lap, for each corner (by number): the path distance of its entry (its slowest
// point), of the first sample of its braking zone and of the first sample where its throttle is
// open with the brake released. Kept beside the lap so the archive receives only lap members.
export const lapMarks = new WeakMap();

// A completed own live session of `laps` laps.
export function generatedSession(id, {
  laps = 6, points = 600, seed = 1, slowCorner = null, pace = 1, startedAt, track = 'Test Ring', carId = 3401, brake, brushes, blips, trail, lateOpen,
}) {
  const rng = random(seed);
  const rows = Array.from({ length: laps }, (_, i) => generatedLap(i + 1, { points, rng, slowCorner, pace, brake, brushes, blips, trail, lateOpen }));
  return {
    session_id: id, track_name: track, car_id: carId, car_name: 'Test Car', car_category: 'GR3', started_at: startedAt,
    updated_at: startedAt, status: 'completed', laps_count: rows.length, laps_completed: rows.length, recording_source: 'live',
    is_favorite: false, laps: rows,
  };
}

// Writes the sessions into the player archive of `dir` with the archive's own save operation.
export function writeArchive(buildDir, dir, rows) {
  const request = { op: 'save_archive', path: join(dir, 'player_runs.sqlite3'), rows, staged_full: null };
  const answer = spawnSync(join(buildDir, 'bin/quillstep-op'), { input: JSON.stringify(request) + '\n', encoding: 'utf8', maxBuffer: 1 << 28 });
  if (answer.status !== 0) throw new Error('save_archive failed: ' + answer.stderr);
  for (const line of answer.stdout.split('\n').filter(Boolean)) {
    const reply = JSON.parse(line);
    if (reply && typeof reply === 'object' && 'error' in reply) throw new Error('save_archive: ' + line);
  }
}
