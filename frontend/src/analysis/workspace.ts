// The comparison workspace's rules: the chart channels, the visible window and its zoom, the 401
// compared positions, channel values and scales, the comparison appearance preference, the
// exported rows of the visible channels, the map's colourings, the values at the cursor, the
// friction circle and the loss sections. Pure functions over lap models.
import { pointAtProgress, pointAtTime, type LapTrace, type TracePoint } from './lapModel';
import { profile_storage } from '../prefs/storage';
import { theme_current, theme_palettes, theme_subscribe } from '../prefs/theme';
import { unit_convert, type UnitSystemId } from '../prefs/units';
import { nearest_row } from './pageRules';
import { sectionHint } from './lapRules';

export interface ChartChannel {
  id: string;
  label: string;
  unit: 'с' | 'speed' | '%' | '' | 'об/мин' | '°' | 'g' | 'temperature';
  colour: string;
  decimals: number;
}

export const chartChannels: ChartChannel[] = [
  { id: 'delta', label: 'Δ времени', unit: 'с', colour: 'var(--theme-orange, #f6bd60)', decimals: 3 },
  { id: 'speed', label: 'Скорость', unit: 'speed', colour: 'var(--theme-cyan, #59c8e6)', decimals: 0 },
  { id: 'throttle', label: 'Газ', unit: '%', colour: 'var(--theme-positive, #39dbc0)', decimals: 0 },
  { id: 'brake', label: 'Тормоз', unit: '%', colour: 'var(--theme-negative, #ff596a)', decimals: 0 },
  { id: 'coasting', label: 'Накат', unit: '%', colour: 'var(--theme-yellow, #e9ce71)', decimals: 0 },
  { id: 'gear', label: 'Передача', unit: '', colour: 'var(--theme-orange, #f4ad62)', decimals: 0 },
  { id: 'rpm', label: 'Обороты', unit: 'об/мин', colour: 'var(--theme-yellow, #e9d85e)', decimals: 0 },
  { id: 'steering', label: 'Руль', unit: '°', colour: 'var(--theme-positive, #71d4c7)', decimals: 1 },
  { id: 'lateral_g', label: 'Боковая G ≈', unit: 'g', colour: 'var(--theme-purple, #cea8eb)', decimals: 2 },
  { id: 'longitudinal_g', label: 'Продольная G ≈', unit: 'g', colour: 'var(--theme-negative, #eb9196)', decimals: 2 },
  { id: 'vertical_g', label: 'Вертикальная G ≈', unit: 'g', colour: 'var(--theme-info, #9dbde7)', decimals: 2 },
  { id: 'slip', label: 'Скольжение ≈', unit: '', colour: 'var(--theme-lime, #b7cc7f)', decimals: 2 },
  { id: 'tyres', label: 'Температура шин', unit: 'temperature', colour: 'var(--theme-text, #dce4e5)', decimals: 1 },
];

export const tyreSeries = [
  { id: 'tyre_temp_fl', colour: 'var(--theme-orange, #f4ad62)' },
  { id: 'tyre_temp_fr', colour: 'var(--theme-positive, #39dbc0)' },
  { id: 'tyre_temp_rl', colour: 'var(--theme-purple, #cea8eb)' },
  { id: 'tyre_temp_rr', colour: 'var(--theme-cyan, #59c8e6)' },
];

export const defaultChannels = [...chartChannels.slice(0, 10).map((c) => c.id), 'tyres'];
export const introChannels = ['delta', 'speed', 'throttle', 'brake', 'coasting'];

// --- Window ---

export interface ChartWindow { start: number; end: number }
export const fullWindow: ChartWindow = { start: 0, end: 1 };
const minimumWidth = 0.025;

export function window_zoom(window: ChartWindow, width: number, centre = (window.start + window.end) / 2): ChartWindow {
  const w = Math.min(1, Math.max(minimumWidth, width));
  let start = centre - w / 2;
  start = Math.min(1 - w, Math.max(0, start));
  return { start, end: start + w };
}

export const window_zoom_in = (w: ChartWindow, centre?: number) => window_zoom(w, (w.end - w.start) / 2, centre);
export const window_zoom_out = (w: ChartWindow, centre?: number) => window_zoom(w, (w.end - w.start) * 2, centre);

