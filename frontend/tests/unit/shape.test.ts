import { expect, test } from 'vitest';
import { bool, dict, either, list, nullable, num, obj, optional, shape_check, shape_unseen, str, type Infer, type ShapeSeen } from '../../src/shell/shape';

const pit = obj({
  status: str,
  total_duration_s: nullable(num),
  tyre_change_inferred: bool,
  end_lap_number: optional(nullable(num)),
});
const run = obj({ run: obj({ session_id: str, pit_stops: list(pit), packages: optional(dict(obj({ status: str }))) }) });

const stop = { status: 'completed', total_duration_s: 24.5, tyre_change_inferred: false };
const without = (name: keyof typeof stop) => Object.fromEntries(Object.entries(stop).filter(([k]) => k !== name));

test('an answer that fits has no faults; more members than declared are no fault', () => {
  const answer = { run: { session_id: 's', pit_stops: [stop, { ...stop, end_lap_number: null, extra: 1 }], other: [] } };
  expect(shape_check(run, answer)).toEqual([]);
  // The type follows the shape: optional members may be absent, nullable ones null.
  const typed: Infer<typeof run> = { run: { session_id: 's', pit_stops: [{ ...stop, total_duration_s: null }] } };
  expect(typed.run.pit_stops[0].end_lap_number).toBeUndefined();
});

test.each([
  ['a missing member', without('total_duration_s'), 'answer.run.pit_stops[1].total_duration_s: missing'],
  ['a renamed member', { status: 'completed', total_s: 24.5, tyre_change_inferred: false }, 'answer.run.pit_stops[1].total_duration_s: missing'],
  ['a text for a number', { ...stop, total_duration_s: '24.5' }, 'answer.run.pit_stops[1].total_duration_s: number expected, string given'],
  ['null where null is not allowed', { ...stop, status: null }, 'answer.run.pit_stops[1].status: string expected, null given'],
  ['an optional member of the wrong kind', { ...stop, end_lap_number: 'x' }, 'answer.run.pit_stops[1].end_lap_number: number expected, string given'],
  ['a record that is a list', [stop], 'answer.run.pit_stops[1]: object expected, list given'],
])('%s is a fault, named by its place in the answer', (_name, second, fault) => {
  const answer = { run: { session_id: 's', pit_stops: [stop, second] } };
  expect(shape_check(run, answer)).toEqual([fault]);
});

test('lists, records keyed by name and alternatives are checked member by member', () => {
  expect(shape_check(run, { run: { session_id: 's', pit_stops: {} } })).toEqual(['answer.run.pit_stops: list expected, object given']);
  expect(shape_check(run, { run: { session_id: 's', pit_stops: [], packages: { en: { status: 'ready' }, de: { state: 'x' } } } }))
    .toEqual(['answer.run.packages.de.status: missing']);
  const id = either(num, str);
  expect(shape_check(id, 7)).toEqual([]);
  expect(shape_check(id, 'seven')).toEqual([]);
  expect(shape_check(id, true)).toEqual(['answer: number expected, boolean given']);
  // A number must be one: JSON cannot carry NaN, so a NaN here was made by a reader.
  expect(shape_check(num, Number.NaN)).toEqual(['answer: number expected, number given']);
});

test('a thousand laps with the same fault give at most twenty fault texts', () => {
  const answer = { run: { session_id: 's', pit_stops: Array.from({ length: 1000 }, () => ({ status: 'x' })) } };
  expect(shape_check(run, answer)).toHaveLength(20);
});

test('the declared members that no checked answer held are named by their place', () => {
  const seen: ShapeSeen = new Map();
  expect(shape_unseen(run, seen)).toEqual([
    'answer.run', 'answer.run.session_id', 'answer.run.pit_stops', 'answer.run.pit_stops[].status',
    'answer.run.pit_stops[].total_duration_s', 'answer.run.pit_stops[].tyre_change_inferred', 'answer.run.pit_stops[].end_lap_number',
    'answer.run.packages', 'answer.run.packages.*.status',
  ]);
  shape_check(run, { run: { session_id: 's', pit_stops: [] } }, seen);
  // A list that never held an entry proves none of its entries' names.
  expect(shape_unseen(run, seen)).toEqual([
    'answer.run.pit_stops[].status', 'answer.run.pit_stops[].total_duration_s', 'answer.run.pit_stops[].tyre_change_inferred',
    'answer.run.pit_stops[].end_lap_number', 'answer.run.packages', 'answer.run.packages.*.status',
  ]);
  shape_check(run, { run: { session_id: 's', pit_stops: [stop] } }, seen);
  // An absent optional member is no fault, but it stays unseen until an answer holds it.
  expect(shape_unseen(run, seen)).toEqual(['answer.run.pit_stops[].end_lap_number', 'answer.run.packages', 'answer.run.packages.*.status']);
  // A stop seen in another answer that uses the same declaration counts here too.
  const live = obj({ current: nullable(pit) });
  shape_check(live, { current: { ...stop, end_lap_number: 3 } }, seen);
  shape_check(run, { run: { session_id: 's', pit_stops: [], packages: { en: { status: 'ready' } } } }, seen);
  expect(shape_unseen(run, seen)).toEqual([]);
  expect(shape_unseen(live, seen)).toEqual([]);
});
