// Practice plans, the coaching verdicts and the evaluation statuses over comparison rows; the task
// list against a stand-in service, and the screen keeping its list when a load or save fails.
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, test, vi } from 'vitest';
import i18next from 'i18next';
import { i18n_initialize } from '../../src/i18n';
import { TrainingScreen } from '../../src/training/TrainingScreen';
import {
  coaching_plan, coaching_result, evaluation_status, load_tasks, save_tasks, spread, start_blocked_reason, taskErrorTexts, TaskStoreError,
  type TrainingTask,
  type Baseline, type ComparisonRow,
} from '../../src/training/training';
import { TrainingData } from '../../src/training/trainingView';
import { buildLapTrace, detectTurns, turnMetrics } from '../../src/analysis/lapModel';
import { median, type Lap, type Run } from '../../src/analysis/lapRules';
import * as generated from '../browser/generated_laps.mjs';

const generator = generated as unknown as {
  generatedSession(id: string, options: Record<string, unknown>): Run;
  lapMarks: WeakMap<object, unknown>;
};

const row = (time: number, technique: number | null = null, exitSpeed = 0): ComparisonRow =>
  ({ sessionId: 's', lap: { lap_number: 1 }, time, exitSpeed, technique });
const baseline: Baseline = { sessionId: 'b', startedAt: '2026-01-01', time: 10, exitSpeed: 0, count: 5 };

test('a disabled start says why: an active task, a full list, too few comparable laps', () => {
  const task = (done: boolean) => ({ id: 'x', ...(done ? { completedAt: '2026-01-02' } : {}) }) as unknown as TrainingTask;
  expect(start_blocked_reason(null, 5, true)).toBeNull();
  expect(start_blocked_reason([task(false)], 5, true)).toBe('Сначала завершите активное задание.');
  expect(start_blocked_reason(Array.from({ length: 20 }, () => task(true)), 5, true)).toBe(taskErrorTexts.limit);
  expect(start_blocked_reason([], 2, true)).toBe('Нужно не меньше трёх сопоставимых кругов и эталон.');
  expect(start_blocked_reason([], 3, false)).toBe('Нужно не меньше трёх сопоставимых кругов и эталон.');
  expect(start_blocked_reason([task(true)], 3, true)).toBeNull();
});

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
  test('before any comparable lap nothing is measured: no value, no hits', () => {
    for (const plan of [coast, repeat]) expect(coaching_result(plan, [], baseline)).toMatchObject({ value: null, hits: 0, total: 0, verdict: 'waiting' });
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

describe('the task list against the service', () => {
  afterEach(() => vi.unstubAllGlobals());
  const answer = (body: string, status = 200) => vi.stubGlobal('fetch', async () => new Response(body, { status }));
  const kindOf = (p: Promise<unknown>) => p.then(() => 'resolved', (e) => (e instanceof TaskStoreError ? e.kind : String(e)));

  test.each([
    ['no revision', '{"tasks":[]}'],
    ['a fractional revision', '{"revision":1.5,"tasks":[]}'],
    ['tasks not an array', '{"revision":1,"tasks":{}}'],
    ['not JSON', '<html>'],
    ['null', 'null'],
    ['a null task', '{"revision":1,"tasks":[null]}'],
    ['a task without its reference lap', '{"revision":1,"tasks":[{"id":"t","turn":{},"baseline":{},"reference":{"run":{}}}]}'],
  ])('a list with %s is a load failure', async (_, body) => {
    answer(body);
    expect(await kindOf(load_tasks())).toBe('load');
  });

  test.each([
    [409, '{"detail":"training_revision_changed"}', 'conflict'],
    [413, '{"detail":"training_storage_limit"}', 'limit'],
    [500, '{"detail":"training_storage_failed"}', 'save'],
    [200, '{"revision":"2","tasks":[]}', 'save'],
  ])('a save answered %i is a %s failure', async (status, body, kind) => {
    answer(body, status);
    expect(await kindOf(save_tasks(1, []))).toBe(kind);
  });
});

describe('the training screen', () => {
  (globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;
  afterEach(() => {
    vi.unstubAllGlobals();
    document.body.innerHTML = '';
  });
  const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });
  const session = { session_id: 's1', track_name: 'Tsukuba Circuit', car_id: 7, started_at: '2026-01-02T10:00:00Z', recording_source: 'live' };
  const done = {
    version: 1, id: 't1', createdAt: '2026-01-01T10:00:00Z', completedAt: '2026-01-01T11:00:00Z', practice: 'repeat',
    turn: { label: 'Участок 4', start: 0.15, end: 0.2, progress: 0.175 }, watermark: { s1: 3 },
    reference: { run: session, lap: { lap_number: 2, lap_time_s: 60 } },
    baseline: { sessionId: 's1', startedAt: session.started_at, time: 10, exitSpeed: 0, count: 3 },
  };

  test('a full list and a malformed reload show their texts and keep the shown tasks', async () => {
    i18n_initialize();
    await i18next.changeLanguage('ru');
    let listBody = JSON.stringify({ revision: 4, tasks: [done] });
    const posts: any[] = [];
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      if (url.endsWith('/api/runs/s1')) return new Response(JSON.stringify({ run: { ...session, laps: [] } }));
      if (init?.method === 'POST') {
        posts.push(JSON.parse(String(init.body)));
        return new Response('{"detail":"training_storage_limit"}', { status: 413 });
      }
      return new Response(listBody);
    });
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(createElement(TrainingScreen, { sessions: [session] })));
    await flush();
    const shown = () => [...host.querySelectorAll('.finished-task')].map((x) => x.textContent?.split(' · ')[0]);
    const alert = () => host.querySelector('[role="alert"]')?.textContent ?? null;
    const button = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === text)!;
    expect(shown()).toEqual(['Участок 4']);
    expect(alert()).toBeNull();

    await act(async () => button('Повторить упражнение с тем же эталоном').click());
    await flush();
    expect(posts).toHaveLength(1);
    expect(posts[0].revision).toBe(4);
    expect(alert()).toContain(taskErrorTexts.limit);
    expect(taskErrorTexts.limit).toBe('История заданий заполнена. Удалите ненужное завершённое задание.');
    expect(shown()).toEqual(['Участок 4']);

    listBody = '{"revision":5,"tasks":null}';
    await act(async () => button('Обновить').click());
    await flush();
    expect(alert()).toContain('Не удалось подтвердить загрузку или сохранение. Обновите и повторите.');
    expect(shown()).toEqual(['Участок 4']);
    act(() => root.unmount());
  });
});