export function window_shift(w: ChartWindow, direction: 1 | -1): ChartWindow {
  const width = w.end - w.start;
  return window_zoom(w, width, (w.start + w.end) / 2 + direction * width);
}

// --- Positions and values ---

export const positionCount = 401;

export interface ComparedPosition {
  share: number;
  a: TracePoint;
  b: TracePoint | null;
}

export function has_breaks(a: LapTrace | null, b: LapTrace | null): boolean {
  return (a?.breaks.length ?? 0) > 0 || (b?.breaks.length ?? 0) > 0;
}

// 401 evenly spaced axis positions over the window; A by share (or by time on the time axis),
// B at the same share, or the same time when the laps have breaks.
export function compared_positions(a: LapTrace, b: LapTrace | null, window: ChartWindow, axis: 'distance' | 'time'): ComparedPosition[] {
  const out: ComparedPosition[] = [];
  for (let i = 0; i < positionCount; i++) out.push(compared_position(a, b, window.start + ((window.end - window.start) * i) / (positionCount - 1), axis));
  return out;
}

// The points of A and B at one axis position (the charts' positions and the cursor alike).
export function compared_position(a: LapTrace, b: LapTrace | null, share: number, axis: 'distance' | 'time'): ComparedPosition {
  const pa = axis === 'time' ? pointAtTime(a, share * a.duration) : pointAtProgress(a, share);
  const pb = b ? (has_breaks(a, b) ? pointAtTime(b, pa.time) : pointAtProgress(b, share)) : null;
  return { share, a: pa, b: pb };
}

const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function channel_value(channel: string, point: TracePoint | null, other: TracePoint | null, units: UnitSystemId): number | null {
  if (!point || point.trace_break) return null;
  if (channel === 'coasting') return point.throttle < 3 && point.brake < 3 ? 100 : 0;
  if (channel === 'delta') return other && !other.trace_break ? point.time - other.time : null;
  const v = point[channel];
  if (!fin(v)) return null;
  if (channel === 'speed') return unit_convert(units, 'speed', v);
  if (channel.startsWith('tyre_temp_')) return unit_convert(units, 'temperature', v);
  return v;
}

export interface ChannelScale { low: number; high: number }

// The vertical scale of one channel from the values in the window (A only for delta).
export function channel_scale(channel: string, values: number[]): ChannelScale {
  const ok = values.filter(fin);
  if (channel === 'throttle' || channel === 'brake' || channel === 'coasting') return { low: 0, high: 100 };
  if (channel === 'delta') {
    const m = Math.max(0.1, ...ok.map(Math.abs));
    return { low: -m, high: m };
  }
  if (channel === 'tyres') {
    if (!ok.length) return { low: 0, high: 1 };
    const min = Math.min(...ok), max = Math.max(...ok);
    const pad = Math.max(1, 0.07 * (max - min));
    return { low: min - pad, high: max + pad };
  }
  let low = Math.min(0, ...ok);
  let high = Math.max(1, ...ok);
  if (channel === 'gear') return { low, high: Math.max(8, high) };
  const range = high - low;
  high += 0.07 * range;
  if (low < 0) low -= 0.07 * range;
  return { low, high };
}

export function value_y(v: number, scale: ChannelScale): number {
  return 86 - ((v - scale.low) / (scale.high - scale.low)) * 78;
}

// One polyline path per unbroken run: a gap or a change of segment starts a new run.
export function chart_path(xs: number[], ys: (number | null)[], segments: number[], step = false): string {
  let d = '';
  let open = false;
  for (let i = 0; i < xs.length; i++) {
    const y = ys[i];
    if (y === null) { open = false; continue; }
    if (open && segments[i] !== segments[i - 1]) open = false;
    if (!open) d += `M${xs[i].toFixed(2)} ${y.toFixed(2)}`;
    else if (step) d += `H${xs[i].toFixed(2)}V${y.toFixed(2)}`;
    else d += `L${xs[i].toFixed(2)} ${y.toFixed(2)}`;
    open = true;
  }
  return d;
}

// --- Appearance ---

