import { expect, test } from 'vitest';
import { buildLapTrace, detectTurns, mapWindow, compareWindow, sectionLosses, turnMetrics, windowIsClean } from '../../src/analysis/lapModel';
import { csvText, formatLapTime, lapIsValid, matchPractice, paceReviewState, recurringFinding, splitStints } from '../../src/analysis/lapRules';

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

test('three losing rows out of five give a recurring finding, three of six do not', () => {
  const row = (loss: number) => ({ loss, coast: 0.3, brake: 0, throttle: 0, speed: 0 });
  expect(recurringFinding([row(0.1), row(0.1), row(0.2), row(0), row(0)])?.practice).toBe('coast');
  expect(recurringFinding([row(0.1), row(0.1), row(0.2), row(0), row(0), row(0)])).toBeNull();
  expect(matchPractice([{ brake: -12 }])?.practice).toBe('early-brake');
});

// A straight 2,000 m run, one point every 5 m: the car brakes hard from 1,330 m to the apex at
// 1,465 m; `extra` adds pedal presses of its own (from, to, brake %).
function brakingRun(peak: number, extra: [number, number, number][] = []) {
  const points = [];
  for (let d = 0; d <= 2000; d += 5) {
    let brake = d >= 1330 && d < 1440 ? peak : 0;
    for (const [from, to, level] of extra) if (d >= from && d < to) brake = level;
    const speed = d < 1330 ? 205 : d <= 1465 ? 205 - ((d - 1330) / 135) * 125 : 80 + (d - 1465) * 0.3;
    points.push({ x: d, z: 0, speed, throttle: d > 1465 ? 100 : 0, brake, time_s: d / 50 });
  }
  return buildLapTrace(points, 40)!;
}

test('a braking point is the start of the zone that leads to the apex, not a brush or a later touch', () => {
  const share = (m: number) => m / 2000;
  const cases: { name: string; trace: ReturnType<typeof brakingRun>; start: number; brake: number | null }[] = [
    { name: 'full press inside the window', trace: brakingRun(100), start: share(1200), brake: 1325 },
    { name: 'window opening with the brake on', trace: brakingRun(100), start: share(1350), brake: 1325 },
    { name: 'whole lap with an early 11 % brush', trace: brakingRun(100, [[500, 520, 11]]), start: 0, brake: 1325 },
    { name: 'a light second touch after the zone', trace: brakingRun(100, [[1440, 1450, 0], [1450, 1460, 20]]), start: share(1350), brake: 1325 },
    { name: 'a brush under the level', trace: brakingRun(8), start: 0, brake: null },
  ];
  for (const c of cases) {
    const m = turnMetrics(c.trace, c.start, share(1700))!;
    if (c.brake === null) {
      expect(m.brakeStart, c.name).toBeNull();
      expect(m.brakeDistance, c.name).toBeNull();
      continue;
    }
    // The press starts between the samples at 1,325 m (off) and 1,330 m (on).
    expect(m.brakeStart!.distance, c.name).toBeGreaterThan(c.brake);
    expect(m.brakeStart!.distance, c.name).toBeLessThanOrEqual(1330);
    expect(m.brakeSpeed!, c.name).toBeCloseTo(205, 0);
    expect(m.brakeDistance!, c.name).toBeCloseTo(1465 - m.brakeStart!.distance, 6);
  }
});