// Laps driven the way real drivers drive: a blip of the throttle on every downshift under the
// brake, and in the current session a short release before each corner (with a blip in it) and a
// lighter trail braking up to the corner, and the throttle held at 10 % for the first 30 m of the
// second corner. The reference session, 2 % faster, blips but neither trails nor waits.
describe('coaching on generated laps with blips and trail braking', () => {
  const reference = generator.generatedSession('run-ref', { laps: 5, points: 600, seed: 4, pace: 1.02, blips: true, startedAt: '2026-03-01T10:00:00' }) as Run;
  const current = generator.generatedSession('run-cur', {
    laps: 6, points: 600, seed: 5, slowCorner: 1, blips: true, trail: 60, lateOpen: { corner: 1, metres: 30 }, startedAt: '2026-03-02T10:00:00',
  }) as Run;
  const marks = (lap: Lap) => generator.lapMarks.get(lap) as { entry: number; brakeFrom: number; openFrom: number }[];
  // The samples are 3.8 m apart: an event lies between a mark's sample and the one before it.
  const spacing = 2297 / 600;
  const near = (value: number | null | undefined, mark: number) => value != null && value <= mark + 0.01 && value >= mark - spacing - 0.01;

  test('every turn of every lap brakes where its zone starts and opens the throttle where it really opens', () => {
    for (const run of [reference, current]) {
      for (const lap of run.laps as Lap[]) {
        const trace = buildLapTrace(lap.trace_points, lap.lap_time_s)!;
        for (const turn of detectTurns(trace)) {
          const m = turnMetrics(trace, turn.start, turn.end)!;
          const corner = marks(lap).reduce((a, b) => (Math.abs(b.entry - m.apexDistance) < Math.abs(a.entry - m.apexDistance) ? b : a));
          const where = `${run.session_id} lap ${lap.lap_number} ${turn.label}`;
          expect(near(m.brakeStart?.distance, corner.brakeFrom), `${where}: braking at ${m.brakeStart?.distance}, zone from ${corner.brakeFrom}`).toBe(true);
          expect(m.brakeSpeed!, where).toBeGreaterThan(m.minSpeed + 50);
          expect(near(m.throttleDistance, corner.openFrom), `${where}: opening at ${m.throttleDistance}, really ${corner.openFrom}`).toBe(true);
        }
      }
    }
  });

  test('the section review names the late opening, and the proposed practice is preparing the exit', () => {
    const data = new TrainingData();
    for (const run of [reference, current]) data.add(JSON.stringify({ run }));
    const view = data.view({ selectedId: 'run-cur', excluded: [], referenceKey: null, sectionIndex: null, active: null });
    expect(view.reference?.run.session_id).toBe('run-ref');
    const refMarks = marks(reference.laps.find((l: Lap) => l.lap_number === view.reference!.lap.lap_number))[1];
    const shift = (key: 'brakeFrom' | 'openFrom') => median((current.laps as Lap[]).map((l) => marks(l)[1][key] - refMarks[key])) as number;
    expect(view.chosen?.label).toBe('T2');
    const o = view.chosen!.observations;
    expect(Math.abs(o.throttle! - shift('openFrom')), `opening ${o.throttle} against ${shift('openFrom')}`).toBeLessThanOrEqual(spacing);
    expect(Math.abs(o.brake! - shift('brakeFrom')), `braking ${o.brake} against ${shift('brakeFrom')}`).toBeLessThanOrEqual(spacing);
    expect(view.recurring).toBe('late-throttle');
    expect(coaching_plan(view.rowsByPractice['late-throttle'], 'late-throttle').practice).toBe('late-throttle');
  });
});
