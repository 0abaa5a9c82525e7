// The sessions screen's rules: partial laps, list filters, lap selection, exclusions, CSV text,
// laps remaining, export names and the trend chart's geometry.
import { describe, expect, test } from 'vitest';
import {
  cardPreviewPoints, defaultFilter, filterSessions, lapIsPartial, lapsRemaining, parseExclusions, pitStopLine, selectLap, sectorDelta,
  sectorDeltaText, summaryCsv, deltaText,
} from '../../src/sessions/sessionList';
import { delta_colour } from '../../src/dashboard/rules';
import { export_file_name, sanitise_name_part } from '../../src/sessions/exportFiles';
import { chartGeometry, labelStep, valueSpan } from '../../src/sessions/TrendChart';
import { outlinePath } from '../../src/sessions/TrackPreview';

const full = { lap_time_s: 90, sample_count: 400, sectors: [30, 30, 30] };

describe('the track outline of a session card', () => {
  const trace = (x: number) => [{ x, z: 0 }, { x: x + 10, z: 5 }];
  const summary = [{ x: 0, z: 0 }, { x: 1, z: 1 }];
  test.each([
    ['a summary row draws its track preview', { track_preview: summary }, summary],
    ['the fastest complete lap, not the first or a faster partial one',
      { track_preview: summary, laps: [{ ...full, lap_time_s: 92, trace_points: trace(1) }, { ...full, lap_time_s: 89, trace_points: trace(2) },
        { ...full, lap_time_s: 80, is_partial: true, trace_points: trace(3) }] }, trace(2)],
    ['the fastest lap without a trace falls back to the preview',
      { track_preview: summary, laps: [{ ...full, lap_time_s: 92, trace_points: trace(1) }, { ...full, lap_time_s: 89, trace_points: [] }] }, summary],
  ])('%s', (_, row, points) => {
    expect(cardPreviewPoints(row)).toEqual(points);
  });
  test('fewer than two usable points draw nothing; the outline fills the box keeping its shape', () => {
    expect(outlinePath([{ x: 1, z: 1 }, { x: NaN, z: 2 }])).toBeNull();
    expect(outlinePath([{ x: 0, z: 0 }, { x: 100, z: 50 }])).toBe('M5.0,5.0L195.0,100.0');
  });
});

test.each([
  ['stated partial', { ...full, is_partial: true }, true],
  ['stated complete, even when short', { is_partial: false, sample_count: 3 }, false],
  ['19 samples without the flag', { ...full, sample_count: 19 }, true],
  ['20 samples without the flag', { ...full, sample_count: 20 }, false],
  ['two positive sectors', { ...full, sectors: [30, 0, 30] }, true],
])('lapIsPartial: %s', (_, lap, partial) => {
  expect(lapIsPartial(lap)).toBe(partial);
});

describe('session list filters', () => {
  const rows = [
    { session_id: 'a', track_name: 'Suzuka', car_name: 'Supra', car_category: 'Gr3', is_favorite: true },
    { session_id: 'b', track_name: 'Monza', car_name: 'NSX', car_category: 'gr4', recording_source: 'replay', driver_name: 'Kaz' },
    { session_id: 'import-c', track_name: 'Spa', car_name: 'GT-R', car_category: 'N300' },
    { session_id: 'd', track_name: 'Fuji', car_name: 'Civic', car_category: 'GR3', catalog_publication_id: 'p1', catalog_author: 'Mika' },
  ];
  const ids = (f: Partial<typeof defaultFilter>) => filterSessions(rows, { ...defaultFilter, ...f }).map((r) => r.session_id);
  test.each([
    [{}, ['a', 'b', 'import-c', 'd']],
    [{ group: 'GR3' as const }, ['a', 'd']],
    [{ group: 'other' as const }, ['import-c']],
    [{ favourites: true }, ['a']],
    [{ source: 'live' as const }, ['a']],
    [{ source: 'replay' as const }, ['b']],
    [{ source: 'import' as const }, ['import-c', 'd']],
    [{ query: 'gr.4' }, ['b']],
    [{ query: 'MIKA' }, ['d']],
    [{ query: 'kaz' }, ['b']],
    [{ order: 'group' as const }, ['a', 'd', 'b', 'import-c']],
    [{ source: 'import' as const, order: 'group' as const }, ['d', 'import-c']],
    [{ group: 'GR3' as const, query: 'fuji' }, ['d']],
  ])('%j', (filter, expected) => {
    expect(ids(filter)).toEqual(expected);
  });

  test('a reloaded list is filtered by its own rows, not by what an earlier list held', () => {
    expect(ids({ query: 'suzuka' })).toEqual(['a']);
    const reloaded = [{ ...rows[1], track_name: 'Suzuka' }, { ...rows[0], track_name: 'Imola', car_category: 'GR4' }];
    const shown = (f: Partial<typeof defaultFilter>) => filterSessions(reloaded, { ...defaultFilter, ...f }).map((r) => r.session_id);
    expect(shown({ query: 'suzuka' })).toEqual(['b']);
    expect(shown({ group: 'GR4' })).toEqual(['b', 'a']);
  });
});

