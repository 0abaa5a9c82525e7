// The trajectory page's turn panel and map layers: the turns of the reference outline mapped
// onto lap A, the metric rows of A and B in the focus window (also the exported metrics), the
// window chart's 181 points, the map layers with their availability and colours, and the event
// markers of a turn. Pure functions over lap models.
import {
  compareWindow, detectTurns, lateralOffset, mapWindow, pointAtProgress, trackOutline, turnMetrics,
  type LapTrace, type TracePoint, type Turn, type TurnMetrics,
} from './lapModel';
import { has_breaks } from './workspace';
import { pedalState } from './lapRules';
import { mapMuted, pedalColours } from './mapView';

const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// Turns found on the outline lap, each moved onto lap A: its window is the outline window mapped
// onto A and its progress the centre of that window. Turns that do not map are left out.
export function turns_on_lap(outlineLap: LapTrace, a: LapTrace): Turn[] {
  const found = detectTurns(outlineLap, trackOutline(outlineLap.samples));
  if (outlineLap === a) return found;
  const out: Turn[] = [];
  for (const turn of found) {
    const mapped = mapWindow(outlineLap, a, turn.start, turn.end);
    if (!mapped) continue;
    const progress = (mapped.start + mapped.end) / 2;
    out.push({ ...turn, start: mapped.start, end: mapped.end, progress, world: pointAtProgress(a, progress) });
  }
  return out;
}

export interface TurnRow {
  turn: Turn;
  a: TurnMetrics | null;
  b: TurnMetrics | null;
  delta: number | null;
  comparison: ReturnType<typeof compareWindow>;
}

export function turn_rows(turns: Turn[], a: LapTrace, b: LapTrace | null): TurnRow[] {
  return turns.map((turn) => {
    const comparison = b ? compareWindow(a, b, turn.start, turn.end) : null;
    return {
      turn, comparison,
      a: comparison?.current ?? turnMetrics(a, turn.start, turn.end),
      b: comparison?.baseline ?? null,
      delta: comparison ? comparison.delta : null,
    };
  });
}

export type MetricUnit = 'distance' | 'speed' | '%' | 's' | 'g' | '';

export interface MetricRow {
  label: string;
  unit: MetricUnit;
  a: number | null;
  b: number | null;
  // Shown as unavailable with this reason.
  unavailable?: string;
  // A time row whose timing was reconstructed from speed.
  estimated?: boolean;
}

export interface Offsets { apexA: number | null; apexB: number | null; maxA: number | null; maxB: number | null }

// Lateral offsets against the other lap: at the apex, and the largest over the window's points.
export function window_offsets(a: LapTrace, b: LapTrace | null, window: { start: number; end: number }, ma: TurnMetrics | null, mb: TurnMetrics | null,
  mapped: { start: number; end: number } | null): Offsets {
  if (!b) return { apexA: null, apexB: null, maxA: null, maxB: null };
  const largest = (from: LapTrace, to: LapTrace, start: number, end: number) => {
    let best: number | null = null;
    for (let k = 0; k <= 20; k++) {
      const v = lateralOffset(from, to, start + ((end - start) * k) / 20);
      if (v !== null && (best === null || Math.abs(v) > Math.abs(best))) best = v;
    }
    return best;
  };
  const bw = mapped ?? window;
  return {
    apexA: ma ? lateralOffset(a, b, ma.apexDistance / a.length) : null,
    apexB: mb ? lateralOffset(b, a, mb.apexDistance / b.length) : null,
    maxA: largest(a, b, window.start, window.end),
    maxB: largest(b, a, bw.start, bw.end),
  };
}

export const surfaceMissing = 'Нет записанного канала состояния поверхности';

