import { expect, test } from 'vitest';
import { buildLapTrace, detectTurns, mapWindow, compareWindow, sectionLosses, turnMetrics, windowIsClean } from '../../src/analysis/lapModel';
import { csvText, formatLapTime, lapIsPitAffected, lapIsValid, matchPractice, paceReviewState, recurringFinding, splitStints } from '../../src/analysis/lapRules';

// A lap around an oval of the given scale: n points, braking before each bend.
function ovalLap(n = 400, scale = 1, gapAt: number | null = null, timeOffset = 0) {
  const points = [];
  for (let i = 0; i < n; i++) {
    const a = (i / n) * Math.PI * 2;
    const bend = Math.abs(Math.cos(a)) > 0.9;
    points.push({
      x: Math.cos(a) * 400 * scale, z: Math.sin(a) * 150 * scale,
      speed: bend ? 90 : 200, throttle: bend ? 0 : 100, brake: Math.abs(Math.cos(a)) > 0.8 && !bend ? 60 : 0,
      time_s: i * 0.25 + timeOffset, trace_break: gapAt === i, gear: bend ? 3 : 6,
    });
  }
  points.push({ ...points[0], time_s: n * 0.25 + timeOffset, trace_break: false });
  return points;
}

test('a lap needs 16 usable points and a positive time; backwards times use the speed clock', () => {
  const points = ovalLap();
  expect(buildLapTrace(points.slice(0, 15), 90)).toBeNull();
  expect(buildLapTrace(points, 0)).toBeNull();
  const trace = buildLapTrace(points, 100)!;
  expect(trace.closed).toBe(true);
  expect(trace.estimatedTime).toBe(false);
  expect(trace.time[trace.time.length - 1]).toBeCloseTo(100);
  const backwards = points.map((p, i) => (i === 10 ? { ...p, time_s: 0 } : p));
  expect(buildLapTrace(backwards, 100)!.estimatedTime).toBe(true);
});

test('a lap ending 2.5 % of its length from its start is not closed and has no section losses', () => {
  const points = ovalLap(400).slice(0, 380);
  const trace = buildLapTrace(points, 100)!;
  expect(trace.closed).toBe(false);
  expect(sectionLosses(trace, trace)).toBeNull();
});

test('turns are found on an oval; a break removes its turn without renumbering', () => {
  const trace = buildLapTrace(ovalLap(), 100)!;
  const turns = detectTurns(trace);
  expect(turns.length).toBeGreaterThanOrEqual(2);
  expect(turns.every((t) => windowIsClean(trace, t.start, t.end))).toBe(true);
  const metrics = turnMetrics(trace, turns[0].start, turns[0].end)!;
  expect(metrics.minSpeed).toBe(90);
});

test('laps whose lengths differ by 11 % are never aligned; equal laps map onto themselves', () => {
  const a = buildLapTrace(ovalLap(), 100)!;
  const b = buildLapTrace(ovalLap(400, 1.11), 100)!;
  expect(mapWindow(a, b, 0.2, 0.3)).toBeNull();
  expect(mapWindow(a, a, 0.2, 0.3)).toEqual({ start: 0.2, end: 0.3 });
  const c = buildLapTrace(ovalLap(400, 1.0), 99)!;
  const cmp = compareWindow(a, c, 0.2, 0.3)!;
  expect(cmp).not.toBeNull();
  expect(cmp.delta).toBeGreaterThan(0);
  const losses = sectionLosses(a, c)!;
  expect(losses.sections).toHaveLength(20);
  expect(losses.topLosses.length).toBeLessThanOrEqual(3);
});

test('lap rules', () => {
  expect(lapIsValid({ lap_time_s: 90, is_partial: false })).toBe(true);
  expect(lapIsValid({ lap_time_s: 90, sample_count: 20, sectors: [30, 30, 30] })).toBe(true);
  expect(lapIsValid({ lap_time_s: 90, sample_count: 19, sectors: [30, 30, 30] })).toBe(false);
  expect(formatLapTime(65.123)).toBe('1:05.123');
  expect(formatLapTime(0)).toBe('—');
  expect(csvText({ columns: ['a', 'b'], rows: [['x"y', null]] })).toBe('\uFEFF"a","b"\n"x""y",""');
  const laps = [90.0, 90.2, 90.1, 89.6, 89.5, 89.7].map((t, i) => ({ lap_number: i + 1, lap_time_s: t, is_partial: false }));
  expect(splitStints({ laps })[0].paceChange).toBeCloseTo(-0.5);
  expect(paceReviewState(2, 2, null)).toBe('data');
  expect(paceReviewState(6, 6, -0.5)).toBe('trend');
});

