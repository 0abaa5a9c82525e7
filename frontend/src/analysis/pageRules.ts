// The analysis page's rules: lap options of a session, the choice of laps A and B, the fastest
// complete lap, the full-telemetry rows of a lap, and the exported turn metrics.
import { buildLapTrace, type LapTrace } from './lapModel';
import { csvText, shownLapNumber, type Lap } from './lapRules';

export interface LapOption {
  number: number;
  archiveNumber: number;
  reference: boolean;
  complete: boolean;
  trace: LapTrace;
  lap: Lap;
}

// One option per lap that yields a lap model, newest first.
export function lap_options(laps: Lap[] | null | undefined): LapOption[] {
  const out: LapOption[] = [];
  for (const lap of laps ?? []) {
    const trace = buildLapTrace(lap?.trace_points, lap?.lap_time_s);
    if (!trace) continue;
    out.push({
      number: Math.max(1, Number(shownLapNumber(lap)) || 1),
      archiveNumber: lap.lap_number,
      reference: lap.is_reference === true,
      complete: lap.is_partial !== true && trace.closed && lap.telemetry_complete !== false,
      trace,
      lap,
    });
  }
  return out.sort((a, b) => b.number - a.number);
}

export function choose_lap_a(options: LapOption[], requested: number | null): LapOption | null {
  return options.find((o) => o.number === requested) ?? options.find((o) => o.reference) ?? options[0] ?? null;
}

export function tracks_differ(a: unknown, b: unknown): boolean {
  const ta = typeof a === 'string' ? a.trim().toLowerCase() : '';
  const tb = typeof b === 'string' ? b.trim().toLowerCase() : '';
  return !!ta && !!tb && ta !== tb;
}

export function choose_lap_b(options: LapOption[], requested: number | null, context: { sameSession: boolean; lapA: LapOption | null; trackA: unknown; trackB: unknown; loadingB: boolean }): LapOption | null {
  if (context.loadingB || requested === null || tracks_differ(context.trackA, context.trackB)) return null;
  const option = options.find((o) => o.number === requested) ?? null;
  if (option && context.sameSession && option === context.lapA) return null;
  if (option && context.sameSession && context.lapA && option.number === context.lapA.number) return null;
  return option;
}

// Shortest complete lap, ties by number; never lap A of the same session.
export function fastest_complete_lap(options: LapOption[], exclude: LapOption | null = null): LapOption | null {
  let best: LapOption | null = null;
  for (const o of options) {
    if (!o.complete || (exclude && o.number === exclude.number)) continue;
    if (!best || o.trace.duration < best.trace.duration || (o.trace.duration === best.trace.duration && o.number < best.number)) best = o;
  }
  return best;
}

// The channels the workspace reads from full-telemetry rows: a text cell in one of them means the
// table cannot be trusted. Other columns (labels, raw codes) may hold text; they read as none.
export const fullTelemetryChannels = new Set([
  'time_s', 'x', 'z', 'speed', 'throttle', 'brake', 'gear', 'rpm', 'steering', 'lateral_g', 'longitudinal_g', 'vertical_g', 'slip',
  'fuel_level', 'fuel_l', 'fuel_level_l', 'tyre_temp_fl', 'tyre_temp_fr', 'tyre_temp_rl', 'tyre_temp_rr',
]);

// Full-telemetry rows of a lap telemetry answer: its {columns, rows} turned into objects. Null when
// the table lacks the time column or holds a non-numeric cell in a channel the workspace reads, so
// that side stays on the lap model.
export function full_telemetry_rows(answer: unknown): Record<string, number | null>[] | null {
  const table = (answer as { full_telemetry?: any } | null)?.full_telemetry;
  if (!table || !Array.isArray(table.columns) || !Array.isArray(table.rows)) return null;
  const columns = table.columns as unknown[];
  if (!columns.every((c) => typeof c === 'string')) return null;
  if (!columns.includes('time_s')) return null;
  const out: Record<string, number | null>[] = [];
  for (const row of table.rows as unknown[]) {
    if (!Array.isArray(row) || row.length !== columns.length) return null;
    const obj: Record<string, number | null> = {};
    for (let i = 0; i < columns.length; i++) {
      const name = columns[i] as string;
      const v = row[i];
      if (v === null) obj[name] = null;
      else if (typeof v === 'number' && Number.isFinite(v)) obj[name] = v;
      else if (typeof v === 'boolean') obj[name] = v ? 1 : 0;
      else if (fullTelemetryChannels.has(name)) return null;
      else obj[name] = null;
    }
    if (obj.time_s === null) return null;
    out.push(obj);
  }
  return out.length ? out : null;
}

// The row whose time is nearest to `seconds` (binary search), only within half a second.
export function nearest_row(rows: Record<string, number | null>[], seconds: number): Record<string, number | null> | null {
  if (!rows.length) return null;
  const base = rows[0].time_s as number;
  let lo = 0;
  let hi = rows.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((rows[mid].time_s as number) - base < seconds) lo = mid + 1;
    else hi = mid;
  }
  const candidates = [rows[lo], rows[Math.max(0, lo - 1)]];
  const best = candidates.reduce((a, b) => (Math.abs((a.time_s as number) - base - seconds) <= Math.abs((b.time_s as number) - base - seconds) ? a : b));
  return Math.abs((best.time_s as number) - base - seconds) <= 0.5 ? best : null;
}

export interface AnalysisMetric { name: string; unit: string; a: number | null; b: number | null }

export interface AnalysisExport {
  session: string;
  comparisonSession?: string;
  lapA: number;
  lapB: number | null;
  scope: string;
  estimatedTiming: boolean;
  metrics: AnalysisMetric[];
}

export function analysis_file_name(sessionId: string | null, lapA: number, extension: 'csv' | 'json'): string {
  return 'analysis-' + (sessionId || 'session') + '-' + lapA + '.' + extension;
}

// Every cell quoted, so a comma in a translated label cannot shift the columns; the header line
// keeps its plain form.
export function analysis_csv(doc: AnalysisExport): string {
  const text = csvText({ columns: ['metric', 'unit', 'A', 'B'], rows: doc.metrics.map((m) => [m.name, m.unit, m.a, m.b]) });
  const body = text.slice(text.indexOf('\n') + 1);
  return '\uFEFF' + 'metric,unit,A,B\n' + body + '\n';
}

export function analysis_json(doc: AnalysisExport): string {
  return JSON.stringify(doc, null, 2);
}
