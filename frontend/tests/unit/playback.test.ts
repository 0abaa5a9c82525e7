// The analysis page's playback, timeline and ruler layout, turn panel rows, window chart, map
// layers, and the comparison workspace's difference strip.
import { describe, expect, test } from 'vitest';
import { buildLapTrace, turnMetrics, type LapTrace } from '../../src/analysis/lapModel';
import {
  clock_at_share, clock_text, playback_advance, playback_limit, playback_start, playheads, ruler_layout, share_of_clock, sync_clamp,
  timeline_lanes, turn_time_window,
} from '../../src/analysis/playback';
import {
  gear_colour, lateral_colour, layer_unavailable, metric_rows, slip_colour, turn_events, turns_on_lap, window_chart, window_samples,
} from '../../src/analysis/turnPanel';
import { difference_strip } from '../../src/analysis/workspace';
import { evidence_value } from '../../src/analysis/Advice';

// A closed oval with two slow ends; `speedAt` shapes the speed along the lap.
function oval(lapTime: number, over: (i: number, n: number) => Record<string, unknown> = () => ({}), n = 240): LapTrace {
  const points = Array.from({ length: n + 1 }, (_, k) => {
    const i = k % n;
    const a = (2 * Math.PI * i) / n;
    const slow = Math.abs(Math.cos(a)) > 0.95;
    return {
      x: 400 * Math.cos(a), z: 150 * Math.sin(a), speed: slow ? 90 : 200, throttle: slow ? 0 : 100, brake: slow ? 60 : 0,
      time_s: (lapTime * k) / n, gear: slow ? 3 : 6, lateral_g: slow ? 1.2 : 0.2, ...over(k, n),
    };
  });
  return buildLapTrace(points, lapTime)!;
}

describe('playback clock', () => {
  const loop = { start: 10, end: 14 };
  test.each([
    ['advances by elapsed time × rate', 5, 100, 2, 60, null, { clock: 5.2, playing: true }],
    ['stops at the end', 59.9, 500, 1, 60, null, { clock: 60, playing: false }],
    ['wraps inside the looped turn', 13.9, 250, 4, 60, loop, { clock: 10.9, playing: true }],
    ['starts a looped turn at its start when outside', 30, 100, 1, 60, loop, { clock: 10.1, playing: true }],
    ['stays inside the loop at any rate, however long the step', 12, 9000, 4, 60, loop, { clock: 12, playing: true }],
  ])('%s', (_, clock, elapsed, rate, limit, window, expected) => {
    const got = playback_advance(clock, elapsed, rate, limit, window);
    expect(got.playing).toBe(expected.playing);
    expect(got.clock).toBeCloseTo(expected.clock, 6);
    if (window) {
      expect(got.clock).toBeGreaterThanOrEqual(window.start);
      expect(got.clock).toBeLessThanOrEqual(window.end);
    }
  });

  test('play at the end of the lap restarts from 0, elsewhere it continues', () => {
    expect(playback_start(60, 60)).toBe(0);
    expect(playback_start(12.5, 60)).toBe(12.5);
  });

  test('sync changes keep the clock within the longer lap (time) or A (distance)', () => {
    const a = oval(60), b = oval(64);
    expect(playback_limit(a, b, 'time')).toBe(64);
    expect(playback_limit(a, b, 'distance')).toBe(60);
    expect(sync_clamp(62, a, b, 'time')).toBe(62);
    expect(sync_clamp(62, a, b, 'distance')).toBe(60);
    expect(sync_clamp(-3, a, null, 'time')).toBe(0);
  });

  test('B stands at the same share in distance sync and at the same time in time sync', () => {
    const a = oval(60), b = oval(66);
    const byDistance = playheads(a, b, 30, 'distance');
    expect(byDistance.share).toBeCloseTo(0.5, 2);
    expect(byDistance.b!.distance / b.length).toBeCloseTo(byDistance.share, 6);
    const byTime = playheads(a, b, 30, 'time');
    expect(byTime.b!.time).toBeCloseTo(30, 6);
    expect(playheads(a, b, 63, 'time')).toMatchObject({ finishedA: true, finishedB: false });
  });

  test('timeline shares and the clock map onto each other', () => {
    const a = oval(60), b = oval(80);
    expect(clock_at_share(a, b, 0.5, 'time')).toBeCloseTo(40, 6);
    expect(share_of_clock(a, b, 40, 'time')).toBeCloseTo(0.5, 6);
    expect(share_of_clock(a, b, clock_at_share(a, b, 0.3, 'distance'), 'distance')).toBeCloseTo(0.3, 3);
    const w = turn_time_window(a, { start: 0.25, end: 0.5 });
    expect(w.start).toBeLessThan(w.end);
  });

  test.each([[0, '0:00.000'], [83.4567, '1:23.457'], [NaN, '0:00.000']])('clock text of %s', (s, text) => {
    expect(clock_text(s)).toBe(text);
  });
});

