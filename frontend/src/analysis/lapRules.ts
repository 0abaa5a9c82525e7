// Rules over recorded laps and sessions on top of the lap model: validity, pit effects, lap
// statistics and stints, clean comparable laps, recurring coaching findings, comparison hints,
// and the display helpers every screen shares.
import { buildLapTrace, compareWindow, detectTurns, trackOutline, turnMetrics, windowIsClean, type LapTrace, type RawPoint } from './lapModel';

export const analysisConstants = { minimumLaps: 3, minimumShare: 0.6, lossSeconds: 0.05, coastSeconds: 0.2, pedalMetres: 10, speedKph: 3 };

export const practices = [
  { practice: 'coast', key: 'coast', threshold: 0.2, direction: 1 },
  { practice: 'early-brake', key: 'brake', threshold: 10, direction: -1 },
  { practice: 'late-throttle', key: 'throttle', threshold: 10, direction: 1 },
  { practice: 'apex-speed', key: 'speed', threshold: 3, direction: -1 },
] as const;

export type Lap = Record<string, any>;
export type Run = Record<string, any>;
const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function lapIsValid(lap: Lap): boolean {
  if (!fin(lap?.lap_time_s) || lap.lap_time_s <= 0) return false;
  if (lap.is_partial === false) return true;
  return lap.is_partial === undefined && fin(lap.sample_count) && lap.sample_count >= 20 &&
    Array.isArray(lap.sectors) && lap.sectors.length === 3 && lap.sectors.every((s: unknown) => fin(s) && s > 0);
}

// A stop still open (servicing or exiting) reaches to the lap being driven; a closed one only to
// the lap it ended in. An interrupted stop ends where the service closed it, as the service marks
// its laps: its own lap when no end lap was recorded.
export function lapIsPitAffected(lap: Lap, pitStops: any[] = []): boolean {
  if (lap?.has_pit_stop === true || lap?.has_refuel === true) return true;
  const n = lap?.lap_number;
  return pitStops.some((p) => {
    const from = p?.entry_lap_number ?? p?.lap_number;
    if (!fin(from) || !fin(n) || n < from) return false;
    if (p.status === 'completed') return fin(p.end_lap_number) && n <= p.end_lap_number;
    if (p.status === 'interrupted') return n <= (fin(p.end_lap_number) ? p.end_lap_number : p.lap_number);
    return true;
  });
}

export function pitMarker(lap: Lap, pitStops: any[] = []): 'stop' | 'refuel' | null {
  if (pitStops.some((p) => p?.lap_number === lap?.lap_number)) return 'stop';
  return lap?.has_refuel === true ? 'refuel' : null;
}

