// The comparison workspace and the analysis page's rules: window zoom, channel scales, lap
// choice, full-telemetry rows, the appearance preference, exports, the list control, the track
// map's colourings and camera, the values at the cursor, the friction circle and the loss sections.
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import i18next from 'i18next';
import { i18n_initialize } from '../../src/i18n';
import { ComparisonWorkspace } from '../../src/analysis/ComparisonWorkspace';
import { buildLapTrace } from '../../src/analysis/lapModel';
import {
  appearanceStorageKey, channel_columns, channel_scale, channel_value, chart_path, comparison_appearance, compared_positions,
  export_rows, fullWindow, lap_b_style, chartChannels, telemetry_csv, window_shift, window_zoom, window_zoom_in, window_zoom_out,
  channel_list, cursor_values, delta_ahead, friction_comparison, friction_point, has_pit_samples, section_view, signed_text, tyre_table,
  widget_delta, widget_reading, window_points, workspace_layer_unavailable, comparison_reference_sync, type LossSection,
} from '../../src/analysis/workspace';
import { pointAtTime } from '../../src/analysis/lapModel';
import { theme_apply } from '../../src/prefs/theme';
import { fit_view, follow_view, nearest_index, wholeView } from '../../src/analysis/mapView';
import {
  analysis_csv, analysis_file_name, choose_lap_a, choose_lap_b, fastest_complete_lap, full_telemetry_rows, lap_options, nearest_row,
} from '../../src/analysis/pageRules';
import { time_option_tooltip, time_select_placement, time_select_search } from '../../src/analysis/TimeSelect';
import { map_rotate, rotation_step } from '../../src/analysis/mapView';

function ring(n: number, lapTime: number, speed = 100, over: (i: number) => Record<string, unknown> = () => ({})) {
  return Array.from({ length: n }, (_, i) => {
    const a = (2 * Math.PI * i) / n;
    return { x: 200 * Math.cos(a), z: 120 * Math.sin(a), speed, throttle: 60, brake: 0, time_s: (lapTime * i) / n, gear: 4, ...over(i) };
  });
}
const lap = (n: number, time: number, over: Record<string, unknown> = {}) => ({
  lap_number: n, session_lap_number: n, lap_time_s: time, is_partial: false, trace_points: [...ring(64, time), ring(64, time)[0]], ...over,
});

describe('chart window', () => {
  test.each([
    ['zoom in at the very start keeps the window at 0..width', window_zoom_in(fullWindow, 0), { start: 0, end: 0.5 }],
    ['the narrowest window is 2.5 %', window_zoom({ start: 0.4, end: 0.45 }, 0.001, 0.5), { start: 0.4875, end: 0.5125 }],
    ['zoom out is clamped to the whole lap', window_zoom_out({ start: 0.2, end: 0.8 }, 0.5), { start: 0, end: 1 }],
    ['zoom in at the end stays inside', window_zoom_in({ start: 0.5, end: 1 }, 1), { start: 0.75, end: 1 }],
    ['forward moves by the window width', window_shift({ start: 0.2, end: 0.4 }, 1), { start: 0.4, end: 0.6000000000000001 }],
    ['back stops at 0', window_shift({ start: 0.1, end: 0.3 }, -1), { start: 0, end: 0.2 }],
  ])('%s', (_, got, expected) => {
    expect(got.start).toBeCloseTo(expected.start, 9);
    expect(got.end).toBeCloseTo(expected.end, 9);
  });
});

