// The sessions screen's rules over plain rows and laps: partial laps, the list filters and order,
// the lap selection, the analysis exclusions kept per profile, the two CSV exports and the
// laps-remaining estimate of a stint. Pure functions apart from the exclusions store.
import { carGroup, carGroupLabel, csvText, lapIsValid, sessionOrigin, shownLapNumber, type Lap, type Run } from '../analysis/lapRules';
import { buildLapTrace } from '../analysis/lapModel';
import { profile_storage, storage_key } from '../prefs/storage';

const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// A lap is partial when it says so; without the flag, when it is too short or lacks a sector.
export function lapIsPartial(lap: Lap): boolean {
  if (typeof lap?.is_partial === 'boolean') return lap.is_partial;
  const sectors = Array.isArray(lap?.sectors) ? lap.sectors : [];
  return !(fin(lap?.sample_count) && lap.sample_count >= 20) || sectors.filter((s: unknown) => fin(s) && s > 0).length < 3;
}

export const carGroups = ['GR1', 'GR2', 'GR3', 'GR4', 'GRB', 'GRN'] as const;
export type GroupFilter = 'all' | (typeof carGroups)[number] | 'other';
export type SourceFilter = 'all' | 'live' | 'replay' | 'import';
export type OrderFilter = 'newest' | 'group';

export interface SessionFilter {
  group: GroupFilter;
  favourites: boolean;
  source: SourceFilter;
  query: string;
  order: OrderFilter;
}

export const defaultFilter: SessionFilter = { group: 'all', favourites: false, source: 'all', query: '', order: 'newest' };

export function sessionGroup(row: Run): string {
  const group = carGroup(row?.car_category);
  return group && (carGroups as readonly string[]).includes(group) ? group : 'other';
}

export function groupLabel(group: string): string {
  return group.startsWith('GR') ? carGroupLabel(group) : group;
}

export function sessionSource(row: Run): 'live' | 'replay' | 'import' | 'other' {
  if (sessionOrigin(row)) return 'import';
  if (row?.recording_source === 'replay') return 'replay';
  return row?.recording_source === undefined || row?.recording_source === null || row?.recording_source === 'live' ? 'live' : 'other';
}

function searchText(row: Run): string {
  const group = carGroup(row?.car_category);
  return [row.display_name, row.track_name, row.car_name, row.car_category, group ? carGroupLabel(group) : null,
    row.driver_name, row.catalog_author, row.session_id].filter((v) => v !== null && v !== undefined && v !== '')
    .map(String).join(' ').toLowerCase();
}

// What the filters read of the rows of a loaded list, worked out once per list and only when a
// filter asks for it: the list is filtered on every keystroke, and a reload brings a new list.
interface ListKeys { group?: string[]; source?: string[]; text?: string[] }
const listKeys = new WeakMap<readonly Run[], ListKeys>();

function keysOf(rows: readonly Run[], name: keyof ListKeys, of: (row: Run) => string): string[] {
  let keys = listKeys.get(rows);
  if (!keys) listKeys.set(rows, (keys = {}));
  return keys[name] ?? (keys[name] = rows.map(of));
}

export function filterSessions(rows: Run[], filter: SessionFilter): Run[] {
  const query = filter.query.trim().toLowerCase();
  const groups = filter.group !== 'all' || filter.order === 'group' ? keysOf(rows, 'group', sessionGroup) : [];
  const sources = filter.source !== 'all' ? keysOf(rows, 'source', sessionSource) : [];
  const texts = query ? keysOf(rows, 'text', searchText) : [];
  const kept: number[] = [];
  rows.forEach((row, i) => {
    if (filter.favourites && row.is_favorite !== true) return;
    if (filter.group !== 'all' && groups[i] !== filter.group) return;
    if (filter.source !== 'all' && sources[i] !== filter.source) return;
    if (!query || texts[i].includes(query)) kept.push(i);
  });
  // A stable sort: rows of one group keep the archive's order.
  if (filter.order === 'group') kept.sort((a, b) => (groups[a] === groups[b] ? a - b : groups[a].localeCompare(groups[b]) || a - b));
  return kept.map((i) => rows[i]);
}

