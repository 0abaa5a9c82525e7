// The live state the frame keeps from the service's live stream: the merged sample, the lap and
// timing state, the pedal history, the driven path and the track outline. Pure functions over
// plain objects; the frame holds the current values.
import type { LiveEvent } from '../shell/shapes';

type Sample = LiveEvent<'telemetry.sample'>;

// The samples merged: each member as the last sample that held it sent it. The groups start
// from the waiting form below, before any sample came.
export type LiveState = Pick<Sample, 'session_id' | 'lap_number' | 'current_lap_time_s' | 'progress_ratio' | 'speed_kph' | 'rpm' |
  'throttle' | 'brake' | 'gear' | 'steering' | 'pos_x' | 'pos_z' | 'course' | 'car' | 'engine_aux'> & {
  gforce: Partial<Sample['gforce']>;
  tyres: Pick<Sample['tyres'], 'temps' | 'ride_height_mm'> & Partial<Sample['tyres']> & { [k: string]: unknown };
  fuel: Partial<Sample['fuel']>;
  [member: string]: unknown;
};

type LapEvent = LiveEvent<'telemetry.lap'>;

// The lap and timing state from the lap events, the samples' lap clock and the identified track.
export type LapState = Pick<LapEvent, 'current_lap_time_s' | 'last_lap_time_s' | 'best_lap_time_s' | 'theoretical_best_lap_s' |
  'current_lap_sector_times' | 'current_sector_delta_to_best' | 'best_sector_times' | 'progress_ratio' | 'track_name'> & {
  [member: string]: unknown;
};

export interface PathPoint {
  x: number;
  z: number;
  throttle: number;
  brake: number;
  speed: number;
  lapNumber: number;
}

export interface LiveCollections {
  live: LiveState;
  lap: LapState;
  pedals: { throttle: number; brake: number }[];
  path: PathPoint[];
  outline: { x: number; z: number }[];
  // The session's highest speed and rpm; none before a sample brought one.
  topSpeed: number | null;
  topRpm: number | null;
}

const fuelKeys = ['level_l', 'capacity_l', 'percent', 'per_lap_last_l', 'per_lap_last_pct', 'per_lap_avg_l',
  'per_lap_avg_pct', 'per_lap_ema_l', 'per_lap_ema_pct', 'per_lap_est_l', 'per_lap_est_pct'];

export function initial_live_state(): LiveState {
  return {
    session_id: '', lap_number: 0, current_lap_time_s: 0, progress_ratio: null,
    speed_kph: 0, rpm: 0, throttle: 0, brake: 0, gear: 0, steering: 0, pos_x: 0, pos_z: 0,
    gforce: { lat: 0, lon: 0, peak_lat_3s: 0, peak_brake_3s: 0, peak_accel_3s: 0 },
    tyres: { temps: [null, null, null, null], ride_height_mm: null },
    fuel: { ...Object.fromEntries(fuelKeys.map((k) => [k, null])), last_lap_valid: false, last_lap_refuel: false },
    course: { position: null, total_cars: null },
    car: { name: null, id: null, category: null },
    engine_aux: { turbo_bar: null, oil_pressure_bar: null },
  };
}

export function initial_lap_state(): LapState {
  return {
    current_lap_time_s: 0, last_lap_time_s: null, best_lap_time_s: null, theoretical_best_lap_s: null,
    current_lap_sector_times: [null, null, null], current_sector_delta_to_best: [null, null, null],
    best_sector_times: [null, null, null], progress_ratio: null, track_name: null,
  };
}

export function initial_collections(): LiveCollections {
  return { live: initial_live_state(), lap: initial_lap_state(), pedals: [], path: [], outline: [], topSpeed: null, topRpm: null };
}

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

// A pit stop as the dashboard reads it, stamped with the event's time.
export function normalise_pit_stop(value: unknown, ts: unknown): Record<string, unknown> | null {
  if (!isObject(value)) return null;
  return { ...value, active: value.active === true, received_at_ms: isFiniteNumber(ts) ? ts : Date.now() };
}

