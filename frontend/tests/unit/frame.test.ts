import { expect, test } from 'vitest';
import { apply_lap, apply_sample, apply_track_identified, initial_collections } from '../../src/frame/live';
import { import_detail_text, import_file_check, imported_first } from '../../src/frame/archive';
import { replay_status_label, replay_time } from '../../src/screens/replay';
import { settings_tabs } from '../../src/screens/SettingsScreen';

test('a new session clears the pedals and path but keeps the outline on the same track', () => {
  let s = initial_collections();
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