test.each([
  [[], 3, false, [3]],
  [[1, 2], 3, false, [3]],
  [[1, 2], 3, true, [2, 3]],
  [[1, 2], 2, true, [1]],
  [[1], 4, true, [1, 4]],
])('selectLap(%j, %d, toggle %s)', (selection, lap, toggle, expected) => {
  expect(selectLap(selection, lap, toggle)).toEqual(expected);
});

test('exclusions drop unknown reasons, non-integer keys and entries that are not objects', () => {
  const text = JSON.stringify({ s1: { '3': 'traffic', '4': 'pit', 'x': 'other', '5.5': 'mistake', '6': 'mistake' }, s2: 'bad', s3: [1] });
  expect(parseExclusions(text)).toEqual({ s1: { 3: 'traffic', 6: 'mistake' } });
  expect(parseExclusions('{not json')).toEqual({});
  expect(parseExclusions('[1,2]')).toEqual({});
});

test('the summary CSV starts with a byte-order mark and quotes every field', () => {
  const text = summaryCsv([{ lap_number: 2, session_lap_number: 1, lap_time_s: 90.5, telemetry_complete: true, vmax_kph: 'a"b' }]);
  expect(text.startsWith('\uFEFF"lap","time_s","delta_s"')).toBe(true);
  const [, row] = text.split('\n');
  expect(row).toBe('"1","90.5","","a""b","","","","","","","","","true"');
});

describe('laps remaining at a stint end', () => {
  const last = { lap_number: 3, is_partial: false, lap_time_s: 90, fuel_end_l: 10 };
  test.each([
    [[3, 3, 3], 3],
    [[3, 3], null],
    [[0, 0, 0], null],
  ])('fuel %j', (fuel, expected) => {
    expect(lapsRemaining([last], fuel, new Set())).toBe(expected);
  });
  test('an excluded or incomplete last lap gives no estimate', () => {
    expect(lapsRemaining([last], [3, 3, 3], new Set([3]))).toBeNull();
    expect(lapsRemaining([{ ...last, telemetry_complete: false }], [3, 3, 3], new Set())).toBeNull();
  });
});

describe('sector deltas to the reference', () => {
  const ref = { is_partial: false, lap_time_s: 90, sectors: [30, 30, 30] };
  test.each([
    ['below half a millisecond is none', { sectors: [30.0004, 29.5, 31] }, 0, 0, '0.000'],
    ['a faster sector', { sectors: [30.0004, 29.5, 31] }, 1, -0.5, '-0.500'],
    ['a slower sector', { sectors: [30.0004, 29.5, 31] }, 2, 1, '+1.000'],
    // After a pit stop the service stores the sectors as 0 s: no time, so no gain either.
    ['a sector of 0 s', { sectors: [0, 0, 0] }, 0, null, null],
    ['a missing sector', { sectors: [30, null] }, 1, null, null],
    ['a partial lap', { is_partial: true, sectors: [31, 31, 31] }, 0, null, null],
  ])('%s', (_, lap, index, delta, text) => {
    const d = sectorDelta({ is_partial: false, ...lap }, ref, index);
    if (delta === null) expect(d).toBeNull();
    else expect(d).toBeCloseTo(delta, 6);
    if (text !== null) expect(sectorDeltaText(d as number)).toBe(text);
  });
  test('a reference sector of 0 s gives no delta', () => {
    expect(sectorDelta({ is_partial: false, sectors: [30, 30, 30] }, { ...ref, sectors: [0, 30, 30] }, 0)).toBeNull();
  });
  test('a zero delta is muted, a gain and a loss take the delta colours', () => {
    expect(delta_colour(sectorDelta({ is_partial: false, sectors: [30.0004, 30, 30] }, ref, 0))).toBe('var(--theme-muted, #839497)');
    expect(delta_colour(-0.05)).toBe('var(--theme-lime, #b9e769)');
    expect(delta_colour(0.05)).toBe('var(--theme-yellow, #f4d35e)');
  });
  test('the delta to the best lap', () => {
    expect(deltaText(90.0008, 90)).toBe('лучший');
    expect(deltaText(91.25, 90)).toBe('+1.250');
  });
});