export const appearanceStorageKey = 'quillstep.comparison-appearance.v1';
export const appearancePresets = ['silver', 'ice', 'lilac', 'amber', 'classic'] as const;
export type AppearancePreset = (typeof appearancePresets)[number];
export interface ComparisonAppearance { preset: AppearancePreset; differences: boolean }
export const defaultAppearance: ComparisonAppearance = { preset: 'silver', differences: false };

export interface LapBStyle { colour: string; widthA: number; widthB: number; dash: string; underlay: boolean; fill: number }

const presetStyles: Record<AppearancePreset, { dark: string; light: string; widthA: number; widthB: number; dash: string; underlay: boolean; fill: number }> = {
  silver: { dark: '#d9e5ec', light: '#3e5264', widthA: 2.2, widthB: 2.4, dash: '10 6', underlay: true, fill: 0.18 },
  ice: { dark: '#88c8ff', light: '#1454a0', widthA: 2.2, widthB: 2.4, dash: '10 6', underlay: true, fill: 0.18 },
  lilac: { dark: '#d3b8ff', light: '#71349a', widthA: 2.2, widthB: 2.4, dash: '10 6', underlay: true, fill: 0.12 },
  amber: { dark: '#e8c879', light: '#785800', widthA: 1.6, widthB: 1.8, dash: '7 5', underlay: true, fill: 0.28 },
  classic: { dark: '#d995ea', light: '#87419e', widthA: 1.3, widthB: 1.3, dash: '4 3', underlay: false, fill: 0 },
};

export function lap_b_style(preset: AppearancePreset, light: boolean, channel: ChartChannel): LapBStyle {
  const p = presetStyles[preset] ?? presetStyles.silver;
  let colour = light ? p.light : p.dark;
  let dash = p.dash;
  if (preset === 'classic' && (channel.id === 'throttle' || channel.id === 'brake')) {
    colour = channel.colour;
    dash = channel.id === 'throttle' ? '1 3' : '4 3';
  }
  return { colour, widthA: p.widthA, widthB: p.widthB, dash, underlay: p.underlay, fill: p.fill };
}

type Listener = (a: ComparisonAppearance) => void;
const listeners = new Set<Listener>();

export const comparison_appearance = {
  read(): ComparisonAppearance {
    try {
      const raw = JSON.parse(profile_storage.get(appearanceStorageKey) ?? 'null');
      if (raw && appearancePresets.includes(raw.preset) && typeof raw.differences === 'boolean') return { preset: raw.preset, differences: raw.differences };
    } catch {
      // An unreadable value gives the defaults.
    }
    return { ...defaultAppearance };
  },
  // Validates, writes, notifies; reports whether the write succeeded.
  save(value: ComparisonAppearance): boolean {
    if (!appearancePresets.includes(value?.preset) || typeof value?.differences !== 'boolean') return false;
    const ok = profile_storage.set(appearanceStorageKey, JSON.stringify({ preset: value.preset, differences: value.differences }));
    for (const l of [...listeners]) l({ ...value });
    return ok;
  },
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    const storage = (e: StorageEvent) => { if (e.key === null || e.key.endsWith(appearanceStorageKey)) listener(comparison_appearance.read()); };
    window.addEventListener('storage', storage);
    return () => { listeners.delete(listener); window.removeEventListener('storage', storage); };
  },
};

// The colour of lap B in the preset, for the theme's light or dark side.
export function comparison_reference_colour(appearance: ComparisonAppearance, light: boolean): string {
  const p = presetStyles[appearance.preset] ?? presetStyles.silver;
  return light ? p.light : p.dark;
}

export const theme_is_light = (theme: string) => theme_palettes[theme as keyof typeof theme_palettes]?.light === true;

// Keeps the document's `--comparison-reference` at lap B's colour as the appearance or the theme
// changes, so every view that draws lap B follows the setting; returns the unsubscribe.
export function comparison_reference_sync(root: HTMLElement = document.documentElement): () => void {
  const apply = () => root.style.setProperty('--comparison-reference', comparison_reference_colour(comparison_appearance.read(), theme_is_light(theme_current())));
  apply();
  const offAppearance = comparison_appearance.subscribe(apply);
  const offTheme = theme_subscribe(apply);
  return () => { offAppearance(); offTheme(); };
}

// --- Export ---