describe('channel scales', () => {
  test.each([
    ['gear', [1, 6], { low: 0, high: 8 }],
    ['throttle', [0, 40], { low: 0, high: 100 }],
    ['delta', [0.02, -0.05], { low: -0.1, high: 0.1 }],
    ['delta', [1.5, -0.2], { low: -1.5, high: 1.5 }],
    ['speed', [0, 200], { low: 0, high: 214 }],
    ['steering', [-50, 50], { low: -57, high: 57 }],
    ['tyres', [80, 90], { low: 79, high: 91 }],
    ['tyres', [60, 100], { low: 57.2, high: 102.8 }],
  ])('%s over %j', (channel, values, expected) => {
    const s = channel_scale(channel, values);
    expect(s.low).toBeCloseTo(expected.low, 9);
    expect(s.high).toBeCloseTo(expected.high, 9);
  });

  test('coasting is 100 below 3 % on both pedals; delta needs B; lines break at gaps and segments', () => {
    const trace = buildLapTrace(ring(40, 60, 100, (i) => ({ throttle: i < 10 ? 1 : 50, brake: 0 })), 60)!;
    const [p] = compared_positions(trace, null, { start: 0.1, end: 0.1 }, 'distance');
    expect(channel_value('coasting', p.a, null, 'metric')).toBe(100);
    expect(channel_value('delta', p.a, null, 'metric')).toBeNull();
    expect(chart_path([0, 1, 2, 3], [5, null, 6, 7], [0, 0, 0, 1])).toBe('M0.00 5.00M2.00 6.00M3.00 7.00');
    expect(chart_path([0, 1], [5, 6], [0, 0], true)).toBe('M0.00 5.00H1.00V6.00');
  });
});

describe('exports', () => {
  test('the telemetry CSV starts with a BOM and the distance and time columns; B absent leaves time_b_s empty', () => {
    const trace = buildLapTrace(ring(40, 60), 60)!;
    const visible = ['delta', 'speed', 'tyres'];
    const columns = channel_columns(visible);
    expect(columns.slice(0, 6)).toEqual(['distance_a_m', 'time_a_s', 'time_b_s', 'delta_a', 'speed_a', 'speed_b']);
    expect(columns).toContain('tyre_temp_rr_b');
    const positions = compared_positions(trace, null, fullWindow, 'distance');
    expect(positions).toHaveLength(401);
    const csv = telemetry_csv(export_rows(positions, visible, 'metric'), columns);
    expect(csv.startsWith('\uFEFFdistance_a_m,time_a_s,time_b_s')).toBe(true);
    expect(csv.split('\n')[1].split(',')[2]).toBe('');
  });

  test('the analysis CSV quotes every cell under the plain header, so a comma stays in its cell', () => {
    const csv = analysis_csv({ session: 's', lapA: 1, lapB: null, scope: 'lap', estimatedTiming: false,
      metrics: [{ name: 'Braking, to apex', unit: 'm', a: 12.5, b: null }] });
    expect(csv).toBe('\uFEFFmetric,unit,A,B\n"Braking, to apex","m","12.5",""\n');
    expect(analysis_file_name(null, 3, 'json')).toBe('analysis-session-3.json');
  });
});

describe('laps A and B', () => {
  const laps = [lap(1, 90), lap(2, 88, { is_reference: true }), lap(3, 87), lap(4, 85, { is_partial: true }),
    { lap_number: 5, lap_time_s: 80, trace_points: ring(10, 80) }];
  const options = lap_options(laps);

  test('options are the laps that yield a model, newest first', () => {
    expect(options.map((o) => o.number)).toEqual([4, 3, 2, 1]);
    expect(options.find((o) => o.number === 4)!.complete).toBe(false);
  });
  test('lap A: the requested lap, else the reference lap, else the newest', () => {
    expect(choose_lap_a(options, 3)!.number).toBe(3);
    expect(choose_lap_a(options, 9)!.number).toBe(2);
    expect(choose_lap_a(lap_options([lap(1, 90), lap(2, 91)]), null)!.number).toBe(2);
  });
  test('lap B: none on another track, while loading, or equal to A in one session', () => {
    const a = choose_lap_a(options, 3);
    const ctx = { sameSession: true, lapA: a, trackA: 'Tsukuba', trackB: 'Tsukuba', loadingB: false };
    expect(choose_lap_b(options, 1, ctx)!.number).toBe(1);
    expect(choose_lap_b(options, 3, ctx)).toBeNull();
    expect(choose_lap_b(options, 1, { ...ctx, sameSession: false, trackB: 'Fuji' })).toBeNull();
    expect(choose_lap_b(options, 1, { ...ctx, loadingB: true })).toBeNull();
    expect(choose_lap_b(options, 1, { ...ctx, sameSession: false, trackB: null })!.number).toBe(1);
  });
  test('the fastest complete lap skips partial laps and lap A', () => {
    expect(fastest_complete_lap(options)!.number).toBe(3);
    expect(fastest_complete_lap(options, options.find((o) => o.number === 3)!)!.number).toBe(2);
  });
});

