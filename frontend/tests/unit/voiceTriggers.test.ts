// The engineer's trigger machine and the goal watcher, fed event by event.
import { beforeEach, describe, expect, test } from 'vitest';
import { CalloutTriggers, GoalCompletionWatcher, type Callout } from '../../src/voice/triggers';

let said: (Callout | 'stop')[];
let clock: number;
let machine: CalloutTriggers;

beforeEach(() => {
  said = [];
  clock = 1_000_000;
  machine = new CalloutTriggers({ announce: (c) => said.push(c), stop: () => said.push('stop'), monotonic: () => clock, wall: () => clock });
});

const sample = (fields: Record<string, unknown> = {}, race: Record<string, unknown> = { state: 'running' }) =>
  machine.handle({ type: 'telemetry.sample', payload: { session_id: 's1', race, ...fields } });
const kinds = () => said.filter((c): c is Callout => c !== 'stop').map((c) => c.kind);
// A running race whose starting position was already announced from the grid.
const start = () => {
  sample({}, { state: 'grid' });
  sample({}, { state: 'running', grid_position: 1, grid_size: 20 });
  said = [];
};

test('grid to running empties the queue, then race start, then the grid position', () => {
  sample({}, { state: 'grid' });
  said = [];
  sample({ lap_number: 1 }, { state: 'running', grid_position: 4, grid_size: 12 });
  expect(said).toEqual(['stop', { kind: 'race_start' }, { kind: 'position', context: 'starting', position: 4, total_cars: 12 }]);
});

test('pause and finish from the running race', () => {
  start();
  sample({}, { state: 'paused' });
  sample({}, { state: 'finished' });
  expect(said).toEqual(['stop', { kind: 'paused' }, { kind: 'race_finish' }]);
});

test('replay sessions never start the race', () => {
  machine.handle({ type: 'telemetry.sample', payload: { session_id: 'replay-1', race: { state: 'grid' } } });
  machine.handle({ type: 'telemetry.sample', payload: { session_id: 'replay-1', race: { state: 'running' } } });
  expect(kinds()).toEqual([]);
});

test('remaining laps at 5, 3 and 1 to go, each once', () => {
  start();
  for (const lap of [5, 6, 6, 7, 8, 8, 9, 10, 10]) sample({ lap_number: lap }, { state: 'running', total_laps: 10 });
  expect(said).toEqual([5, 3, 1].map((n) => ({ kind: 'remaining_laps', remaining_laps: n })));
});

test.each([
  [4900, []],
  [5000, [{ kind: 'position', context: 'change', position: 3, previous_position: 5, total_cars: 16 }]],
])('a position held for %d ms', (held, expected) => {
  start();
  sample({ course: { position: 5, total_cars: 16 } });
  sample({ course: { position: 3, total_cars: 16 } });
  clock += held;
  sample({ course: { position: 3, total_cars: 16 } });
  expect(said).toEqual(expected);
});

test('a position beyond the field is no position', () => {
  start();
  sample({ course: { position: 5, total_cars: 4 } });
  sample({ course: { position: 3, total_cars: 4 } });
  clock += 6000;
  sample({ course: { position: 3, total_cars: 4 } });
  expect(said).toEqual([]);
});

test('fuel warnings: two laps once without an estimate, then one lap', () => {
  start();
  const fuel = (level: number) => sample({ fuel: { level_l: level, valid_laps: 3, per_lap_avg_l: 1.6 } });
  fuel(3.0);
  fuel(2.9);
  expect(said).toEqual([{ kind: 'fuel', laps: 2 }]);
  fuel(1.5);
  expect(said).toEqual([{ kind: 'fuel', laps: 2 }, { kind: 'fuel', laps: 1 }]);
});

test('fuel estimates: given, then only after a change of two laps', () => {
  start();
  const fuel = (level: number) => sample({ fuel: { level_l: level, valid_laps: 3, per_lap_avg_l: 1 } });
  fuel(20.5);
  fuel(19.5);
  fuel(18.5);
  expect(said).toEqual([{ kind: 'fuel_estimate', fuel_laps: 20 }, { kind: 'fuel_estimate', fuel_laps: 18 }]);
});

test('a refuel seen in the level alone resets the warnings; the latch ends 0.02 L below the peak', () => {
  start();
  const fuel = (level: number) => sample({ fuel: { level_l: level, valid_laps: 3, per_lap_avg_l: 1.6 } });
  fuel(1.5);
  expect(kinds()).toEqual(['fuel']);
  fuel(2.3);
  expect(kinds()).toEqual(['fuel', 'refueled']);
  fuel(2.35);
  fuel(2.34);
  expect(kinds()).toEqual(['fuel', 'refueled']);
  fuel(2.33);
  // The latch ended: warnings start again from the top band.
  expect(kinds()).toEqual(['fuel', 'refueled', 'fuel']);
});

test('a pit stop encourages, reports the refuel and the stint average once', () => {
  start();
  machine.handle({ type: 'engineer.lap', payload: { lap_number: 1, seconds: 90 } });
  machine.handle({ type: 'engineer.lap', payload: { lap_number: 2, seconds: 92 } });
  said = [];
  const stop = { status: 'servicing', stopped_at: '2026-01-01T00:00:00Z', fuel_added_l: 20 };
  sample({ pit_stop: { current: stop } });
  sample({ pit_stop: { current: stop } });
  expect(said).toEqual([{ kind: 'encourage_pit' }, { kind: 'refueled' }, { kind: 'pit_average', seconds: 91 }]);
});