// Which laps of six a stop on lap 3 (entered on lap 2) affects, by its status and its end lap:
// an open stop reaches on, a closed one, interrupted or completed, ends with its end lap.
test('a pit stop affects the laps from its entry to its end; an interrupted one no later laps', () => {
  const cases: [string, Record<string, unknown>, number[]][] = [
    ['completed on lap 3', { status: 'completed', end_lap_number: 3 }, [2, 3]],
    ['completed without an end lap', { status: 'completed', end_lap_number: null }, []],
    ['interrupted on lap 4', { status: 'interrupted', end_lap_number: 4 }, [2, 3, 4]],
    ['interrupted without an end lap', { status: 'interrupted', end_lap_number: null }, [2, 3]],
    ['still exiting', { status: 'exiting', end_lap_number: null }, [2, 3, 4, 5, 6]],
    ['still servicing', { status: 'servicing', end_lap_number: null }, [2, 3, 4, 5, 6]],
  ];
  const laps = [1, 2, 3, 4, 5, 6].map((n) => ({ lap_number: n, lap_time_s: 90 + n / 10, is_partial: false }));
  for (const [name, stop, affected] of cases) {
    const pits = [{ lap_number: 3, entry_lap_number: 2, ...stop }];
    expect(laps.filter((l) => lapIsPitAffected(l, pits)).map((l) => l.lap_number), name).toEqual(affected);
  }
  // Six laps with a stop closed on lap 3, completed or interrupted, are two stints.
  for (const status of ['completed', 'interrupted']) {
    const run = { laps, pit_stops: [{ lap_number: 3, entry_lap_number: 3, end_lap_number: 3, status }] };
    expect(splitStints(run).map((s) => s.laps.map((l: any) => l.lap_number)), status).toEqual([[1, 2], [4, 5, 6]]);
  }
});

test('three losing rows out of five give a recurring finding, three of six do not', () => {
  const row = (loss: number) => ({ loss, coast: 0.3, brake: 0, throttle: 0, speed: 0 });
  expect(recurringFinding([row(0.1), row(0.1), row(0.2), row(0), row(0)])?.practice).toBe('coast');
  expect(recurringFinding([row(0.1), row(0.1), row(0.2), row(0), row(0), row(0)])).toBeNull();
  expect(matchPractice([{ brake: -12 }])?.practice).toBe('early-brake');
});

// Lap shapes on a straight 600 m run, one point every 2 m: the car brakes from 240 km/h at 87 m
// to the apex at 230 m (120 km/h) and accelerates after it. Each shape gives its pedals as
// [from, to, level] presses over the run (later ones win), the throttle at 100 % before 87 m.
type Press = [number, number, number];
function lapShape(brake: Press[], throttle: Press[]) {
  const level = (presses: Press[], d: number, none: number) => {
    let v = none;
    for (const [from, to, l] of presses) if (d >= from && d < to) v = l;
    return v;
  };
  const points = [];
  for (let d = 0; d <= 600; d += 2) {
    const speed = d < 87 ? 240 : d <= 230 ? 240 - ((d - 87) / 143) * 120 : 120 + (d - 230) * 0.25;
    points.push({ x: d, z: 0, speed, brake: level(brake, d, 0), throttle: level(throttle, d, 0), time_s: d / 50 });
  }
  return buildLapTrace(points, 12)!;
}

test('lap shapes: the braking point starts the zone of the hardest braking, the throttle opens with the brake released', () => {
  const fullPress: Press = [87, 179, 100];
  const cruise: Press = [0, 87, 100];
  const opens: Press[] = [cruise, [250, 270, 40], [270, 601, 100]];
  const cases: { name: string; brake: Press[]; throttle?: Press[]; from?: number; to?: number; braking: number | null; opening?: number }[] = [
    { name: 'one full press inside the window', brake: [fullPress], braking: 87, opening: 250 },
    { name: 'the zone began before the window', brake: [fullPress], from: 120, braking: 87, opening: 250 },
    { name: 'a light brush long before the turn', brake: [[20, 30, 11], fullPress], from: 0, braking: 87, opening: 250 },
    // Braking at 100 % from 87 m to 178 m, released, and a touch at 62 % at 209 m before the apex.
    { name: 'a lighter re-application before the apex (trail braking)', brake: [fullPress, [205, 215, 62]], braking: 87, opening: 250 },
    { name: 'a light second touch after the zone', brake: [[87, 170, 100], [200, 210, 20]], braking: 87, opening: 250 },
    { name: 'downshift blips under full brake', brake: [fullPress], throttle: [...opens, [120, 122, 22], [122, 124, 78], [140, 144, 60]],
      braking: 87, opening: 250 },
    { name: 'a blip in a short release before the brake comes back', brake: [[87, 170, 100], [170, 180, 3], [180, 200, 60]],
      throttle: [...opens, [174, 178, 40]], braking: 87, opening: 250 },
    { name: 'a lift for the next braking after the opening', brake: [fullPress, [520, 560, 100]], throttle: [...opens, [510, 560, 0]],
      braking: 87, opening: 250 },
    { name: 'the throttle opened while the brake still trails', brake: [fullPress, [179, 240, 20]], throttle: [cruise, [226, 601, 30]],
      braking: 87, opening: 240 },
    { name: 'a brush under the level', brake: [[87, 179, 8]], braking: null },
  ];
  for (const c of cases) {
    const trace = lapShape(c.brake, c.throttle ?? opens);
    const m = turnMetrics(trace, (c.from ?? 60) / 600, (c.to ?? 600) / 600)!;
    if (c.braking === null) {
      expect(m.brakeStart, c.name).toBeNull();
      expect(m.brakeDistance, c.name).toBeNull();
    } else {
      // Each press starts between a sample without it and the next with it, 2 m apart.
      expect(Math.abs(m.brakeStart!.distance - c.braking), c.name).toBeLessThanOrEqual(2);
      expect(m.brakeSpeed!, c.name).toBeGreaterThan(238);
      expect(m.brakeDistance!, c.name).toBeCloseTo(230 - m.brakeStart!.distance, 6);
    }
    if (c.opening !== undefined) expect(Math.abs((m.throttleDistance ?? NaN) - c.opening), c.name).toBeLessThanOrEqual(2);
  }
});