describe('marker layout', () => {
  test('timeline markers are clamped to the track and take the first lane that has room', () => {
    const placed = timeline_lanes([0, 0.01, 0.5, 0.51, 0.52, 1], 400, 26);
    expect(placed.map((p) => p.x)).toEqual([14, 14, 200, 7 + 0.51 * 386, 7 + 0.52 * 386, 386]);
    expect(placed.map((p) => p.lane)).toEqual([0, 1, 0, 1, 2, 0]);
  });

  test('ruler labels inside the window, kept inside the ruler, stacked when closer than 5 px', () => {
    const labels = ruler_layout([0.1, 0.12, 0.5, 0.99, 0.3], { start: 0, end: 1 }, 500);
    expect(labels).toEqual([
      { index: 0, left: 31, row: 0 },
      { index: 1, left: 41, row: 1 },
      { index: 4, left: 131, row: 0 },
      { index: 2, left: 231, row: 0 },
      { index: 3, left: 462, row: 0 },
    ]);
    // Zoomed in: only the turns inside the window, spread over its width.
    expect(ruler_layout([0.1, 0.12, 0.5], { start: 0, end: 0.2 }, 500).map((l) => [l.index, l.left, l.row])).toEqual([[0, 231, 0], [1, 281, 0]]);
  });
});

describe('turn panel', () => {
  test('rows in the fixed order, with the two unavailable rows and estimated time rows', () => {
    const a = oval(60);
    const m = turnMetrics(a, 0.4, 0.6);
    const rows = metric_rows(m, null, { apexA: null, apexB: null, maxA: null, maxB: null }, true);
    expect(rows.map((r) => r.label)).toEqual([
      'Торможение до апекса', 'Скорость торможения', 'Макс. тормоз', 'Скорость входа', 'Мин. скорость', 'Скорость выхода', 'Апекс (Vmin)',
      'Мин. радиус ≈', 'Смещение к B / A ≈', 'Макс. смещение ≈', 'Открытие газа', 'Полный газ', 'Время участка', 'Мин. передача',
      'Макс. боковая G ≈', 'Накат', 'TCS', 'Блокировки ≈', 'Пробуксовка ≈', 'ABS', 'Вибрации / поверхность',
    ]);
    expect(rows.find((r) => r.label === 'Мин. скорость')).toMatchObject({ a: 90, b: null });
    expect(rows.find((r) => r.label === 'Время участка')!.estimated).toBe(true);
    expect(rows.filter((r) => r.unavailable).map((r) => r.label)).toEqual(['ABS', 'Вибрации / поверхность']);
  });

  test('turns found on the outline lap are moved onto lap A', () => {
    const outline = oval(60);
    const a = oval(62);
    const own = turns_on_lap(outline, outline);
    const moved = turns_on_lap(outline, a);
    expect(own.length).toBeGreaterThan(0);
    expect(moved.map((t) => t.label)).toEqual(own.map((t) => t.label));
    for (const t of moved) expect(t.progress).toBeCloseTo((t.start + t.end) / 2, 9);
  });

  test('the window chart has 181 points; Δ needs B and no breaks; speed scale at least 100', () => {
    const a = oval(60), b = oval(61);
    const samples = window_samples(a, b, { start: 0.2, end: 0.4 }, null);
    expect(samples).toHaveLength(181);
    expect(window_chart(samples, 'speed', a, b)).toMatchObject({ low: 0, high: 200 });
    expect(window_chart(window_samples(a, null, { start: 0, end: 1 }, null), 'speed', a, null)!.series.map((s) => s.lap)).toEqual(['a']);
    expect(window_chart(samples, 'inputs', a, b)!.series.map((s) => s.key + s.lap)).toEqual(['throttlea', 'throttleb', 'brakea', 'brakeb']);
    const delta = window_chart(samples, 'delta', a, b)!;
    expect(delta.high).toBeGreaterThanOrEqual(0.1);
    expect(delta.low).toBe(-delta.high);
    expect(window_chart(samples, 'delta', a, null)).toBeNull();
    const broken = oval(60, (k) => (k === 100 ? { trace_break: true } : {}));
    expect(window_chart(window_samples(broken, b, { start: 0, end: 1 }, null), 'delta', broken, b)).toBeNull();
  });

  test('event markers: apex, braking point at the braking distance before it, throttle opening', () => {
    const a = oval(60);
    const m = turnMetrics(a, 0.4, 0.6)!;
    const events = turn_events(a, m);
    expect(events.map((e) => e.kind)).toEqual(m.brakeDistance === null ? ['apex', 'throttle'] : ['apex', 'brake', 'throttle']);
    expect(events[0].value).toBe(m.minSpeed);
    expect(turn_events(a, null)).toEqual([]);
  });
});