describe('full telemetry rows', () => {
  const table = (columns: unknown[], rows: unknown[][]) => ({ resolution: 'full', trace_points: [], full_telemetry: { version: 1, columns, rows } });
  test.each([
    ['a missing time column', table(['x', 'speed'], [[1, 2]])],
    ['a text cell', table(['time_s', 'speed'], [[0, 'fast']])],
    ['a short row', table(['time_s', 'speed'], [[0]])],
    ['no table', { resolution: 'full', full_telemetry: null }],
    ['not JSON-shaped', 'x'],
  ])('%s keeps the lap model', (_, answer) => expect(full_telemetry_rows(answer)).toBeNull());

  test('rows become objects; the nearest row is used only within half a second', () => {
    const rows = full_telemetry_rows(table(['time_s', 'speed'], [[10, 100], [10.5, 110], [11, 120]]))!;
    expect(rows[1]).toEqual({ time_s: 10.5, speed: 110 });
    expect(nearest_row(rows, 0.6)!.speed).toBe(110);
    expect(nearest_row(rows, 1.6)).toBeNull();
  });

  test('text in a column the workspace does not read counts as none; flags read as 0 and 1', () => {
    const rows = full_telemetry_rows(table(['time_s', 'tcs_active', 'raw.car_category_raw', 'speed'], [[0, true, '', 100], [0.5, false, 'GR3', 101]]))!;
    expect(rows).toEqual([
      { time_s: 0, tcs_active: 1, 'raw.car_category_raw': null, speed: 100 },
      { time_s: 0.5, tcs_active: 0, 'raw.car_category_raw': null, speed: 101 },
    ]);
  });
});

describe('comparison appearance', () => {
  beforeEach(() => localStorage.clear());
  test('defaults for unreadable or unknown values; a valid save is read back', () => {
    expect(comparison_appearance.read()).toEqual({ preset: 'silver', differences: false });
    localStorage.setItem(appearanceStorageKey, '{bad');
    expect(comparison_appearance.read().preset).toBe('silver');
    localStorage.setItem(appearanceStorageKey, JSON.stringify({ preset: 'neon', differences: true }));
    expect(comparison_appearance.read().preset).toBe('silver');
    expect(comparison_appearance.save({ preset: 'amber', differences: true })).toBe(true);
    expect(comparison_appearance.read()).toEqual({ preset: 'amber', differences: true });
    expect(comparison_appearance.save({ preset: 'neon' as never, differences: true })).toBe(false);
  });
  test('lap B\'s colour is kept on the document as --comparison-reference, following the preset and a light theme', () => {
    const root = document.createElement('div');
    const stop = comparison_reference_sync(root);
    expect(root.style.getPropertyValue('--comparison-reference')).toBe('#d9e5ec');
    comparison_appearance.save({ preset: 'ice', differences: false });
    expect(root.style.getPropertyValue('--comparison-reference')).toBe('#88c8ff');
    theme_apply('sand');
    expect(root.style.getPropertyValue('--comparison-reference')).toBe('#1454a0');
    stop();
    theme_apply('mint');
    expect(root.style.getPropertyValue('--comparison-reference')).toBe('#1454a0');
  });
  test('the classic preset draws throttle and brake of B in their own colours, dotted and dashed', () => {
    const [throttle, brake, speed] = ['throttle', 'brake', 'speed'].map((id) => chartChannels.find((c) => c.id === id)!);
    expect(lap_b_style('classic', false, throttle)).toMatchObject({ colour: throttle.colour, dash: '1 3', underlay: false });
    expect(lap_b_style('classic', false, brake)).toMatchObject({ colour: brake.colour, dash: '4 3' });
    expect(lap_b_style('classic', true, speed).colour).toBe('#87419e');
    expect(lap_b_style('ice', true, speed)).toMatchObject({ colour: '#1454a0', dash: '10 6', fill: 0.18 });
  });
});