const highest = (top: number | null, value: unknown) => (isFiniteNumber(value) ? Math.max(top ?? value, value) : top);

export function apply_sample(state: LiveCollections, sample: Record<string, unknown>, ts?: unknown): LiveCollections {
  const previous = state.live;
  const merged: LiveState = { ...previous, ...sample } as LiveState;
  for (const key of ['gforce', 'fuel', 'course', 'car', 'engine_aux'] as const) {
    if (isObject(sample[key])) merged[key] = { ...(previous[key] as object), ...(sample[key] as object) } as never;
    else merged[key] = previous[key] as never;
  }
  if (isObject(sample.tyres)) {
    const tyres = { ...previous.tyres, ...sample.tyres };
    if (Array.isArray(tyres.loads)) tyres.loads = tyres.loads.slice(0, 4);
    if (Array.isArray(tyres.temps)) tyres.temps = tyres.temps.slice(0, 4);
    merged.tyres = tyres as LiveState['tyres'];
  } else {
    merged.tyres = previous.tyres;
  }
  if ('pit_stop' in sample) merged.pit_stop = normalise_pit_stop(sample.pit_stop, ts);

  let { pedals, path, outline, topSpeed, topRpm } = state;
  const speed = isFiniteNumber(merged.speed_kph) ? merged.speed_kph : 0;
  if (typeof sample.session_id === 'string' && sample.session_id !== previous.session_id && previous.session_id !== '') {
    pedals = [];
    path = [];
    topSpeed = null;
    topRpm = null;
    if (sample.track_name !== undefined && sample.track_name !== previous.track_name) outline = [];
  }
  const throttle = isFiniteNumber(merged.throttle) ? merged.throttle : 0;
  const brake = isFiniteNumber(merged.brake) ? merged.brake : 0;
  pedals = [...pedals, { throttle, brake }].slice(-180);
  topSpeed = highest(topSpeed, merged.speed_kph);
  topRpm = highest(topRpm, merged.rpm);
  const lap = { ...state.lap };
  if (typeof merged.track_name === 'string') lap.track_name = merged.track_name;
  if (isFiniteNumber(sample.current_lap_time_s)) lap.current_lap_time_s = sample.current_lap_time_s;
  if (isFiniteNumber(sample.progress_ratio)) lap.progress_ratio = sample.progress_ratio;
  if (isFiniteNumber(sample.pos_x) && isFiniteNumber(sample.pos_z)) {
    path = [...path, {
      x: sample.pos_x, z: sample.pos_z,
      throttle: Math.min(100, Math.max(0, throttle)), brake: Math.min(100, Math.max(0, brake)),
      speed: Math.max(0, speed), lapNumber: isFiniteNumber(merged.lap_number) ? merged.lap_number : 0,
    }];
    if (path.length > 6000) path = path.slice(-6000);
  }
  return { live: merged, lap, pedals, path, outline, topSpeed, topRpm };
}

export function apply_lap(state: LiveCollections, payload: Record<string, unknown>): LiveCollections {
  return { ...state, lap: { ...state.lap, ...payload } as LapState };
}

export function apply_track_identified(state: LiveCollections, payload: Record<string, unknown>): LiveCollections {
  let next = state;
  if (typeof payload.track_name === 'string' && payload.track_name.trim()) {
    // The identification comes with the lap that made it: the path driven so far is that track's
    // and stays for the map. Only a different track than the one already known starts it afresh.
    const known = state.lap.track_name;
    const moved = typeof known === 'string' && known.trim() !== '' && known !== payload.track_name;
    next = { ...next, lap: { ...next.lap, track_name: payload.track_name }, path: moved ? [] : next.path };
  }
  const signature = isObject(payload.signature) ? payload.signature : null;
  const raw = Array.isArray(signature?.path) ? signature.path : [];
  if (raw.length > 2) {
    const points = raw
      .filter((p): p is [number, number] => Array.isArray(p) && isFiniteNumber(p[0]) && isFiniteNumber(p[1]))
      .map(([x, z]) => ({ x, z }));
    if (points.length > 2) next = { ...next, outline: points };
  }
  return next;
}