// The turn panel's rows in their fixed order.
export function metric_rows(a: TurnMetrics | null, b: TurnMetrics | null, offsets: Offsets, estimated: boolean): MetricRow[] {
  const v = (m: TurnMetrics | null, key: keyof TurnMetrics): number | null => {
    const x = m?.[key];
    return fin(x) ? x : null;
  };
  const row = (label: string, unit: MetricUnit, key: keyof TurnMetrics, time = false): MetricRow =>
    ({ label, unit, a: v(a, key), b: v(b, key), ...(time && estimated ? { estimated: true } : {}) });
  return [
    row('Торможение до апекса', 'distance', 'brakeDistance'),
    row('Скорость торможения', 'speed', 'brakeSpeed'),
    row('Макс. тормоз', '%', 'brakeMax'),
    row('Скорость входа', 'speed', 'entrySpeed'),
    row('Мин. скорость', 'speed', 'minSpeed'),
    row('Скорость выхода', 'speed', 'exitSpeed'),
    row('Апекс (Vmin)', 'distance', 'apexDistance'),
    row('Мин. радиус ≈', 'distance', 'radiusMin'),
    { label: 'Смещение к B / A ≈', unit: 'distance', a: offsets.apexA, b: offsets.apexB },
    { label: 'Макс. смещение ≈', unit: 'distance', a: offsets.maxA, b: offsets.maxB },
    row('Открытие газа', 'distance', 'throttleDistance'),
    row('Полный газ', 'distance', 'fullThrottleDistance'),
    row('Время участка', 's', 'time', true),
    row('Мин. передача', '', 'minGear'),
    row('Макс. боковая G ≈', 'g', 'lateralMax'),
    row('Накат', 's', 'coastTime', true),
    row('TCS', 's', 'tcsTime', true),
    row('Блокировки ≈', 's', 'lockTime', true),
    row('Пробуксовка ≈', 's', 'spinTime', true),
    { label: 'ABS', unit: '', a: null, b: null, unavailable: 'Пакет GT7 не содержит подтверждённого флага срабатывания ABS' },
    { label: 'Вибрации / поверхность', unit: '', a: null, b: null, unavailable: surfaceMissing },
  ];
}

// --- Window chart ---

export type WindowQuantity = 'speed' | 'inputs' | 'delta';
export const windowChartPoints = 181;

export interface WindowSample { share: number; a: TracePoint; b: TracePoint | null }

// 181 points across the focus window on A; B at the matching share of its mapped window (or the
// same share when the window does not map).
export function window_samples(a: LapTrace, b: LapTrace | null, window: { start: number; end: number }, mapped: { start: number; end: number } | null): WindowSample[] {
  const out: WindowSample[] = [];
  for (let i = 0; i < windowChartPoints; i++) {
    const f = i / (windowChartPoints - 1);
    const share = window.start + (window.end - window.start) * f;
    const bShare = mapped ? mapped.start + (mapped.end - mapped.start) * f : share;
    out.push({ share, a: pointAtProgress(a, share), b: b ? pointAtProgress(b, bShare) : null });
  }
  return out;
}

export interface WindowSeries { key: string; lap: 'a' | 'b'; values: (number | null)[]; segments: number[] }

// The series of one quantity with its scale; null when it cannot be drawn (Δ without B or with breaks).
export function window_chart(samples: WindowSample[], quantity: WindowQuantity, a: LapTrace, b: LapTrace | null): { series: WindowSeries[]; low: number; high: number } | null {
  const value = (p: TracePoint | null, key: 'speed' | 'throttle' | 'brake') => (p && !p.trace_break && fin(p[key]) ? (p[key] as number) : null);
  const segA = samples.map((s) => s.a.segment);
  const segB = samples.map((s) => s.b?.segment ?? 0);
  if (quantity === 'delta') {
    if (!b || has_breaks(a, b)) return null;
    const values = samples.map((s) => (s.b && !s.a.trace_break && !s.b.trace_break ? s.a.time - s.b.time : null));
    const m = Math.max(0.1, ...values.filter(fin).map(Math.abs));
    return { series: [{ key: 'delta', lap: 'a', values, segments: segA }], low: -m, high: m };
  }
  const keys = quantity === 'speed' ? (['speed'] as const) : (['throttle', 'brake'] as const);
  const series: WindowSeries[] = [];
  for (const key of keys) {
    series.push({ key, lap: 'a', values: samples.map((s) => value(s.a, key)), segments: segA });
    if (b) series.push({ key, lap: 'b', values: samples.map((s) => value(s.b, key)), segments: segB });
  }
  if (quantity === 'inputs') return { series, low: 0, high: 100 };
  return { series, low: 0, high: Math.max(100, ...series.flatMap((s) => s.values).filter(fin)) };
}

