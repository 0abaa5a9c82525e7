import { describe, expect, test } from 'vitest';
import { apply_lap, apply_sample, apply_track_identified, initial_collections } from '../../src/frame/live';
import { import_detail_text, import_file_check, imported_first, imported_into } from '../../src/frame/archive';
import { replay_status_label, replay_time } from '../../src/screens/replay';
import { settings_tabs } from '../../src/screens/SettingsScreen';
import { analysis_lap_b, lap_action_refusal, placed_points } from '../../src/frame/lapActions';
import { day_text, start_time_text } from '../../src/i18n/dates';

test('a new session clears the pedals and path but keeps the outline on the same track', () => {
  let s = initial_collections();
  // No highest speed or rpm before a sample brought one.
  expect([s.topSpeed, s.topRpm]).toEqual([null, null]);
  s = apply_sample(s, { session_id: 'a', track_name: 'T', pos_x: 1, pos_z: 2, throttle: 50, speed_kph: 100, tyres: { loads: [1, 2, 3, 4, 5] } });
  s = apply_track_identified(s, { track_name: 'T', signature: { path: [[0, 0], [1, 1], [2, NaN], [3, 3]] } });
  expect(s.outline).toHaveLength(3);
  expect(s.live.tyres.loads).toEqual([1, 2, 3, 4]);
  s = apply_sample(s, { session_id: 'a', pos_x: 2, pos_z: 3 });
  expect(s.path).toHaveLength(2);
  s = apply_sample(s, { session_id: 'b', track_name: 'T', pos_x: 5, pos_z: 5, speed_kph: 40 });
  expect(s.pedals).toHaveLength(1);
  expect(s.path).toHaveLength(1);
  expect(s.outline).toHaveLength(3);
  expect(s.topSpeed).toBe(40);
  s = apply_sample(s, { session_id: 'c', track_name: 'U' });
  expect(s.outline).toEqual([]);
  s = apply_lap(s, { best_lap_time_s: 88.4 });
  expect(s.lap.best_lap_time_s).toBe(88.4);
});

test('identifying the track keeps the laps driven so far; a different track starts the path afresh', () => {
  let s = initial_collections();
  for (let lap = 1; lap <= 2; lap++) for (let i = 0; i < 20; i++) s = apply_sample(s, { session_id: 'a', lap_number: lap, pos_x: i, pos_z: lap });
  s = apply_track_identified(s, { track_name: 'BB Raceway' });
  expect(s.lap.track_name).toBe('BB Raceway');
  expect(s.path.filter((p) => p.lapNumber === 1)).toHaveLength(20);
  s = apply_track_identified(s, { track_name: 'BB Raceway' });
  expect(s.path).toHaveLength(40);
  s = apply_track_identified(s, { track_name: 'Tsukuba Circuit' });
  expect(s.path).toEqual([]);
});

test('import checks the extension in any case and the size limit before sending', () => {
  expect(import_file_check('lap.QUILLSTEP', 10)).toBeNull();
  expect(import_file_check('lap.zip', 10)).toBe('Для импорта выберите файл .quillstep.');
  expect(import_file_check('lap.quillstep', 536_870_913)).toMatch(/512/);
  expect(import_detail_text('duplicate_import_laps')).toBe('В записи повторяются номера кругов.');
});

test('replay labels and times', () => {
  expect(replay_status_label({ status: 'waiting' }, true)).toBe('Ожидание старта круга');
  expect(replay_status_label({ status: 'waiting' }, false)).toBe('Сервер записи недоступен');
  expect(replay_time(65.4)).toBe('1:05.400');
  expect(replay_time(5)).toBe('0:05.000');
  expect(replay_time(null)).toBe('--');
});

test('the OBS tab exists only in the desktop build', () => {
  expect(settings_tabs(false).map((t) => t.id)).toEqual(['general', 'engineer', 'support']);
  expect(settings_tabs(true).map((t) => t.id)).toEqual(['general', 'engineer', 'obs', 'support']);
});