describe('map layers', () => {
  const a = oval(60);
  test.each([
    ['plain', true, null],
    ['delta', false, 'Нужны два полных круга с сопоставимыми траекториями.'],
    ['delta', true, null],
    ['surface', true, 'Нет записанного канала состояния поверхности'],
    ['slip', true, 'Нет канала в записи'],
    ['lateral', true, null],
  ] as const)('%s (comparable pair %s)', (layer, pair, reason) => {
    expect(layer_unavailable(layer, a, pair)).toBe(reason);
  });

  test.each([
    [gear_colour, 3, 'hsl(108 70% var(--theme-plot-lightness, 60%))'],
    [lateral_colour, -1.5, 'hsl(115 75% var(--theme-plot-lightness, 60%))'],
    [lateral_colour, 5, 'hsl(0 75% var(--theme-plot-lightness, 60%))'],
    [slip_colour, 0.5, 'hsl(60 75% var(--theme-plot-lightness, 60%))'],
    [gear_colour, null, null],
  ])('%o of %s', (colour, value, expected) => {
    expect(colour(value)).toBe(expected);
  });
});

describe('difference strip', () => {
  const scale = { low: 0, high: 100 };
  test('levels from the difference share, skipping pairs with gaps, segment changes and no difference', () => {
    const a = [[10, 10, 10, 10, 10, 10]];
    const b = [[10, 20, 60, null, 10, 10]];
    const strip = difference_strip(a, b, [0, 0, 0, 0, 0, 1], [0, 0, 0, 0, 0, 0], scale);
    // 0-1: 10 % → level 0; 1-2: 50 % → 4; 2-3 and 3-4 have a gap; 4-5 changes segment.
    expect(strip).toEqual([{ from: 0, level: 0 }, { from: 1, level: 4 }]);
  });

  test('the largest of several series counts; a full-range difference is level 7', () => {
    const strip = difference_strip([[0, 0], [50, 50]], [[0, 0], [-60, -60]], [0, 0], [0, 0], scale);
    expect(strip).toEqual([{ from: 0, level: 7 }]);
    expect(difference_strip([[1, 1]], [[1, 1]], [0, 0], [0, 0], scale)).toEqual([]);
  });
});

test.each([
  ['coast', 0.2346, 'metric', '0.235 с'],
  ['early-brake', -12.34, 'metric', '12.3 m'],
  ['apex-speed', 4.44, 'metric', '4.4 km/h'],
  ['apex-speed', 16.09344, 'imperial', '10.0 mph'],
  ['coast', null, 'metric', '--'],
] as const)('evidence value of %s %s (%s)', (practice, value, units, text) => {
  expect(evidence_value(practice, value, units, (s) => s)).toBe(text);
});