export function filterIsDefault(filter: Pick<SessionFilter, 'group' | 'source' | 'order'>): boolean {
  return filter.group === 'all' && filter.source === 'all' && filter.order === 'newest';
}

// The laps-count line of a session card.
export function lapCounts(row: Run): { completed: number; driven: number } {
  const completed = fin(row?.laps_completed) ? row.laps_completed : Array.isArray(row?.laps) ? row.laps.length : 0;
  const driven = fin(row?.laps_driven) ? row.laps_driven : fin(row?.laps_count) ? row.laps_count : 0;
  return { completed, driven };
}

// A plain click selects one lap; with Ctrl or Shift the lap is toggled and at most the previous
// one stays beside it.
export function selectLap(selection: number[], lap: number, toggle: boolean): number[] {
  if (!toggle) return [lap];
  if (selection.includes(lap)) return selection.filter((n) => n !== lap);
  return [...selection, lap].slice(-2);
}

export function focusedLap(laps: Lap[], selection: number[]): Lap | null {
  const byNumber = (n: number) => laps.find((l) => l.lap_number === n);
  return (selection.length ? byNumber(selection[0]) : undefined) ?? laps.find((l) => l.is_reference === true) ?? laps[0] ?? null;
}

export type ExclusionReason = 'traffic' | 'mistake' | 'other';
export type Exclusions = Record<string, Record<number, ExclusionReason>>;
export const exclusionsKey = 'gt7.analysis.exclusions.v1';
const reasons = new Set(['traffic', 'mistake', 'other']);

// Unknown reasons, non-integer lap keys and entries that are not objects are dropped; unreadable
// JSON reads as empty.
export function parseExclusions(text: string | null): Exclusions {
  if (!text) return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
  const out: Exclusions = {};
  for (const [session, laps] of Object.entries(value as Record<string, unknown>)) {
    if (!laps || typeof laps !== 'object' || Array.isArray(laps)) continue;
    const kept: Record<number, ExclusionReason> = {};
    for (const [lap, reason] of Object.entries(laps as Record<string, unknown>)) {
      if (!/^-?\d+$/.test(lap) || typeof reason !== 'string' || !reasons.has(reason)) continue;
      kept[Number(lap)] = reason as ExclusionReason;
    }
    out[session] = kept;
  }
  return out;
}

type ExclusionListener = (value: Exclusions) => void;
let exclusionsCache: Exclusions | null = null;
const exclusionListeners = new Set<ExclusionListener>();

export const exclusionsStore = {
  read(): Exclusions {
    if (!exclusionsCache) exclusionsCache = parseExclusions(profile_storage.get(exclusionsKey));
    return exclusionsCache;
  },
  // Sets or clears one lap's reason; the change holds for the run even when it cannot be stored.
  set(sessionId: string, lap: number, reason: ExclusionReason | null): boolean {
    const current = exclusionsStore.read();
    const laps = { ...(current[sessionId] ?? {}) };
    if (reason) laps[lap] = reason;
    else delete laps[lap];
    exclusionsCache = { ...current, [sessionId]: laps };
    const stored = profile_storage.setJson(exclusionsKey, exclusionsCache);
    for (const l of [...exclusionListeners]) l(exclusionsCache);
    return stored;
  },
  reload(): void {
    exclusionsCache = parseExclusions(profile_storage.get(exclusionsKey));
    for (const l of [...exclusionListeners]) l(exclusionsCache);
  },
  subscribe(listener: ExclusionListener): () => void {
    exclusionListeners.add(listener);
    if (exclusionListeners.size === 1 && typeof window !== 'undefined') window.addEventListener('storage', storageChanged);
    return () => {
      exclusionListeners.delete(listener);
      if (!exclusionListeners.size && typeof window !== 'undefined') window.removeEventListener('storage', storageChanged);
    };
  },
};

function storageChanged(event: StorageEvent) {
  if (event.key === null || event.key === storage_key(exclusionsKey)) exclusionsStore.reload();
}