export function channel_columns(visible: string[]): string[] {
  const columns = ['distance_a_m', 'time_a_s', 'time_b_s'];
  for (const id of chartChannels.map((c) => c.id).filter((c) => visible.includes(c))) {
    const ids = id === 'tyres' ? tyreSeries.map((s) => s.id) : [id];
    for (const s of ids) {
      columns.push(s + '_a');
      if (id !== 'delta') columns.push(s + '_b');
    }
  }
  return columns;
}

export function export_rows(positions: ComparedPosition[], visible: string[], units: UnitSystemId): Record<string, number | null>[] {
  const columns = channel_columns(visible);
  return positions.map((p) => {
    const row: Record<string, number | null> = {
      distance_a_m: p.a.trace_break ? null : p.a.distance,
      time_a_s: p.a.trace_break ? null : p.a.time,
      time_b_s: p.b && !p.b.trace_break ? p.b.time : null,
    };
    for (const column of columns.slice(3)) {
      const side = column.endsWith('_a') ? 'a' : 'b';
      const id = column.slice(0, -2);
      row[column] = side === 'a' ? channel_value(id, p.a, p.b, units) : channel_value(id, p.b, p.a, units);
    }
    return row;
  });
}

// Numbers only, so the cells need no quoting: BOM, the header of row keys, empty for missing.
export function telemetry_csv(rows: Record<string, number | null>[], columns: string[]): string {
  const cell = (v: number | null | undefined) => (v === null || v === undefined || !Number.isFinite(v) ? '' : String(Math.round(v * 1e6) / 1e6));
  return '\uFEFF' + [columns.join(','), ...rows.map((r) => columns.map((c) => cell(r[c])).join(','))].join('\n') + '\n';
}

// --- Difference strip ---

export interface StripSlice { from: number; level: number }

// For each pair of adjacent positions where both laps have values and neither lap changes
// segment: s = min(1, |A − B| / (high − low)), the largest over the series (the tyre chart's
// four), taken at the pair's larger end; drawn at level min(7, floor(s × 8)), skipped below 1e-6.
export function difference_strip(seriesA: (number | null)[][], seriesB: (number | null)[][], segA: number[], segB: number[], scale: ChannelScale): StripSlice[] {
  const out: StripSlice[] = [];
  const range = scale.high - scale.low;
  if (!(range > 0) || !seriesA.length || seriesA.length !== seriesB.length) return out;
  const n = seriesA[0].length;
  for (let i = 1; i < n; i++) {
    if (segA[i] !== segA[i - 1] || segB[i] !== segB[i - 1]) continue;
    let s = -1;
    for (let k = 0; k < seriesA.length; k++) {
      const a0 = seriesA[k][i - 1], a1 = seriesA[k][i], b0 = seriesB[k][i - 1], b1 = seriesB[k][i];
      if (a0 === null || a1 === null || b0 === null || b1 === null) continue;
      s = Math.max(s, Math.min(1, Math.max(Math.abs(a0 - b0), Math.abs(a1 - b1)) / range));
    }
    if (s < 0.000001) continue;
    out.push({ from: i - 1, level: Math.min(7, Math.floor(s * 8)) });
  }
  return out;
}

// --- Track map ---

export type WorkspaceLayer = 'plain' | 'delta' | 'speed' | 'pedals' | 'gear';

export const workspaceLayers: { id: WorkspaceLayer; label: string }[] = [
  { id: 'plain', label: 'Линии' },
  { id: 'delta', label: 'Δ времени' },
  { id: 'speed', label: 'Скорость' },
  { id: 'pedals', label: 'Газ / тормоз' },
  { id: 'gear', label: 'Передача' },
];

// Why a colouring of the workspace's map cannot be chosen, or null when it can: Δ needs B and
// unbroken laps, gear needs recorded gears.
export function workspace_layer_unavailable(layer: WorkspaceLayer, a: LapTrace, b: LapTrace | null): string | null {
  if (layer === 'delta') {
    if (!b) return 'Выберите второй круг (B) для отображения дельты времени.';
    if (has_breaks(a, b)) return 'Разрыв траектории: переход исключён из разбора. Сравнение метрик — по времени.';
  }
  if (layer === 'gear' && !a.samples.some((s) => fin(s.gear))) return 'Нет канала в записи';
  return null;
}

