// Practice plans, the coaching verdicts and the evaluation statuses over comparison rows.
import { describe, expect, test } from 'vitest';
import { coaching_plan, coaching_result, evaluation_status, spread, type Baseline, type ComparisonRow } from '../../src/training/training';

const row = (time: number, technique: number | null = null, exitSpeed = 0): ComparisonRow =>
  ({ sessionId: 's', lap: { lap_number: 1 }, time, exitSpeed, technique });
const baseline: Baseline = { sessionId: 'b', startedAt: '2026-01-01', time: 10, exitSpeed: 0, count: 5 };

test('spread is the median absolute deviation', () => {
  expect(spread([1, 2, 3, 4, 100])).toBe(1);
  expect(spread([])).toBeNull();
});

describe('coaching plans', () => {
  test('coasting measured on three of four laps above 0.2 s', () => {
    const plan = coaching_plan([row(10, 0.3), row(10.1, 0.4), row(10.2, 0.25), row(10.3, 0)], 'coast');
    expect(plan).toMatchObject({ practice: 'coast', count: 4 });
    expect(plan.before).toBeCloseTo(0.275);
    expect(plan.target).toBeCloseTo(0.275 * 0.75);
  });
  test('early braking counts with the negative sign', () => {
    expect(coaching_plan([row(10, -12), row(10, -15), row(10, -11)], 'early-brake').practice).toBe('early-brake');
    expect(coaching_plan([row(10, 12), row(10, 15), row(10, 11)], 'early-brake').practice).toBe('repeat');
  });
  test('too few meeting values fall back to repeat with the time spread', () => {
    const plan = coaching_plan([row(10, 0.3), row(10.2, 0.3), row(10.4, 0), row(10.6, 0)], 'coast');
    expect(plan).toMatchObject({ practice: 'repeat', count: 4 });
    expect(plan.before).toBeCloseTo(0.2);
    expect(plan.target).toBeCloseTo(0.16);
  });
  test('repeat target is at least 0.05 s', () => {
    expect(coaching_plan([row(10), row(10), row(10)], 'repeat').target).toBe(0.05);
  });
});

describe('coaching verdicts', () => {
  const coast = { version: 1 as const, practice: 'coast' as const, before: 0.3, target: 0.1, count: 5, spread: 0.1 };
  const repeat = { version: 1 as const, practice: 'repeat' as const, before: 0.1, target: 0.08, count: 5, spread: 0.1 };
  test.each([
    ['two rows', coast, [row(9.8, 0), row(9.8, 0)], 'waiting', 'waiting'],
    ['no technique values', coast, [row(9.8), row(9.8), row(9.8)], 'unavailable', 'preliminary'],
    ['slower by 0.05 s', coast, [row(10.05, 0), row(10.05, 0), row(10.05, 0)], 'adjust', 'preliminary'],
    ['exit speed lost', coast, [row(9.8, 0, -2), row(9.8, 0, -2), row(9.8, 0, -2)], 'adjust', 'preliminary'],
    ['reached and good with three rows', coast, [row(9.8, 0), row(9.8, 0.05), row(9.8, 0)], 'repeat', 'preliminary'],
    ['reached and good with five rows', coast, [row(9.8, 0), row(9.8, 0.05), row(9.8, 0), row(9.8, 0), row(9.8, 0.1)], 'keep', 'series'],
    ['reached, not faster', coast, [row(9.99, 0), row(9.99, 0), row(9.99, 0)], 'check', 'preliminary'],
    ['not reached', coast, [row(9.8, 0.3), row(9.8, 0.3), row(9.8, 0.3)], 'repeat', 'preliminary'],
    ['repeat practice, steady and faster', repeat, [row(9.8), row(9.81), row(9.79), row(9.8), row(9.8)], 'keep', 'series'],
  ])('%s', (_, plan, rows, verdict, confidence) => {
    expect(coaching_result(plan, rows, baseline)).toMatchObject({ verdict, confidence });
  });
  test('with exactly three rows the verdict is never keep', () => {
    for (const t of [0, 0.05, 0.1, 0.2, 0.5]) {
      const v = coaching_result(coast, [row(9.8, t), row(9.8, t), row(9.8, t)], baseline).verdict;
      expect(['repeat', 'check']).toContain(v);
    }
  });
});

test.each([
  [[row(9.9), row(9.9)], 'waiting'],
  [[row(9.9), row(9.95), row(9.9)], 'improved'],
  [[row(9.9, null, -2), row(9.9, null, -2), row(9.9, null, -2)], 'mixed'],
  [[row(10.05), row(10.1), row(10.1)], 'slower'],
  [[row(10.01), row(9.99), row(10)], 'unchanged'],
])('evaluation status %#', (rows, status) => {
  expect(evaluation_status(rows, baseline).status).toBe(status);
});