export function excludedLaps(exclusions: Exclusions, sessionId: string): Set<number> {
  return new Set(Object.keys(exclusions[sessionId] ?? {}).map(Number));
}

export const summaryColumns = ['lap', 'time_s', 'delta_s', 'vmax_kph', 'fuel_l', 'full_throttle_pct', 'brake_pct', 'coast_pct',
  'lateral_g_max', 'tcs_s', 'lock_estimated_s', 'spin_estimated_s', 'telemetry_complete'];
const summaryFields = ['lap_time_s', 'delta_to_best_s', 'vmax_kph', 'fuel_used_l', 'full_throttle_pct', 'brake_on_pct', 'coast_pct',
  'lateral_g_max', 'tcs_active_s', 'wheel_lock_s', 'wheel_spin_s', 'telemetry_complete'];

export function summaryCsv(laps: Lap[]): string {
  return csvText({ columns: summaryColumns, rows: laps.map((lap) => [shownLapNumber(lap), ...summaryFields.map((f) => lap[f])]) });
}

const traceFields = ['x', 'z', 'speed', 'throttle', 'brake', 'gear', 'rpm', 'steering', 'lateral_g', 'longitudinal_g', 'vertical_g',
  'slip', 'tcs_active', 'wheel_lock_estimated', 'wheel_spin_estimated', 'fuel_level', 'body_height_m', 'yaw_rate',
  'slip_fl', 'slip_fr', 'slip_rl', 'slip_rr', 'wheel_speed_mps_fl', 'wheel_speed_mps_fr', 'wheel_speed_mps_rl',
  'wheel_speed_mps_rr', 'suspension_mm_fl', 'suspension_mm_fr', 'suspension_mm_rl', 'suspension_mm_rr',
  'tyre_temp_fl', 'tyre_temp_fr', 'tyre_temp_rl', 'tyre_temp_rr'];

// The telemetry CSV of a lap's trace points; empty when the lap has no usable trace.
export function traceCsv(lap: Lap): string {
  const trace = buildLapTrace(lap?.trace_points, lap?.lap_time_s);
  if (!trace) return '';
  const source = trace.estimatedTime ? 'estimated' : 'recorded';
  const raw: Record<string, unknown>[] = trace.samples;
  return csvText({
    columns: ['time_s', 'time_source', ...traceFields],
    rows: raw.map((p, i) => [trace.time[i].toFixed(4), source, ...traceFields.map((f) => (p[f] ?? null))]),
  });
}

export function lapHasTrajectory(lap: Lap): boolean {
  return Array.isArray(lap?.trace_points) && lap.trace_points.length >= 16;
}

export function lapHasRecordedTime(lap: Lap): boolean {
  return Array.isArray(lap?.trace_points) && lap.trace_points.some((p: any) => fin(p?.time_s));
}

// The lap table's delta to the best lap, and its bar width.
// What a session card draws: the trace of the session's fastest complete lap when the row carries
// its laps and that lap has one, else the summary's track preview.
export function cardPreviewPoints(row: Record<string, any>): unknown {
  const laps: Lap[] = Array.isArray(row?.laps) ? row.laps : [];
  let best: Lap | null = null;
  for (const lap of laps)
    if (!lapIsPartial(lap) && fin(lap.lap_time_s) && lap.lap_time_s > 0 && (!best || lap.lap_time_s < best.lap_time_s!)) best = lap;
  return Array.isArray(best?.trace_points) && best.trace_points.length > 0 ? best.trace_points : row?.track_preview;
}

export function lapBest(run: Run): number | null {
  const stated = run?.stats?.best_lap_s;
  if (fin(stated) && stated > 0) return stated;
  const times = (run?.laps ?? []).filter((l: Lap) => !lapIsPartial(l) && fin(l.lap_time_s) && l.lap_time_s > 0).map((l: Lap) => l.lap_time_s);
  return times.length ? Math.min(...times) : null;
}

export function deltaText(time: unknown, best: number | null): string {
  if (!fin(time) || best === null) return '—';
  const d = time - best;
  return Math.abs(d) <= 0.001 ? 'лучший' : '+' + d.toFixed(3);
}