export function median(values: number[]): number | null {
  if (!values.length) return null;
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

export function lapStatistics(laps: Lap[]) {
  const times = laps.filter(lapIsValid).map((l) => l.lap_time_s as number);
  const med = median(times);
  const mean = times.length ? times.reduce((a, b) => a + b, 0) / times.length : 0;
  return {
    count: times.length,
    best: times.length ? Math.min(...times) : null,
    median: med,
    stable: med === null ? 0 : times.filter((t) => Math.abs(t - med) <= 0.3).length,
    consistency: times.length >= 2 ? Math.sqrt(times.reduce((a, t) => a + (t - mean) ** 2, 0) / times.length) : null,
  };
}

export function splitStints(run: Run, excluded: Set<number> = new Set()) {
  const pits = Array.isArray(run?.pit_stops) ? run.pit_stops : [];
  const laps = [...(run?.laps ?? [])].sort((a, b) => a.lap_number - b.lap_number);
  const stints: Lap[][] = [];
  let current: Lap[] = [];
  for (const lap of laps) {
    if (lapIsPitAffected(lap, pits)) {
      if (current.length) stints.push(current);
      current = [];
      continue;
    }
    const prev = current[current.length - 1];
    if (prev && pits.some((p: any) => {
      const entry = p?.entry_lap_number ?? p?.lap_number;
      return fin(entry) && entry > prev.lap_number && entry < lap.lap_number;
    })) {
      stints.push(current);
      current = [];
    }
    current.push(lap);
  }
  if (current.length) stints.push(current);
  return stints.map((stintLaps, i) => {
    const eligible = stintLaps.filter((l) => lapIsValid(l) && !excluded.has(l.lap_number));
    const fuelLaps = eligible.filter((l) => l.telemetry_complete !== false && fin(l.fuel_used_l) && l.fuel_used_l >= 0);
    const span = stintLaps[stintLaps.length - 1].lap_number - stintLaps[0].lap_number + 1;
    const fuelTotal = fuelLaps.length === span ? fuelLaps.reduce((a, l) => a + l.fuel_used_l, 0) : null;
    const times = eligible.map((l) => l.lap_time_s as number);
    return {
      number: i + 1,
      laps: stintLaps,
      eligible,
      statistics: lapStatistics(eligible),
      fuelLaps,
      fuelTotal,
      fuelAverage: fuelTotal !== null && fuelLaps.length ? fuelTotal / fuelLaps.length : null,
      paceChange: times.length >= 6 ? (median(times.slice(-3)) as number) - (median(times.slice(0, 3)) as number) : null,
    };
  });
}

// A lap's trace, built once per trace-point list and lap time: the sessions, training and
// comparison views ask for the same laps' traces many times over. Traces are only read.
const traces = new WeakMap<object, Map<unknown, LapTrace | null>>();
export function lapTrace(lap: Lap): LapTrace | null {
  const points = lap?.trace_points;
  if (!Array.isArray(points)) return buildLapTrace(points as RawPoint[], lap?.lap_time_s);
  let byTime = traces.get(points);
  if (!byTime) traces.set(points, (byTime = new Map()));
  if (!byTime.has(lap.lap_time_s)) byTime.set(lap.lap_time_s, buildLapTrace(points as RawPoint[], lap.lap_time_s));
  return byTime.get(lap.lap_time_s) as LapTrace | null;
}

export function cleanComparableLaps(runs: Run[]) {
  const out: { run: Run; lap: Lap; trace: LapTrace }[] = [];
  for (const run of runs) {
    for (const lap of run?.laps ?? []) {
      if (!lapIsValid(lap) || lap.telemetry_complete === false || lap.trajectory_continuous === false) continue;
      if (lapIsPitAffected(lap, run.pit_stops ?? [])) continue;
      const trace = lapTrace(lap);
      if (!trace || !trace.closed || trace.estimatedTime) continue;
      out.push({ run, lap, trace });
    }
  }
  return out.sort((a, b) => a.lap.lap_time_s - b.lap.lap_time_s ||
    String(a.run.session_id).localeCompare(String(b.run.session_id)) || a.lap.lap_number - b.lap.lap_number);
}

export function isOwnLiveSession(run: Run): boolean {
  return !run?.imported_at && !String(run?.session_id ?? '').startsWith('import-') && (run?.recording_source ?? 'live') === 'live';
}

export function sameTrackAndCar(a: Run, b: Run): boolean {
  const ta = String(a?.track_name ?? '').trim().toLowerCase();
  const tb = String(b?.track_name ?? '').trim().toLowerCase();
  return !!ta && ta === tb && a?.car_id != null && a.car_id === b?.car_id;
}

export function sessionOrigin(run: Run): 'catalog' | 'import' | null {
  if (run?.catalog_publication_id) return 'catalog';
  if (run?.imported_at || String(run?.session_id ?? '').startsWith('import-')) return 'import';
  return null;
}

export function carGroup(value: unknown): string | null {
  const text = String(value ?? '').trim().toUpperCase();
  return /^GR[A-Z0-9]$/.test(text) ? text : null;
}

export function carGroupLabel(group: string): string {
  return 'Gr.' + group.slice(2);
}

type Row = Record<string, number>;

export function matchPractice(rows: Row[], minimumCount = 1, minimumShare = analysisConstants.minimumShare) {
  for (const p of practices) {
    const meeting = rows.filter((r) => fin(r[p.key]) && r[p.key] * p.direction >= p.threshold);
    if (meeting.length >= minimumCount && rows.length > 0 && meeting.length / rows.length >= minimumShare) {
      return {
        practice: p.practice, count: meeting.length, total: rows.length,
        value: median(meeting.map((r) => r[p.key])) as number,
        supports: (r: Row) => fin(r[p.key]) && r[p.key] * p.direction >= p.threshold,
      };
    }
  }
  return null;
}

function medianOf(rows: Row[], key: string) {
  const values = rows.map((r) => r[key]).filter(fin);
  return { value: median(values), count: values.length };
}

// The recurring finding of a turn's rows, or null.
export function recurringFinding(rows: Row[]) {
  const finite = rows.filter((r) => fin(r.loss));
  const losing = finite.filter((r) => r.loss >= analysisConstants.lossSeconds);
  if (losing.length < analysisConstants.minimumLaps || losing.length / Math.max(1, finite.length) < analysisConstants.minimumShare) return null;
  const matched = matchPractice(losing, analysisConstants.minimumLaps);
  const loss = median(losing.map((r) => r.loss)) as number;
  const supporting = matched ? losing.filter(matched.supports) : losing;
  const example = supporting.reduce((best, r) => (Math.abs(r.loss - loss) < Math.abs(best.loss - loss) ? r : best), supporting[0]);
  return { practice: matched?.practice ?? 'repeat', value: matched?.value ?? null, loss, repeats: losing.length, compared: finite.length, example };
}

export function coachingHistory(runs: Run[], sessionId: string, reference: { run: Run; lap: Lap; trace: LapTrace } | null, excluded: Set<string> = new Set()) {
  const steps = coachingHistorySteps(runs, sessionId, reference, excluded);
  let step = steps.next();
  while (!step.done) step = steps.next();
  return step.value;
}

// The same history, pausing after each session, so a screen can spread a long archive over
// several tasks of its event loop.
export function* coachingHistorySteps(runs: Run[], sessionId: string, reference: { run: Run; lap: Lap; trace: LapTrace } | null,
  excluded: Set<string> = new Set()) {
  const own = runs.filter(isOwnLiveSession);
  const current = own.find((r) => r.session_id === sessionId);
  if (!current) return null;
  const ref = reference && sameTrackAndCar(reference.run, current) ? reference : null;
  const turns = ref ? detectTurns(ref.trace) : [];
  const history = own.filter((r) => sameTrackAndCar(r, current))
    .sort((a, b) => String(a.started_at ?? '').localeCompare(String(b.started_at ?? '')) || String(a.session_id).localeCompare(String(b.session_id)));
  // Whether the reference itself can be measured in each turn: the same for every session.
  const referenceMeasured = turns.map((turn) => !!ref && turnMetrics(ref.trace, turn.start, turn.end) !== null);
  const sessions = [];
  for (const run of history) {
    yield;
    sessions.push(historyEntry(run));
  }
  function historyEntry(run: Run) {
    const counted = (run.laps ?? []).filter((l: Lap) => lapIsValid(l) && !lapIsPitAffected(l, run.pit_stops ?? []) &&
      !excluded.has(run.session_id + ':' + l.lap_number));
    const clean = cleanComparableLaps([{ ...run, laps: counted }]);
    const perTurn = turns.map((turn, k) => {
      const rows: Row[] = [];
      if (ref) {
        for (const c of clean) {
          if (c.run.session_id === ref.run.session_id && c.lap.lap_number === ref.lap.lap_number) continue;
          if (Math.abs(c.trace.length - ref.trace.length) > 0.1 * ref.trace.length) continue;
          const cmp = compareWindow(c.trace, ref.trace, turn.start, turn.end);
          if (!cmp || !referenceMeasured[k]) continue;
          const event = (key: string) => cmp.events.find((e) => e.key === key)?.delta ?? NaN;
          rows.push({
            lap: c.lap.lap_number, loss: cmp.current.time - cmp.baseline.time, time: cmp.current.time,
            referenceTime: cmp.baseline.time, coast: cmp.current.coastTime - cmp.baseline.coastTime,
            speed: cmp.current.minSpeed - cmp.baseline.minSpeed, exitSpeed: cmp.current.exitSpeed - cmp.baseline.exitSpeed,
            brake: event('brakeStart'), throttle: event('throttleOpen'),
          });
        }
      }
      const losses = rows.filter((r) => r.loss >= analysisConstants.lossSeconds).length;
      const summary: Record<string, unknown> = { count: rows.length, losses, share: rows.length ? losses / rows.length : 0 };
      for (const key of ['time', 'referenceTime', 'loss', 'coast', 'speed', 'exitSpeed', 'brake', 'throttle']) summary[key] = medianOf(rows, key);
      return { turn, rows, summary, medianLoss: median(rows.map((r) => r.loss).filter(fin)), finding: recurringFinding(rows) };
    });
    return { run, statistics: lapStatistics(counted), excluded: (run.laps ?? []).filter((l: Lap) => !counted.includes(l)), turns: perTurn };
  }
  const currentEntry = sessions.find((s) => s.run.session_id === sessionId) ?? null;
  let goal: (typeof sessions)[number]['turns'][number] | null = null;
  let goalScore = -Infinity;
  for (const t of currentEntry?.turns ?? []) {
    if (!t.finding) continue;
    const score = (t.finding.loss * t.finding.repeats) / t.finding.compared;
    if (score > goalScore || (score === goalScore && goal && t.turn.progress < goal.turn.progress)) {
      goal = t;
      goalScore = score;
    }
  }
  return { history: sessions, current: currentEntry, goal, reference: ref, turns };
}

export function sectionHint(section: { delta: number; current: any; baseline: any } | null, sameCar: boolean, estimated: boolean) {
  if (!section || !sameCar || estimated || !(section.delta >= 0.01)) return null;
  const coast = section.current.coastTime - section.baseline.coastTime;
  if (coast >= 0.2) return { kind: 'coast', value: coast };
  const exit = section.baseline.exitSpeed - section.current.exitSpeed;
  if (exit >= 3) return { kind: 'exit', value: exit };
  const min = section.baseline.minSpeed - section.current.minSpeed;
  if (min >= 3) return { kind: 'minimum', value: min };
  return null;
}

export function comparisonEvidence(comparison: ReturnType<typeof compareWindow>, sameCar: boolean, wholeLap: boolean) {
  if (!comparison || comparison.estimatedTime || !sameCar || wholeLap || comparison.delta < 0.05) return null;
  const event = (key: string) => comparison.events.find((e) => e.key === key)?.delta ?? NaN;
  return matchPractice([{
    coast: comparison.current.coastTime - comparison.baseline.coastTime,
    speed: comparison.current.minSpeed - comparison.baseline.minSpeed,
    brake: event('brakeStart'),
    throttle: event('throttleOpen'),
  }]);
}

export function paceReviewState(count: number, stable: number, paceChange: number | null): 'data' | 'trend' | 'repeat' | 'compare' {
  if (count < 3) return 'data';
  if (count >= 6 && fin(paceChange) && Math.abs(paceChange) >= 0.3) return 'trend';
  if (stable / count < 0.6) return 'repeat';
  return 'compare';
}

export function formatLapTime(value: unknown): string {
  if (!fin(value) || value <= 0) return '—';
  const ms = Math.round(value * 1000);
  const minutes = Math.floor(ms / 60000);
  const seconds = Math.floor((ms % 60000) / 1000);
  return `${minutes}:${String(seconds).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
}

export function runBestLap(run: Run): number | null {
  if (fin(run?.best_lap_s) && run.best_lap_s > 0) return run.best_lap_s;
  const times = (run?.laps ?? []).filter(lapIsValid).map((l: Lap) => l.lap_time_s as number);
  return times.length ? Math.min(...times) : null;
}

export function bestCleanLap(laps: Lap[]): Lap | null {
  let best: Lap | null = null;
  for (const lap of laps ?? []) {
    if (lap.is_partial === true || lap.telemetry_complete === false) continue;
    const trace = lapTrace(lap);
    if (!trace || !trace.closed || !windowIsClean(trace, 0, 1)) continue;
    if (!best || lap.lap_time_s < best.lap_time_s) best = lap;
  }
  return best;
}

export function shownLapNumber(lap: Lap): number {
  return lap?.session_lap_number ?? lap?.lap_number;
}

// Texts joined by a middle dot, the missing and blank ones left out, so a record without a car
// reads "BB Raceway", never "BB Raceway ·".
export function dotJoined(parts: unknown[]): string {
  return parts.filter((p): p is string | number => (typeof p === 'string' && p.trim() !== '') || fin(p)).map(String).join(' · ');
}

// A lap's top speed in km/h, or null: a lap stored without speed readings carries 0, which no
// driven lap has.
export function lapTopSpeed(lap: Lap): number | null {
  return fin(lap?.vmax_kph) && lap.vmax_kph > 0 ? lap.vmax_kph : null;
}

// A pit stop's tyre change as the driver reads it, live and in the history alike: the service's
// inference marked as one, "no" for a stop without, "--" without a stop (null).
export function tyreChangeText(inferred: boolean | null, t: (key: string) => string): string {
  if (inferred === null) return '--';
  return inferred ? '≈ ' + t('да') : t('нет');
}

export function formatSeconds3(value: unknown): string {
  return fin(value) ? value.toFixed(3) : '—';
}

export function csvText(table: { columns: string[]; rows: unknown[][] }): string {
  const quote = (v: unknown) => '"' + (v === null || v === undefined ? '' : String(v)).replace(/"/g, '""') + '"';
  return '\uFEFF' + [table.columns, ...table.rows].map((r) => r.map(quote).join(',')).join('\n');
}

export function favouritesFirst<T>(list: T[], isFavourite: (x: T) => boolean, isEnabled: (x: T) => boolean): T[] {
  const rank = (x: T) => (!isEnabled(x) ? 2 : isFavourite(x) ? 0 : 1);
  return list.map((x, i) => ({ x, i })).sort((a, b) => rank(a.x) - rank(b.x) || a.i - b.i).map((e) => e.x);
}

export function speedColourScale(values: unknown[]) {
  const ok = values.filter((v): v is number => fin(v) && v >= 0);
  const min = ok.length ? Math.min(...ok) : 0;
  const max = ok.length ? Math.max(...ok) : 0;
  const colour = (v: unknown) => {
    if (!fin(v) || v < 0) return 'var(--theme-muted, #8c9ea4)';
    const f = max === min ? 0.5 : Math.min(1, Math.max(0, (v - min) / (max - min)));
    return `hsl(${f * 120} 90% var(--theme-plot-lightness, 60%))`;
  };
  return { min, max, colour, gradient: [colour(min), colour((min + max) / 2), colour(max)] };
}

export function pedalState(sample: { throttle?: unknown; brake?: unknown; trace_break?: unknown }): 'missing' | 'coast' | 'brake' | 'throttle' {
  if (sample?.trace_break === true || !fin(sample?.throttle) || !fin(sample?.brake)) return 'missing';
  if (sample.throttle < 3 && sample.brake < 3) return 'coast';
  if (sample.brake >= 3) return 'brake';
  return 'throttle';
}

export function zoomAt(camera: { zoom: number; x: number; y: number }, factor: number, anchor: { x: number; y: number }) {
  const zoom = Math.min(40, Math.max(1, camera.zoom * factor));
  const k = zoom / camera.zoom;
  return { zoom, x: anchor.x - (anchor.x - camera.x) / k, y: anchor.y - (anchor.y - camera.y) / k };
}

export function laneOffset(points: { x: number; z: number }[], outline: { x: number; z: number }[], amount: number) {
  const distinct = outline.filter((p, i) => i === 0 || p.x !== outline[i - 1].x || p.z !== outline[i - 1].z);
  if (distinct.length < 2) throw new Error('Track lanes require at least two distinct points');
  const normals = distinct.map((_, i) => {
    const a = distinct[Math.max(0, i - 1)], b = distinct[Math.min(distinct.length - 1, i + 1)];
    const dx = b.x - a.x, dz = b.z - a.z, len = Math.hypot(dx, dz) || 1;
    return { x: -dz / len, z: dx / len };
  });
  return points.map((p) => {
    let best = 0, bestD = Infinity, bestT = 0;
    for (let i = 1; i < distinct.length; i++) {
      const a = distinct[i - 1], b = distinct[i];
      const dx = b.x - a.x, dz = b.z - a.z, len2 = dx * dx + dz * dz;
      const t = len2 > 0 ? Math.min(1, Math.max(0, ((p.x - a.x) * dx + (p.z - a.z) * dz) / len2)) : 0;
      const d = Math.hypot(p.x - (a.x + dx * t), p.z - (a.z + dz * t));
      if (d < bestD) { bestD = d; best = i; bestT = t; }
    }
    const n0 = normals[best - 1], n1 = normals[best];
    const nx = n0.x + (n1.x - n0.x) * bestT, nz = n0.z + (n1.z - n0.z) * bestT;
    const len = Math.hypot(nx, nz) || 1;
    return { ...p, x: p.x + (nx / len) * amount, z: p.z + (nz / len) * amount };
  });
}

export function frictionCircle(points: Array<Record<string, any>>) {
  const pairs = (points ?? []).filter((p) => fin(p?.lateral_g) && fin(p?.longitudinal_g)).map((p) => ({
    lat: p.lateral_g as number, lon: p.longitudinal_g as number,
    phase: fin(p.brake) && p.brake >= 3 ? 'brake' : fin(p.throttle) && p.throttle >= 3 ? 'gas' : fin(p.throttle) && fin(p.brake) ? 'coast' : 'unknown',
  }));
  const mags = pairs.map((p) => Math.hypot(p.lat, p.lon)).sort((a, b) => a - b);
  const p995 = mags.length ? mags[Math.min(mags.length - 1, Math.floor(0.995 * (mags.length - 1)))] : 0;
  const limit = Math.ceil(2 * Math.max(1.5, p995)) / 2;
  const step = Math.max(1, Math.ceil(pairs.length / 500));
  return { limit, peak: mags.length ? mags[mags.length - 1] : 0, dots: pairs.filter((_, i) => i % step === 0) };
}

export { trackOutline };