describe('list control and map view', () => {
  test.each([
    [{ top: 100, bottom: 130, width: 200 }, { height: 900, width: 1600 }, { up: false, height: 320, width: 440 }],
    [{ top: 700, bottom: 730, width: 500 }, { height: 900, width: 1600 }, { up: true, height: 320, width: 500 }],
    [{ top: 100, bottom: 130, width: 200 }, { height: 180, width: 300 }, { up: true, height: 92, width: 284 }],
    [{ top: 20, bottom: 50, width: 200 }, { height: 80, width: 300 }, { up: false, height: 40, width: 284 }],
  ])('placement of %j in %j', (button, viewport, expected) => expect(time_select_placement(button, viewport)).toEqual(expected));

  test('typed search matches the start of labels or times and skips disabled options; tooltip parts', () => {
    const options = [{ value: 'a', label: 'Tsukuba', disabled: true }, { value: 'b', label: 'Tsukuba East', time: 61.2 }, { value: 'c', label: 'Fuji', time: 95.5 }];
    expect(time_select_search(options, 'tsu')).toBe(1);
    expect(time_select_search(options, '1:35')).toBe(2);
    expect(time_select_search(options, 'x')).toBe(-1);
    expect(time_option_tooltip({ value: 'v', label: 'Lap 3', favourite: true, reference: true, origin: 'import', time: 61.2, timeLabel: 'Лучший круг' }, (s) => s))
      .toBe('★ · REF · Импорт · Лучший круг 1:01.200 · Lap 3');
  });

  test('four quarter turns restore the view', () => {
    const points = [{ x: 0, z: 0 }, { x: 100, z: 20 }, { x: 40, z: 80 }];
    let rotation = 0;
    for (let i = 0; i < 4; i++) rotation = rotation_step(rotation);
    expect(rotation).toBe(0);
    const before = map_rotate(points, 0);
    const after = map_rotate(points, rotation);
    expect(points.map(after)).toEqual(points.map(before));
    expect(map_rotate(points, 90)(points[1])).not.toEqual(before(points[1]));
  });
});

const closedLap = (time: number, over: (i: number) => Record<string, unknown> = () => ({})) => {
  const points = ring(64, time, 100, over);
  return buildLapTrace([...points, { ...points[0], time_s: time }], time)!;
};

describe('workspace map', () => {
  const a = closedLap(60);
  const b = closedLap(62);
  const broken = closedLap(60, (i) => (i === 20 ? { trace_break: true } : {}));
  const noGear = closedLap(60, () => ({ gear: null }));
  test.each([
    ['Δ without B', 'delta', a, null, 'Выберите второй круг (B) для отображения дельты времени.'],
    ['Δ with a break', 'delta', broken, b, 'Разрыв траектории: переход исключён из разбора. Сравнение метрик — по времени.'],
    ['Δ with two unbroken laps', 'delta', a, b, null],
    ['gear without gears', 'gear', noGear, b, 'Нет канала в записи'],
    ['gear', 'gear', a, null, null],
    ['speed', 'speed', noGear, null, null],
  ] as const)('%s', (_, layer, x, y, reason) => expect(workspace_layer_unavailable(layer, x, y)).toBe(reason));

  test('Δ colouring: A is ahead where its time is not later than B at the same share', () => {
    expect(delta_ahead(a, b).every(Boolean)).toBe(true);
    const slower = delta_ahead(b, a);
    expect(slower[0]).toBe(true);
    expect(slower.slice(5).some(Boolean)).toBe(false);
  });

  test('camera: follow is a 64 × 40 view on the marker; a turn is fitted at 16 : 10; nothing gives the whole map', () => {
    expect(follow_view({ x: 100, y: 60 })).toEqual({ x: 68, y: 40, w: 64, h: 40 });
    const v = fit_view([{ x: 10, y: 10 }, { x: 50, y: 20 }]);
    expect(v.w / v.h).toBeCloseTo(1.6, 9);
    expect(v.x).toBeLessThanOrEqual(6);
    expect(v.x + v.w).toBeGreaterThanOrEqual(54);
    expect(fit_view([{ x: 5, y: 5 }]).w).toBe(16);
    expect(fit_view([])).toEqual(wholeView);
    expect(nearest_index([{ x: 0, y: 0 }, { x: 5, y: 5 }, { x: 9, y: 1 }], { x: 8, y: 2 }).index).toBe(2);
    expect(window_points(a, 0.25, 0.5)).toHaveLength(41);
  });
});