// Laps remaining at a chosen stint's end, or null ("—").
export function lapsRemaining(stintLaps: Lap[], fuelValues: number[], excluded: Set<number>): number | null {
  const last = stintLaps[stintLaps.length - 1];
  if (!last || !lapIsValid(last) || last.telemetry_complete === false || excluded.has(last.lap_number)) return null;
  if (!fin(last.fuel_end_l) || last.fuel_end_l < 0 || fuelValues.length < 3) return null;
  const mean = fuelValues.reduce((a, b) => a + b, 0) / fuelValues.length;
  return mean > 0 ? Math.floor(last.fuel_end_l / mean) : null;
}

// The sector differences of a lap against the reference lap, "0.000" below half a millisecond.
export function referenceLap(laps: Lap[]): Lap | null {
  return laps.find((l) => l.is_reference === true && !lapIsPartial(l) && fin(l.lap_time_s) && l.lap_time_s > 0) ?? null;
}

// A sector that is not a time (0 s after a pit stop, missing) has no difference: set against a
// real sector it would read as a gain of that whole sector.
export function sectorDelta(lap: Lap, reference: Lap | null, index: number): number | null {
  if (!reference || lapIsPartial(lap)) return null;
  const a = lap?.sectors?.[index];
  const b = reference?.sectors?.[index];
  if (!fin(a) || !fin(b) || a <= 0 || b <= 0) return null;
  const d = a - b;
  return Math.abs(d) < 0.0005 ? 0 : d;
}

// A sector difference as the table prints it: "0.000" for none, else signed with three decimals.
export function sectorDeltaText(d: number): string {
  return d === 0 ? '0.000' : (d > 0 ? '+' : '-') + Math.abs(d).toFixed(3);
}

export const rankColours = ['var(--theme-purple, #cf8bea)', 'var(--theme-orange, #f29a69)', 'var(--theme-cyan, #5abdd2)',
  'var(--theme-positive, #63c99f)', 'var(--theme-yellow, #dfcf75)', 'var(--theme-pink, #e28ba5)'];

// One stop of the pit history as the stint analysis shows it, from the stop record the service
// stores with the run. Entry and exit are bounded by estimated relocations, so their times and
// the total carry the estimate mark; the standing time is measured between samples.
export type PitStatus = 'servicing' | 'exiting' | 'completed' | 'interrupted';
export interface PitStopTime { seconds: number; estimated: boolean }
export interface PitStopLine {
  entryLap: number | null;
  endLap: number | null;
  status: PitStatus | null;
  total: PitStopTime | null;
  entry: PitStopTime | null;
  stationary: PitStopTime | null;
  exit: PitStopTime | null;
  fuelAdded: number | null;
  tyreChange: boolean;
}

const pitStatuses = new Set(['servicing', 'exiting', 'completed', 'interrupted']);

export function pitStopLine(stop: Record<string, any>, laps: Lap[] = []): PitStopLine {
  const estimated = stop?.boundaries_estimated !== false;
  const time = (v: unknown, mark: boolean): PitStopTime | null => (fin(v) && v >= 0 ? { seconds: v, estimated: mark } : null);
  // The laps are labelled as the table labels them.
  const shown = (n: unknown): number | null => {
    if (!fin(n)) return null;
    const lap = laps.find((l) => l.lap_number === n);
    return lap ? Number(shownLapNumber(lap)) : n;
  };
  return {
    entryLap: shown(stop?.entry_lap_number ?? stop?.lap_number),
    endLap: shown(stop?.end_lap_number),
    status: pitStatuses.has(stop?.status) ? (stop.status as PitStatus) : null,
    total: time(stop?.total_duration_s, estimated),
    entry: time(stop?.entry_duration_s, estimated),
    stationary: time(stop?.stationary_duration_s, false),
    exit: time(stop?.exit_duration_s, estimated),
    fuelAdded: fin(stop?.fuel_added_l) && stop.fuel_added_l >= 0 ? stop.fuel_added_l : null,
    tyreChange: stop?.tyre_change_inferred === true,
  };
}
