// The dashboard's rules: time and delta texts, tyre bands, delta colours, race-state labels,
// the pit-stop snapshot with its phase and times, the pit card's disclosure, fuel use and the
// figures the cards derive. Pure functions over plain values.

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

// MM:SS.mmm with two-digit minutes; missing or negative values are "--:--.---".
export function dashboard_lap_time(value: unknown): string {
  if (!finite(value) || value < 0) return '--:--.---';
  const ms = Math.round(value * 1000);
  const minutes = Math.floor(ms / 60000);
  const seconds = Math.floor((ms % 60000) / 1000);
  return `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
}

export function dashboard_delta(value: unknown): string {
  if (!finite(value)) return '--';
  return (value >= 0 ? '+' : '-') + dashboard_lap_time(Math.abs(value));
}

export type TyreBand = 'unknown' | 'cold' | 'working' | 'hot' | 'overheating';

export function tyre_band(celsius: unknown): TyreBand {
  if (!finite(celsius)) return 'unknown';
  if (celsius < 60) return 'cold';
  if (celsius <= 95) return 'working';
  if (celsius <= 110) return 'hot';
  return 'overheating';
}

export const tyreBandColours: Record<TyreBand, string> = {
  unknown: 'var(--theme-line, #3a404b)',
  cold: 'var(--theme-info, #42b8ff)',
  working: 'var(--theme-positive, #35d772)',
  hot: 'var(--theme-orange, #ff8f3d)',
  overheating: 'var(--theme-negative, #ff5e62)',
};

export function delta_colour(delta: unknown): string {
  if (!finite(delta)) return 'var(--theme-muted, #839497)';
  const magnitude = Math.round(Math.abs(delta) * 1000) / 1000;
  if (magnitude === 0) return 'var(--theme-muted, #839497)';
  if (delta > 0) {
    if (magnitude <= 0.1) return 'var(--theme-yellow, #f4d35e)';
    if (magnitude <= 0.5) return 'var(--theme-orange, #ff9f43)';
    return 'var(--theme-negative, #ff596a)';
  }
  if (magnitude <= 0.1) return 'var(--theme-lime, #b9e769)';
  if (magnitude <= 0.5) return 'var(--theme-positive, #39cf87)';
  return 'var(--theme-purple, #bd8cff)';
}

// A sector's delta to its best: better below zero, worse above, neutral at zero (after rounding
// to the millisecond the card shows) or without a delta.
export function sector_delta_class(delta: unknown): 'better' | 'worse' | 'neutral' {
  if (!finite(delta)) return 'neutral';
  const shown = Math.round(delta * 1000);
  return shown < 0 ? 'better' : shown > 0 ? 'worse' : 'neutral';
}

export const raceStateLabels: Record<string, string> = {
  waiting: 'Ожидание данных',
  grid: 'Стартовая решётка',
  running: 'На трассе',
  paused: 'Пауза',
  loading: 'Загрузка',
  menu: 'Вне заезда',
  finished: 'Финиш',
};

export function race_state_of(race: unknown, lapRaceState: unknown): string {
  if (isObject(race) && typeof race.state === 'string') return race.state;
  if (typeof lapRaceState === 'string') return lapRaceState;
  return 'waiting';
}

export function race_state_label(state: string): string {
  return raceStateLabels[state] ?? 'Нет состояния';
}

// Segment k (1..10) is filled when k/10 is within the progress.
export function progress_segments(progress: unknown): boolean[] {
  const share = finite(progress) ? progress : 0;
  return Array.from({ length: 10 }, (_, i) => (i + 1) / 10 <= share + 1e-9);
}

export function rpm_fill(rpm: unknown, limit: unknown): number {
  if (!finite(rpm) || !finite(limit) || limit <= 0) return 0;
  return Math.min(100, Math.max(0, (rpm / limit) * 100));
}

export function gear_text(gear: unknown): string {
  if (!finite(gear)) return '--';
  return gear === 0 ? 'N' : String(gear);
}

export function axle_mean(left: unknown, right: unknown): number | null {
  const known = [left, right].filter(finite);
  return known.length ? known.reduce((a, b) => a + b, 0) / known.length : null;
}

// Max − min of at least two known temperatures (°C); the card rounds it in the driver's unit.
export function tyre_spread(temps: unknown[]): number | null {
  const known = temps.filter(finite);
  if (known.length < 2) return null;
  return Math.max(...known) - Math.min(...known);
}

export function fuel_use_per_lap(fuel: Record<string, unknown>): { litres: number | null; percent: number | null } {
  for (const kind of ['avg', 'ema', 'est', 'last']) {
    const litres = fuel[`per_lap_${kind}_l`];
    if (finite(litres)) return { litres, percent: finite(fuel[`per_lap_${kind}_pct`]) ? (fuel[`per_lap_${kind}_pct`] as number) : null };
  }
  return { litres: null, percent: null };
}

export function fuel_laps_remaining(level: unknown, perLap: number | null): number | null {
  if (!finite(level) || perLap === null || perLap <= 0) return null;
  return level / perLap;
}

// The range of the tank beside its capacity: the laps a full tank lasts at the use per lap, where
// the laps remaining count from the fuel on board.
export function fuel_tank_range(capacity: unknown, perLap: number | null): number | null {
  if (!finite(capacity) || capacity <= 0) return null;
  return fuel_laps_remaining(capacity, perLap);
}

export function time_of_day(seconds: unknown): string {
  if (!finite(seconds) || seconds < 0) return '--';
  const minutes = Math.floor(seconds / 60);
  return `${String(Math.floor(minutes / 60) % 24).padStart(2, '0')}:${String(minutes % 60).padStart(2, '0')}`;
}

// Expected lap time = best + current delta, only from a fresh complete lap being driven.
export function expected_lap_time(s: { stale: boolean; is_partial: boolean; race_state: unknown; best_lap_time_s?: number; best_lap_delta_s?: number; current_lap_time_s: number }): number | null {
  if (s.stale || s.is_partial || !(s.race_state === 'running' || s.race_state === 'paused')) return null;
  if (!finite(s.best_lap_time_s) || s.best_lap_time_s <= 0 || !finite(s.best_lap_delta_s)) return null;
  const expected = s.best_lap_time_s + s.best_lap_delta_s;
  return expected > 0 && expected >= s.current_lap_time_s ? expected : null;
}

// --- Pit stops ---

export interface PitStopRecord {
  session_id: string;
  lap_number: unknown;
  status: string;
  entry_started_at: number | null;
  stopped_at: number | null;
  service_ended_at: number | null;
  entry_duration_s: number | null;
  stationary_duration_s: number | null;
  exit_duration_s: number | null;
  total_duration_s: number | null;
  fuel_added_l: number | null;
  tyre_change_inferred: boolean;
}

export interface PitSnapshot {
  count: number;
  current: PitStopRecord | null;
  last_stop: PitStopRecord | null;
  entry_candidate: { started_at: number; lap_number: unknown } | null;
  received_at_ms?: number;
}

const stopStatuses = new Set(['servicing', 'exiting', 'completed', 'interrupted']);

function epoch(value: unknown): number | null {
  if (typeof value !== 'string' || !/^\d{4}-\d{2}-\d{2}T/.test(value)) return null;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

const nonNegative = (v: unknown) => (finite(v) && v >= 0 ? v : null);

function stopRecord(value: unknown, sessionId: unknown): PitStopRecord | null {
  if (!isObject(value) || typeof value.status !== 'string' || !stopStatuses.has(value.status)) return null;
  if (typeof sessionId === 'string' && value.session_id !== sessionId) return null;
  return {
    session_id: String(value.session_id ?? ''),
    lap_number: value.lap_number,
    status: value.status,
    entry_started_at: epoch(value.entry_started_at),
    stopped_at: epoch(value.stopped_at),
    service_ended_at: epoch(value.service_ended_at),
    entry_duration_s: nonNegative(value.entry_duration_s),
    stationary_duration_s: nonNegative(value.stationary_duration_s),
    exit_duration_s: nonNegative(value.exit_duration_s),
    total_duration_s: nonNegative(value.total_duration_s),
    fuel_added_l: nonNegative(value.fuel_added_l),
    tyre_change_inferred: value.tyre_change_inferred === true,
  };
}

export function pit_snapshot_normalise(value: unknown, sessionId: unknown): PitSnapshot | null {
  if (!isObject(value)) return null;
  const candidate = isObject(value.entry_candidate) && value.entry_candidate.confidence === 'unconfirmed'
    ? epoch(value.entry_candidate.started_at) : null;
  return {
    count: finite(value.count) ? Math.max(0, Math.floor(value.count)) : 0,
    current: stopRecord(value.current, sessionId),
    last_stop: stopRecord(value.last_stop, sessionId),
    entry_candidate: candidate !== null ? { started_at: candidate, lap_number: (value.entry_candidate as Record<string, unknown>).lap_number } : null,
    received_at_ms: finite(value.received_at_ms) ? value.received_at_ms : undefined,
  };
}

export type PitPhaseName = 'entering' | 'servicing' | 'exiting' | 'completed' | 'interrupted' | 'idle' | 'unavailable';

export interface PitPhase {
  phase: PitPhaseName;
  active: boolean;
  record: PitStopRecord | null;
  entry: number | null;
  service: number | null;
  exit: number | null;
  total: number | null;
}

export const pitPhaseTexts: Record<PitPhaseName, string> = {
  entering: 'Возможный заезд',
  servicing: 'Пит-стоп',
  exiting: 'Выезд',
  completed: 'Завершён',
  interrupted: 'Запись прервана',
  idle: 'Пит-стопов пока нет',
  unavailable: 'Детектор недоступен',
};

// The phase and stage times at event time `t` (epoch ms).
export function pit_phase(snapshot: PitSnapshot | null, t: number): PitPhase {
  if (!snapshot) return { phase: 'unavailable', active: false, record: null, entry: null, service: null, exit: null, total: null };
  const record = snapshot.current ?? snapshot.last_stop;
  const candidate = !snapshot.current ? snapshot.entry_candidate : null;
  const phase: PitPhaseName = candidate ? 'entering' : record ? (record.status as PitPhaseName) : 'idle';
  const since = (start: number | null) => (start !== null && t >= start ? (t - start) / 1000 : null);
  let entry: number | null = null;
  let service: number | null = null;
  let exit: number | null = null;
  let total: number | null = null;
  if (candidate) {
    entry = since(candidate.started_at);
  } else if (record) {
    entry = record.entry_duration_s;
    service = phase === 'servicing' ? since(record.stopped_at) : record.stationary_duration_s;
    exit = phase === 'servicing' ? null : phase === 'exiting' ? since(record.service_ended_at) : record.exit_duration_s;
    total = phase === 'servicing' || phase === 'exiting' ? since(record.entry_started_at) : record.total_duration_s;
  }
  return { phase, active: phase === 'entering' || phase === 'servicing' || phase === 'exiting', record: candidate ? null : record, entry, service, exit, total };
}

export function pit_event_key(snapshot: PitSnapshot | null): string | null {
  if (!snapshot) return null;
  if (!snapshot.current && snapshot.entry_candidate) return 'entry:' + snapshot.entry_candidate.started_at;
  const record = snapshot.current ?? snapshot.last_stop;
  if (!record) return null;
  return 'stop:' + snapshot.count + ':' + (record.stopped_at ?? record.entry_started_at);
}

export interface PitDisclosure {
  sessionId: string;
  open: boolean;
  key: string | null;
  hold: 'stop' | 'outlap' | null;
  outLap: number | null;
}

export const pitDisclosureStart: PitDisclosure = { sessionId: '', open: false, key: null, hold: null, outLap: null };

// The pit card opens and is held during a stop, stays open for the out-lap, and closes once the
// lap number passes it; a new event with nothing active closes it.
export function pit_disclosure(state: PitDisclosure, sessionId: string, phase: PitPhase, key: string | null, lapNumber: number): PitDisclosure {
  let next = state.sessionId === sessionId ? { ...state } : { ...pitDisclosureStart, sessionId };
  if (phase.active) {
    next = { ...next, open: true, hold: 'stop', key, outLap: null };
    return next;
  }
  if (next.hold === 'stop' && phase.phase === 'completed') {
    next = { ...next, hold: 'outlap', outLap: lapNumber, key };
    return next;
  }
  if (next.hold === 'outlap' && next.outLap !== null && lapNumber > next.outLap) {
    return { ...next, open: false, hold: null, outLap: null, key };
  }
  if (key !== next.key) {
    return { ...next, open: next.hold ? next.open : false, key, hold: next.hold === 'outlap' ? next.hold : null };
  }
  return next;
}