test.each([
  ['100 °C has no band', [100, 100, 100, 100], 2, []],
  ['58 °C on two samples', [58, 58, 58], 2, ['cold_tires']],
  ['58 °C on one sample', [58, 58, 58], 1, []],
  ['two readings', [58, 58], 3, []],
  ['115 °C', [115, 115, 115, 115], 3, ['hot_tires']],
])('tyres: %s', (_, temps, times, expected) => {
  start();
  for (let i = 0; i < times; i++) sample({ tyres: { temps } });
  expect(kinds()).toEqual(expected);
});

test('the first lap event sets the sector baseline; later ones report newly known sectors', () => {
  start();
  machine.handle({ type: 'telemetry.lap', payload: { current_sector_delta_to_best: [0.2, null, null] } });
  expect(said).toEqual([]);
  machine.handle({ type: 'telemetry.lap', payload: { current_sector_delta_to_best: [null, null, null] } });
  machine.handle({ type: 'telemetry.lap', payload: { current_sector_delta_to_best: [-0.1, 0.3, null] } });
  expect(said).toEqual([{ kind: 'sector_delta', sector: 1, delta: -0.1 }, { kind: 'sector_delta', sector: 2, delta: 0.3 }]);
});

test('crashes: 25 km/h ignored, two crashes 20 s apart give one call-out', () => {
  start();
  const motion = (speed: number, lon: number) =>
    machine.handle({ type: 'telemetry.motion', payload: { race_state: 'running', engine: { speed_kph: speed }, gforce: { lon } } });
  motion(25, -6);
  motion(120, -6);
  clock += 20_000;
  motion(120, -6);
  clock += 15_000;
  motion(120, -6);
  expect(kinds()).toEqual(['crash', 'crash']);
});

describe('engineer.lap', () => {
  test('lap time with delta, fast lap and position at lap end', () => {
    start();
    sample({ course: { position: 2, total_cars: 8 } });
    machine.handle({ type: 'engineer.lap', payload: { lap_number: 1, seconds: 90 } });
    machine.handle({ type: 'engineer.lap', payload: { lap_number: 2, seconds: 89.5, best: true, course: { position: 1, total_cars: 1 } } });
    expect(said).toEqual([
      { kind: 'lap', seconds: 90, include_time: true, include_lap_number: true, best: false, lap_number: 1 },
      { kind: 'position', context: 'lap', position: 2, total_cars: 8 },
      { kind: 'lap', seconds: 89.5, include_time: true, include_lap_number: true, best: true, lap_number: 2, lap_delta: -0.5 },
      { kind: 'fast_lap' },
      { kind: 'position', context: 'lap', position: 1 },
    ]);
  });
  test.each([
    ['seconds 0.5', { lap_number: 3, seconds: 0.5 }],
    ['a lap number not above the last', { lap_number: 2, seconds: 90 }],
    ['6000 s', { lap_number: 3, seconds: 6000 }],
  ])('ignores %s', (_, payload) => {
    start();
    machine.handle({ type: 'engineer.lap', payload: { lap_number: 2, seconds: 91 } });
    said = [];
    machine.handle({ type: 'engineer.lap', payload });
    expect(said).toEqual([]);
  });
});

test('a lost stream while running stops speech and says so once', () => {
  start();
  machine.disconnect();
  machine.disconnect();
  expect(said).toEqual(['stop', { kind: 'connection' }]);
});

describe('goal completion', () => {
  let now: number;
  let calls: string[];
  let watcher: GoalCompletionWatcher;
  const moment = { session: 's1', connected: true, replay: false, safe: false };
  beforeEach(() => {
    now = 0;
    calls = [];
    watcher = new GoalCompletionWatcher((c) => calls.push(c.kind), () => now);
  });
  test('waits for a safe moment within three minutes', () => {
    watcher.feed({ id: 'g', status: 'active' }, moment);
    watcher.feed({ id: 'g', status: 'completed', session_id: 's1' }, moment);
    expect(calls).toEqual([]);
    watcher.feed({ id: 'g', status: 'completed', session_id: 's1' }, { ...moment, safe: true });
    watcher.feed({ id: 'g', status: 'completed', session_id: 's1' }, { ...moment, safe: true });
    expect(calls).toEqual(['goal_completed']);
  });
  test.each([
    ['a replay', { replay: true }],
    ['a lost stream', { connected: false }],
    ['another session', { session: 's2' }],
  ])('dropped by %s', (_, change) => {
    watcher.feed({ id: 'g', status: 'active' }, moment);
    watcher.feed({ id: 'g', status: 'completed', session_id: 's1' }, { ...moment, ...change });
    watcher.feed({ id: 'g', status: 'completed', session_id: 's1' }, { ...moment, safe: true });
    expect(calls).toEqual([]);
  });
  test('expires after 180 s', () => {
    watcher.feed({ id: 'g', status: 'active' }, moment);
    watcher.feed({ id: 'g', status: 'completed', session_id: 's1' }, moment);
    now += 180_001;
    watcher.feed({ id: 'g', status: 'completed', session_id: 's1' }, { ...moment, safe: true });
    expect(calls).toEqual([]);
  });
});