// Per sample of A: whether A's time there is not later than B's at the same share of distance.
export function delta_ahead(a: LapTrace, b: LapTrace): boolean[] {
  return a.samples.map((_, i) => a.time[i] <= pointAtProgress(b, a.length > 0 ? a.distance[i] / a.length : 0).time);
}

// Evenly spaced points of a lap over a window of shares (a section's highlight, a turn's view).
export function window_points(trace: LapTrace, start: number, end: number, count = 41): TracePoint[] {
  return Array.from({ length: count }, (_, k) => pointAtProgress(trace, start + ((end - start) * k) / Math.max(1, count - 1)));
}

// --- Texts of values ---

// A value with its decimals and a sign ("+0.00" for zero); "--" when missing.
export function signed_text(v: number | null | undefined, decimals: number): string {
  if (!fin(v)) return '--';
  const r = Number(v.toFixed(decimals));
  return (r >= 0 ? '+' : '') + r.toFixed(decimals);
}

// A cursor widget's Δ = A − B with the widget's decimals, shown as 0 when smaller than half a
// unit of the last decimal; null without both values.
export function widget_delta(a: number | null, b: number | null, decimals: number): string | null {
  if (!fin(a) || !fin(b)) return null;
  const d = a - b;
  if (Math.abs(d) < 0.5 * 10 ** -decimals) return (0).toFixed(decimals);
  return signed_text(d, decimals);
}

// --- Values at the cursor ---

export type FullRow = Record<string, number | null>;

// The recorded sample nearest in time (binary search over the lap's times).
export function nearest_sample_index(trace: LapTrace, seconds: number): number {
  const t = trace.time;
  let lo = 0, hi = t.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (t[mid] < seconds) lo = mid + 1; else hi = mid;
  }
  return lo > 0 && Math.abs(t[lo - 1] - seconds) <= Math.abs(t[lo] - seconds) ? lo - 1 : lo;
}

// One lap's values at the cursor point: the full-telemetry row nearest in time when it lies
// within half a second; otherwise the recorded sample nearest in time merged with the
// interpolated point, and nothing at a break.
export function cursor_values(trace: LapTrace, point: TracePoint, rows: FullRow[] | null): Record<string, unknown> | null {
  const row = rows ? nearest_row(rows, point.time) : null;
  if (row) return { ...point, ...row };
  if (point.trace_break) return null;
  return { ...trace.samples[nearest_sample_index(trace, point.time)], ...point };
}

// A numeric reading of a value at the cursor: finite numbers, booleans as 1 / 0.
export function reading(values: Record<string, unknown> | null, key: string): number | null {
  const v = values?.[key];
  if (typeof v === 'boolean') return v ? 1 : 0;
  return fin(v) ? v : null;
}

// Every channel name of both sides, sorted, with the values to four decimals.
export function channel_list(a: Record<string, unknown> | null, b: Record<string, unknown> | null): { name: string; a: string; b: string }[] {
  const names = [...new Set([...Object.keys(a ?? {}), ...Object.keys(b ?? {})])].sort();
  const text = (values: Record<string, unknown> | null, name: string) => { const v = reading(values, name); return v === null ? '--' : v.toFixed(4); };
  return names.map((name) => ({ name, a: text(a, name), b: text(b, name) }));
}

export function has_pit_samples(trace: LapTrace | null): boolean {
  return !!trace?.samples.some((s) => s.pit_active === true);
}

// --- Friction circle ---

export type FrictionData = { limit: number; peak: number; dots: { lat: number; lon: number; phase: string }[] };

export const frictionRings = [0.25, 0.5, 0.75, 1];
export const frictionPhaseColours: Record<string, string> = {
  gas: 'var(--theme-positive, #39dbc0)', brake: 'var(--theme-negative, #ff596a)', coast: 'var(--theme-muted, #8c9ea4)',
};

// A g pair in the 100 × 100 plot of radius 46 (longitudinal up); a pair beyond the scale is put
// on the rim and marked clipped.
export function friction_point(lat: number, lon: number, scale: number): { x: number; y: number; clipped: boolean } {
  const r = Math.hypot(lat, lon);
  const clipped = r > scale;
  const k = clipped ? scale / r : 1;
  return { x: 50 + ((lat * k) / scale) * 46, y: 50 - ((lon * k) / scale) * 46, clipped };
}