const rows = (...ids: string[]) => ids.map((session_id) => ({ session_id }));
test.each([
  ['the imported run moves to the head, the others keep the archive order', ['c', 'b', 'imp', 'a'], 'imp', ['imp', 'c', 'b', 'a']],
  ['already first', ['imp', 'c', 'b'], 'imp', ['imp', 'c', 'b']],
  ['last', ['c', 'b', 'imp'], 'imp', ['imp', 'c', 'b']],
  ['not listed (deleted since): the archive order', ['c', 'b'], 'imp', ['c', 'b']],
  ['no import yet', ['c', 'b'], null, ['c', 'b']],
  ['empty list', [], 'imp', []],
])('session list after an import: %s', (_name, ids, imported, expected) => {
  expect(imported_first(rows(...(ids as string[])), imported as string | null).map((r) => r.session_id)).toEqual(expected);
});

describe('the frame lap actions', () => {
  const path = (n: number, extra: Record<string, unknown> = {}) => Array.from({ length: n }, (_, k) => ({ x: k, z: -k, ...extra }));
  const lap = (lap_number: number, fields: Record<string, unknown> = {}) => ({
    lap_number, lap_time_s: 90, is_partial: false, sample_count: 5400, sectors: [30, 30, 30], trace_points: path(20), ...fields,
  });

  test('a trajectory needs 8 placed points, an analysis or comparison 16; points without a place do not count', () => {
    const placedSeven = lap(1, { trace_points: [...path(7), ...path(20, { x: null })] });
    expect(placed_points(placedSeven)).toBe(7);
    expect(lap_action_refusal('trajectory', [placedSeven])).toBe('Недостаточно точек трассы для этого круга');
    expect(lap_action_refusal('trajectory', [lap(1, { trace_points: path(8) })])).toBeNull();
    expect(lap_action_refusal('analyse', [lap(1, { trace_points: path(15) })])).toBe('Недостаточно данных для анализа круга');
    expect(lap_action_refusal('analyse', [lap(1), lap(2, { trace_points: path(15) })])).toBe('Недостаточно данных для анализа круга');
    expect(lap_action_refusal('analyse', [lap(1), lap(2)])).toBeNull();
  });

  test.each([
    ['another complete reference lap', { is_reference: true }, 2],
    ['its shown number', { is_reference: true, session_lap_number: 5 }, 5],
    ['the analysed lap itself', null, null],
    ['a reference without a time', { is_reference: true, lap_time_s: 0 }, null],
    ['a reference with too few points', { is_reference: true, trace_points: path(15) }, null],
    ['a partial reference', { is_reference: true, is_partial: true }, null],
    ['an unflagged reference of enough samples and sectors', { is_reference: true, is_partial: undefined }, 2],
    ['an unflagged reference of 19 samples', { is_reference: true, is_partial: undefined, sample_count: 19 }, null],
    ['an unflagged reference with two sectors', { is_reference: true, is_partial: undefined, sectors: [30, 0, 30] }, null],
  ])('lap B of an analysis: %s', (_name, reference, expected) => {
    const first = lap(1, reference === null ? { is_reference: true } : {});
    const laps = reference === null ? [first, lap(2)] : [first, lap(2, reference)];
    expect(analysis_lap_b(laps, first)).toBe(expected);
  });
});

test('a run that came in from outside leads the list, added at once when its row is new', () => {
  const rows = [{ session_id: 'a' }, { session_id: 'b' }];
  expect(imported_into(rows, 'b').map((r) => r.session_id)).toEqual(['b', 'a']);
  expect(imported_into(rows, 'c', { session_id: 'c' }).map((r) => r.session_id)).toEqual(['c', 'a', 'b']);
  expect(imported_into(rows, 'b', { session_id: 'b' }).map((r) => r.session_id)).toEqual(['b', 'a']);
});

// One form per interface language, whatever the browser's own locale.
test.each([
  ['en', '16/12/2026, 03:09', '16/12/2026'],
  ['ru', '16.12.2026, 03:09', '16.12.2026'],
  ['de', '16.12.2026, 03:09', '16.12.2026'],
  ['ja', '2026/12/16 03:09', '2026/12/16'],
])('a start time and a day in the %s form', (language, start, day) => {
  expect(start_time_text('2026-12-16T03:09:00', language)).toBe(start);
  expect(day_text('2026-12-16T03:09:00', language)).toBe(day);
  for (const text of [start_time_text, day_text]) {
    expect(text('not a date', language)).toBeNull();
    expect(text(undefined, language)).toBeNull();
  }
});