describe('values at the cursor', () => {
  test.each([
    [101.4, 101, 0, '0'],
    [101.6, 101, 0, '+1'],
    [1, 2.5, 1, '-1.5'],
    [0.004, 0, 2, '0.00'],
    [1.23, 1.2, 2, '+0.03'],
    [90.04, 90, 1, '0.0'],
    [90.06, 90, 1, '+0.1'],
    [null, 90, 1, null],
  ])('Δ of %s and %s with %i decimals is %s', (x, y, d, expected) => expect(widget_delta(x, y, d)).toBe(expected));

  test.each([
    [0.123, 2, '+0.12'], [-0.126, 2, '-0.13'], [-0.001, 2, '+0.00'], [0, 2, '+0.00'], [null, 2, '--'], [Number.NaN, 2, '--'],
  ])('signed %s with %i decimals is %s', (v, d, expected) => expect(signed_text(v, d)).toBe(expected));

  const trace = closedLap(60, (i) => ({ fuel_level: 40 - i * 0.01, pit_active: i === 30 }));
  test('a full-telemetry row within half a second wins; otherwise the nearest sample under the interpolated point; nothing at a break', () => {
    const point = pointAtTime(trace, 30);
    const rows = [{ time_s: 100, speed: 150, fuel_level: 12.5 }, { time_s: 130.2, speed: 155, fuel_level: 12.4 }];
    expect(cursor_values(trace, point, rows)).toMatchObject({ speed: 155, fuel_level: 12.4, x: point.x });
    const far = cursor_values(trace, point, [{ time_s: 0, speed: 150 }])!;
    expect(far.speed).toBe(point.speed);
    expect(far.fuel_level).toBeCloseTo(40 - 32 * 0.01, 9);
    expect(cursor_values(trace, { ...point, trace_break: true }, null)).toBeNull();
    expect(has_pit_samples(trace)).toBe(true);
    expect(has_pit_samples(closedLap(60))).toBe(false);
  });

  test('widgets read in the driver\'s units; the tyre Δ is 0 below 0.05', () => {
    expect(widget_reading({ speed: 160.9344 }, 'speed', 'speed', 'imperial')).toBeCloseTo(100, 9);
    expect(widget_reading({ fuel_level: 100 }, 'fuel_level', 'volume', 'us')!.toFixed(2)).toBe('26.42');
    expect(widget_reading({ gear: 'N' }, 'gear', undefined, 'metric')).toBeNull();
    const tyres = tyre_table({ tyre_temp_fl: 80.04, tyre_temp_fr: 82, tyre_temp_rl: 70 }, { tyre_temp_fl: 80, tyre_temp_fr: 80, tyre_temp_rl: 70, tyre_temp_rr: 71 }, 'metric');
    expect(tyres.delta).toEqual(['0.0', '+2.0', '0.0', null]);
    expect(tyre_table({ tyre_temp_fl: 20 }, null, 'us').a[0]).toBeCloseTo(68, 9);
  });

  test('the channel list is the sorted union of both sides, four decimals, flags as 1 and 0', () => {
    expect(channel_list({ speed: 100, tcs_active: true, label: 'x' }, { rpm: 5000.123456, speed: 99.5 })).toEqual([
      { name: 'label', a: '--', b: '--' },
      { name: 'rpm', a: '--', b: '5000.1235' },
      { name: 'speed', a: '100.0000', b: '99.5000' },
      { name: 'tcs_active', a: '1.0000', b: '--' },
    ]);
  });
});

describe('friction circle', () => {
  test.each([
    [0, 0, 2, { x: 50, y: 50, clipped: false }],
    [1, 0, 2, { x: 73, y: 50, clipped: false }],
    [0, -2, 2, { x: 50, y: 96, clipped: false }],
    [3, 4, 2.5, { x: 50 + 0.6 * 46, y: 50 - 0.8 * 46, clipped: true }],
  ])('g pair (%s, %s) on ± %s', (lat, lon, scale, expected) => {
    const p = friction_point(lat, lon, scale);
    expect(p.clipped).toBe(expected.clipped);
    expect(p.x).toBeCloseTo(expected.x, 9);
    expect(p.y).toBeCloseTo(expected.y, 9);
  });

  test('both laps share the larger limit; a peak beyond it is flagged and its dots sit on the rim', () => {
    const a = { limit: 1.5, peak: 1.4, dots: [{ lat: 1, lon: 0, phase: 'gas' }] };
    const b = { limit: 2, peak: 2.3, dots: [{ lat: 0, lon: 2.3, phase: 'brake' }] };
    const plot = friction_comparison(a, b);
    expect(plot).toMatchObject({ scale: 2, peak: 2.3, over: true });
    expect(plot.a[0]).toMatchObject({ x: 73, clipped: false, phase: 'gas' });
    expect(plot.b[0]).toMatchObject({ x: 50, y: 4, clipped: true, phase: 'brake' });
    expect(friction_comparison(a, null)).toMatchObject({ scale: 1.5, over: false, b: [] });
  });
});