// Both laps on one scale: ± the larger limit; `over` when a peak exceeds it.
export function friction_comparison(a: FrictionData, b: FrictionData | null) {
  const scale = Math.max(a.limit, b?.limit ?? 0);
  const peak = Math.max(a.peak, b?.peak ?? 0);
  const place = (d: FrictionData) => d.dots.map((p) => ({ ...friction_point(p.lat, p.lon, scale), phase: p.phase }));
  return { scale, peak, over: peak > scale, a: place(a), b: b ? place(b) : [] };
}

// --- Section losses ---

export const sectionSteps: Record<'coast' | 'exit' | 'minimum' | 'none', string> = {
  coast: 'Проверьте переход от тормоза к газу на этом участке.',
  exit: 'Сравните открытие газа и скорость к концу участка.',
  minimum: 'Сравните снижение скорости и торможение внутри участка.',
  none: 'Сравните графики газа, тормоза и скорости на этом участке.',
};

export interface LossSection {
  section: number; start: number; end: number; delta: number;
  current: { time: number; minSpeed: number; exitSpeed: number; coastTime: number } | null;
  baseline: { time: number; minSpeed: number; exitSpeed: number; coastTime: number } | null;
}

// What a loss section shows: its distance range on A (metres), both section times, the minimum
// and exit speeds of A and B (km/h), the observation of the hint and the next step it leads to.
export function section_view(l: LossSection, a: LapTrace, sameCar: boolean, estimated: boolean) {
  const hint = l.current && l.baseline ? sectionHint(l as Parameters<typeof sectionHint>[0], sameCar, estimated) : null;
  return {
    from: l.start * a.length, to: l.end * a.length,
    timeA: l.current?.time ?? null, timeB: l.baseline?.time ?? null,
    minA: l.current?.minSpeed ?? null, minB: l.baseline?.minSpeed ?? null,
    exitA: l.current?.exitSpeed ?? null, exitB: l.baseline?.exitSpeed ?? null,
    hint: hint as { kind: 'coast' | 'exit' | 'minimum'; value: number } | null,
    step: sectionSteps[(hint?.kind as 'coast' | 'exit' | 'minimum' | undefined) ?? 'none'],
  };
}

// --- Cursor widgets ---

export interface CursorWidget { key: string; label: string; decimals: number; quantity?: 'speed' | 'volume' | 'temperature'; meter?: boolean; wheel?: boolean }

export const cursorWidgets: CursorWidget[] = [
  { key: 'speed', label: 'Скорость', decimals: 0, quantity: 'speed' },
  { key: 'rpm', label: 'Обороты', decimals: 0 },
  { key: 'gear', label: 'Передача', decimals: 0 },
  { key: 'steering', label: 'Руль', decimals: 1, wheel: true },
  { key: 'throttle', label: 'Газ', decimals: 0, meter: true },
  { key: 'brake', label: 'Тормоз', decimals: 0, meter: true },
  { key: 'lateral_g', label: 'Боковая G ≈', decimals: 2 },
  { key: 'longitudinal_g', label: 'Продольная G ≈', decimals: 2 },
  { key: 'fuel_level', label: 'Топливо', decimals: 2, quantity: 'volume' },
];

export const tyreWheels = ['fl', 'fr', 'rl', 'rr'] as const;

// A widget's value at the cursor in the driver's units, or null.
export function widget_reading(values: Record<string, unknown> | null, key: string, quantity: CursorWidget['quantity'], units: UnitSystemId): number | null {
  const v = reading(values, key);
  return v === null || !quantity ? v : unit_convert(units, quantity, v);
}

// The tyre table: FL, FR, RL, RR of A and B in the temperature unit, and their Δ row (0 below 0.05).
export function tyre_table(a: Record<string, unknown> | null, b: Record<string, unknown> | null, units: UnitSystemId) {
  const side = (v: Record<string, unknown> | null) => tyreWheels.map((w) => widget_reading(v, 'tyre_temp_' + w, 'temperature', units));
  const ta = side(a), tb = side(b);
  return { a: ta, b: tb, delta: ta.map((x, i) => widget_delta(x, tb[i], 1)) };
}