describe('a stop of the pit history', () => {
  // A stop record as the service keeps it with the run.
  const stop = {
    session_id: 's', lap_number: 4, stopped_at: '2026-03-01T10:05:00Z', status: 'completed', fuel_added_l: 20.5, tyre_change_inferred: true,
    end_lap_number: 5, stationary_duration_s: 8.02, entry_lap_number: 4, entry_duration_s: 6.4, exit_duration_s: 5.1,
    total_duration_s: 19.52, boundaries_estimated: true,
  };
  test('reads the service\'s members; entry, exit and total are estimates, the standing time is not', () => {
    expect(pitStopLine(stop)).toEqual({
      entryLap: 4, endLap: 5, status: 'completed', total: { seconds: 19.52, estimated: true }, entry: { seconds: 6.4, estimated: true },
      stationary: { seconds: 8.02, estimated: false }, exit: { seconds: 5.1, estimated: true }, fuelAdded: 20.5, tyreChange: true,
    });
  });
  test.each([
    ['an interrupted stop without an entry', { status: 'interrupted', entry_lap_number: null, entry_duration_s: null, total_duration_s: null, exit_duration_s: null, end_lap_number: null },
      { entryLap: 4, endLap: null, status: 'interrupted', total: null, entry: null, exit: null }],
    ['an unknown status and negative times', { status: 'parked', total_duration_s: -1, fuel_added_l: -2, tyre_change_inferred: 'yes' },
      { status: null, total: null, fuelAdded: null, tyreChange: false }],
  ])('%s', (_, change, expected) => {
    expect(pitStopLine({ ...stop, ...change })).toMatchObject(expected);
  });
  test('its laps are labelled as the table labels them', () => {
    const laps = [{ lap_number: 4, session_lap_number: 2 }, { lap_number: 5, session_lap_number: 3 }];
    expect(pitStopLine(stop, laps)).toMatchObject({ entryLap: 2, endLap: 3 });
  });
});

describe('export file names', () => {
  test('a lap names track, car, UTC time, lap content and the id hash', async () => {
    const name = await export_file_name({ session_id: 's1', track_name: 'Suzuka Circuit', car_name: 'GR86 "RZ"', started_at: '2026-03-01 10:20:30' },
      'quillstep', { lap_number: 5, session_lap_number: 3, is_partial: false, lap_time_s: 83.456 });
    expect(name).toMatch(/^Suzuka-Circuit_GR86-RZ_2026-03-01T10-20-30Z_lap-03-r5_1m23\.456s_[0-9a-f]{12}\.quillstep$/);
  });
  test('summary without a date or names', async () => {
    expect(await export_file_name({ session_id: 's1', car_id: 42 }, 'summary')).toMatch(/^track_car-42_undated_laps_[0-9a-f]{12}\.csv$/);
  });
  test.each([
    ['con', 'x', '_con'],
    ['a:b\u0001c', 'x', 'a-b-c'],
    ['...name  ', 'x', 'name'],
  ])('sanitise %j', (text, _, expected) => {
    expect(sanitise_name_part(text, 48)).toBe(expected);
  });
  test('a byte limit never splits a character', () => {
    expect(sanitise_name_part('ééé', 5)).toBe('éé');
  });
});

describe('trend chart geometry', () => {
  test('values span with the padding rule', () => {
    expect(valueSpan([90, 100], 3)).toEqual({ min: 89, max: 101 });
    const flat = valueSpan([0, 0], 2)!;
    expect(flat.min).toBeCloseTo(-0.01);
    expect(flat.max).toBeCloseTo(0.01);
  });
  test('x labels every ceil(n / max(2, floor((width - 105) / 90)))-th point', () => {
    expect(labelStep(30, 800)).toBe(5);
    expect(labelStep(30, 300)).toBe(15);
  });
  test('neighbours join, a gap is bridged, equal positions are centred', () => {
    const points = [
      { key: 'a', position: 1, value: 90, label: '1' },
      { key: 'b', position: 2, value: 91, label: '2' },
      { key: 'c', position: 4, value: 92, label: '4', gap: true },
    ];
    const g = chartGeometry([{ name: 's', colour: 'red', points }], 800, 3);
    expect(g.lines[0].solid.split('M').length - 1).toBe(1);
    expect(g.lines[0].bridges.split('M').length - 1).toBe(1);
    const one = chartGeometry([{ name: 's', colour: 'red', points: [points[0]] }], 800, 3);
    expect(one.x(1)).toBe((80 + 775) / 2);
    expect(g.zero).toBeNull();
  });
});