describe('loss sections', () => {
  const trace = closedLap(60);
  const metrics = (over: Partial<{ time: number; minSpeed: number; exitSpeed: number; coastTime: number }> = {}) =>
    ({ time: 5, minSpeed: 80, exitSpeed: 120, coastTime: 0, ...over });
  const section = (current: ReturnType<typeof metrics>, baseline = metrics(), delta = 0.2): LossSection =>
    ({ section: 3, start: 0.1, end: 0.15, delta, current, baseline });
  test.each([
    ['coasting longer', section(metrics({ coastTime: 0.3 })), true, false, 'coast', 'Проверьте переход от тормоза к газу на этом участке.'],
    ['a slower exit', section(metrics({ exitSpeed: 116 })), true, false, 'exit', 'Сравните открытие газа и скорость к концу участка.'],
    ['a lower minimum', section(metrics({ minSpeed: 76 })), true, false, 'minimum', 'Сравните снижение скорости и торможение внутри участка.'],
    ['an unconfirmed car', section(metrics({ coastTime: 0.3 })), false, false, null, 'Сравните графики газа, тормоза и скорости на этом участке.'],
    ['estimated timing', section(metrics({ coastTime: 0.3 })), true, true, null, 'Сравните графики газа, тормоза и скорости на этом участке.'],
  ])('%s', (_, l, sameCar, estimated, kind, step) => {
    const v = section_view(l, trace, sameCar, estimated);
    expect(v.hint?.kind ?? null).toBe(kind);
    expect(v.step).toBe(step);
  });
  test('the distance range is the section on A in metres, with both times and speeds', () => {
    const v = section_view(section(metrics({ time: 5.2 }), metrics({ time: 5 })), trace, true, false);
    expect(v.from).toBeCloseTo(0.1 * trace.length, 9);
    expect(v.to).toBeCloseTo(0.15 * trace.length, 9);
    expect(v).toMatchObject({ timeA: 5.2, timeB: 5, minA: 80, exitB: 120 });
  });
});

describe('workspace source line', () => {
  (globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;
  afterEach(() => {
    vi.unstubAllGlobals();
    document.body.innerHTML = '';
  });
  const full = { full_telemetry: { columns: ['time_s', 'speed', 'lateral_g', 'longitudinal_g'], rows: [[0, 100, 0.1, 0], [0.5, 101, 0.2, 0]] } };
  test.each([
    ['a table without the time column', () => new Response(JSON.stringify({ full_telemetry: { columns: ['speed'], rows: [[100]] } }))],
    ['a table without columns', () => new Response(JSON.stringify({ full_telemetry: { rows: [[0, 100]] } }))],
    ['a refused request', () => new Response('{"detail":"not_found"}', { status: 404 })],
  ])('%s leaves that side on the lap model', async (_, answerB) => {
    i18n_initialize();
    await i18next.changeLanguage('ru');
    vi.stubGlobal('fetch', async (url: string) => (url.includes('/runs/b/') ? answerB() : new Response(JSON.stringify(full))));
    const side = (runId: string) => ({ trace: closedLap(60), lapNumber: 1, runId, archiveNumber: 1, complete: true });
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(createElement(ComparisonWorkspace, {
      a: side('a'), b: side('b'), sourceName: 'Tsukuba', clock: 0, onSeekTime: () => undefined, lossAllowed: true, sameCar: true,
    })));
    await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
    expect(host.querySelector('.source-line')!.textContent!.trim()).toBe('A: ~60 Hz · B: Траектория · Ошибка загрузки');
    act(() => root.unmount());
  });
});