// --- Map layers ---

export type Layer = 'plain' | 'speed' | 'pedals' | 'coast' | 'delta' | 'gear' | 'lateral' | 'slip' | 'surface';

export const layers: { id: Layer; label: string }[] = [
  { id: 'plain', label: 'Траектории' },
  { id: 'speed', label: 'Скорость' },
  { id: 'pedals', label: 'Тормоз / газ' },
  { id: 'coast', label: 'Накат' },
  { id: 'delta', label: 'Выигрыш / потеря' },
  { id: 'gear', label: 'Передача' },
  { id: 'lateral', label: 'Боковая G' },
  { id: 'slip', label: 'Скольжение' },
  { id: 'surface', label: 'Поверхность' },
];

const channelOf: Partial<Record<Layer, string>> = { speed: 'speed', pedals: 'throttle', coast: 'throttle', gear: 'gear', lateral: 'lateral_g', slip: 'slip' };

// Why a layer cannot be chosen, or null when it can.
export function layer_unavailable(layer: Layer, a: LapTrace, lossPair: boolean): string | null {
  if (layer === 'surface') return surfaceMissing;
  if (layer === 'delta') return lossPair ? null : 'Нужны два полных круга с сопоставимыми траекториями.';
  const key = channelOf[layer];
  if (key && !a.samples.some((s) => fin(s[key]))) return 'Нет канала в записи';
  return null;
}

export function gear_colour(gear: unknown): string | null {
  return fin(gear) ? `hsl(${gear * 36} 70% var(--theme-plot-lightness, 60%))` : null;
}

// A sample's colour in the layers both maps offer: the speed scale of both laps, the pedal
// state, the gear.
export function sample_colour(kind: 'speed' | 'pedals' | 'gear', sample: TracePoint | Record<string, unknown>, speed: (v: unknown) => string): string {
  if (kind === 'speed') return speed(sample.speed);
  if (kind === 'pedals') return pedalColours[pedalState(sample)];
  return gear_colour(sample.gear) ?? mapMuted;
}

export function lateral_colour(g: unknown): string | null {
  return fin(g) ? `hsl(${Math.max(0, 190 - Math.abs(g) * 50)} 75% var(--theme-plot-lightness, 60%))` : null;
}

export function slip_colour(slip: unknown): string | null {
  return fin(slip) ? `hsl(${Math.max(0, 120 - Math.abs(slip) * 120)} 75% var(--theme-plot-lightness, 60%))` : null;
}

export interface TurnEventMarker { kind: 'apex' | 'brake' | 'throttle'; x: number; z: number; value: number | null }

// A turn's events on one lap: the apex, the braking point (the braking distance before the
// apex) and the throttle opening.
export function turn_events(trace: LapTrace, m: TurnMetrics | null): TurnEventMarker[] {
  if (!m) return [];
  const at = (distance: number) => pointAtProgress(trace, distance / trace.length);
  const out: TurnEventMarker[] = [];
  const apex = at(m.apexDistance);
  out.push({ kind: 'apex', x: apex.x, z: apex.z, value: m.minSpeed });
  if (fin(m.brakeDistance)) {
    const p = at(m.apexDistance - m.brakeDistance);
    out.push({ kind: 'brake', x: p.x, z: p.z, value: m.brakeDistance });
  }
  if (m.throttleOpen) out.push({ kind: 'throttle', x: m.throttleOpen.x, z: m.throttleOpen.z, value: m.throttleOpen.speed });
  return out;
}
