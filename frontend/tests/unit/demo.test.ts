// The built-in demo: lap rows derived from the shipped recording, checked and never repaired.
import { describe, expect, test } from 'vitest';
import { demo, demoLaps, demo_lap_rows, type DemoRecording } from '../../src/demo/demoLaps';
import { lap_options } from '../../src/analysis/pageRules';

const channels = ['x', 'z', 'speed', 'throttle', 'brake', 'time_s', 'gear', 'rpm', 'steering', 'lateral_g', 'longitudinal_g',
  'fuel_level', 'tyre_temp_fl', 'tyre_temp_fr', 'tyre_temp_rl', 'tyre_temp_rr'];
const row = (i: number, over: Partial<Record<string, number | null>> = {}) =>
  channels.map((c) => (c in over ? over[c]! : c === 'time_s' ? i / 6 : c === 'x' ? Math.cos(i / 5) * 100 : c === 'z' ? Math.sin(i / 5) * 100 : 50));
const recording = (rows: (number | null)[][][], times = [99.207, 98.581]): DemoRecording => ({
  track: 'T', car: 'C', carId: 1, channels, laps: rows.map((samples, n) => ({ lap_time_s: times[n], sample_count: 10, sectors: [1, 2, 3], samples })),
});

describe('demo lap rows', () => {
  test('the second lap is the reference; the slower lap carries the difference of the two times', () => {
    const rows = demo_lap_rows(recording([[row(0), row(1)], [row(0), row(1)]]));
    expect(rows.map((r) => [r.lap_number, r.is_reference, r.is_partial])).toEqual([[1, false, false], [2, true, false]]);
    expect(rows[0].delta_to_best_s).toBeCloseTo(0.626, 9);
    expect(rows[1].delta_to_best_s).toBe(0);
    expect('samples' in rows[0]).toBe(false);
    expect(rows[0].sample_count).toBe(10);
  });

  test.each(['x', 'z', 'speed', 'throttle', 'brake', 'time_s'])('a null or non-finite %s fails the load', (channel) => {
    expect(() => demo_lap_rows(recording([[row(0, { [channel]: null })], [row(0)]]))).toThrow('Invalid bundled demo sample');
  });

  test('a null gear drops only that member', () => {
    const [first] = demo_lap_rows(recording([[row(0, { gear: null })], [row(0)]]));
    const point = (first.trace_points as Record<string, number>[])[0];
    expect('gear' in point).toBe(false);
    expect(point.rpm).toBe(50);
  });

  test('the shipped recording loads into two complete lap models', () => {
    expect(demo.channels).toEqual(channels);
    expect(demoLaps).toHaveLength(2);
    const options = lap_options(demoLaps);
    expect(options.map((o) => o.number)).toEqual([2, 1]);
    expect(options.every((o) => o.trace.samples.length >= 16)).toBe(true);
    const times = demo.laps.map((l) => l.lap_time_s);
    expect(demoLaps.map((l) => l.delta_to_best_s)).toEqual(times.map((t) => t - Math.min(...times)));
    // Lap 1 (A) is the slower, as the demo's hint says; lap 2, the reference, carries no delta.
    expect(times[0]).toBeGreaterThan(times[1]);
    expect(demoLaps[0].delta_to_best_s).toBeCloseTo(0.933, 9);
    expect(demoLaps[1].delta_to_best_s).toBe(0);
  });
});
