// The training screen's worker path against the direct computation: the sessions are loaded
// from a real HTTP server on 127.0.0.1, the requests cross a cloning message link as they do to
// the worker (or run on the page when no worker can start), and every answer must equal what
// the rules give when called directly on the same sessions.
import { createServer, type Server } from 'node:http';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { compareWindow } from '../../src/analysis/lapModel';
import { cleanComparableLaps, coachingHistory, lapStatistics, type Run } from '../../src/analysis/lapRules';
import {
  comparisonRowOf, pinnedReference, practiceIds, practiceMeasurable, reference_candidates, task_evaluation, type TrainingTask,
} from '../../src/training/training';
import { trainingClient } from '../../src/training/trainingClient';
import { answerTrainingRequest, TrainingData, type LoadOutcome, type TrainingView, type ViewInputs } from '../../src/training/trainingView';
import * as generator from '../browser/generated_laps.mjs';

const generatedSession = generator.generatedSession as unknown as (id: string, options: Record<string, unknown>) => Run;

const runs: Run[] = [1, 2, 3].map((n) => generatedSession(`run-${n}`, {
  laps: 6, points: 240, seed: n, slowCorner: 1, pace: n === 1 ? 1.03 : 1, startedAt: `2026-03-0${n}T10:00:00`,
}));
const paths = runs.map((r) => '/api/runs/' + r.session_id);
let server: Server;
let baseAddress = '';

beforeAll(async () => {
  server = createServer((req, res) => {
    const run = runs.find((r) => req.url === '/api/runs/' + r.session_id);
    if (req.headers.authorization !== 'Bearer test-token' || !run) {
      res.writeHead(run ? 401 : 404, { 'content-type': 'application/json' }).end(JSON.stringify({ detail: 'refused' }));
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ run }));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  baseAddress = 'http://127.0.0.1:' + (server.address() as { port: number }).port;
});
afterAll(() => new Promise<void>((ok) => server.close(() => ok())));

// A stand-in for the worker: the same answers, with the requests and answers cloned on the way.
function clonedWorker(): Worker {
  const data = new TrainingData();
  const fake = {
    onmessage: null as ((event: MessageEvent) => void) | null,
    onerror: null, onmessageerror: null,
    postMessage(message: { id: number; request: Parameters<typeof answerTrainingRequest>[1] }) {
      const { id, request } = structuredClone(message);
      void (async () => {
        const result = await answerTrainingRequest(data, request);
        fake.onmessage?.({ data: structuredClone({ id, result }) } as MessageEvent);
      })();
    },
    terminate() {},
  };
  return fake as unknown as Worker;
}

// The screen's computation on the page, as it was written before the worker took it.
function direct(inputs: ViewInputs) {
  const excluded = new Set(inputs.excluded);
  const analysed = runs.map((run): Run => ({ ...run, laps: run.laps.filter((l: any) => !excluded.has(run.session_id + ':' + l.lap_number)) }));
  const candidates = reference_candidates(analysed, inputs.selectedId as string);
  const reference = candidates.find((c) => c.run.session_id + ':' + c.lap.lap_number === inputs.referenceKey) ?? candidates[0];
  const history = coachingHistory(analysed, inputs.selectedId as string, reference, excluded)!;
  const listed = history.current!.turns.filter((x) => x.medianLoss !== null).sort((a, b) => (b.medianLoss as number) - (a.medianLoss as number));
  const chosen = listed.find((x) => x.turn.index === inputs.sectionIndex) ?? history.goal ?? listed[0];
  const run = analysed.find((r) => r.session_id === inputs.selectedId)!;
  const rows = Object.fromEntries(practiceIds.map((p) => [p, [] as unknown[]]));
  for (const lap of [...run.laps].sort((a: any, b: any) => a.lap_number - b.lap_number)) {
    if (run.session_id === reference.run.session_id && lap.lap_number === reference.lap.lap_number) continue;
    const clean = cleanComparableLaps([{ ...run, laps: [lap] }])[0]?.trace;
    if (!clean || Math.abs(clean.length - reference.trace.length) > 0.1 * reference.trace.length) continue;
    const cmp = compareWindow(clean, reference.trace, chosen.turn.start, chosen.turn.end);
    for (const p of practiceIds) {
      const row = comparisonRowOf(run, lap, cmp, reference.lap, p);
      if (row) rows[p].push(row);
    }
  }
  return { candidates, reference, history, listed, chosen, rows, stats: lapStatistics(run.laps), excluded };
}

describe('the training worker path', () => {
  const access = { baseAddress: '', token: 'test-token', profileId: '' };
  const base: ViewInputs = { selectedId: 'run-3', excluded: [], referenceKey: null, sectionIndex: null, active: null };

  test.each([
    ['the defaults', base],
    ['an excluded lap, another reference and section', { ...base, excluded: ['run-3:2', 'run-2:4'], referenceKey: 'pick-second', sectionIndex: 'pick-last' }],
  ])('gives the direct results with %s', async (_, given) => {
    const first = direct({ ...base, excluded: given.excluded });
    const inputs: ViewInputs = {
      ...given,
      referenceKey: given.referenceKey === 'pick-second' ? first.candidates[1].run.session_id + ':' + first.candidates[1].lap.lap_number : null,
      sectionIndex: given.sectionIndex === 'pick-last' ? first.listed.at(-1)!.turn.index : null,
    } as ViewInputs;
    const want = direct(inputs);
    const views: TrainingView[] = [];
    for (const start of [clonedWorker, () => null]) {
      const client = trainingClient(start);
      const loaded = await client.request<LoadOutcome>({ kind: 'load', access: { ...access, baseAddress }, paths });
      expect(loaded).toEqual({ marks: runs.map((r) => [r.session_id, 6]) });
      views.push(await client.request<TrainingView>({ kind: 'view', inputs }));
      client.close();
    }
    // The worker's answer and the page's own answer are the same.
    expect(views[0]).toEqual(views[1]);
    const view = views[0];
    expect(view.candidates).toEqual(want.candidates.map((c) => ({
      key: c.run.session_id + ':' + c.lap.lap_number, sessionId: c.run.session_id, lapTime: c.lap.lap_time_s, gap: c.gap,
      origin: c.run.session_id === inputs.selectedId ? 'session' : 'archive',
    })));
    expect(view.referenceKey).toBe(want.reference.run.session_id + ':' + want.reference.lap.lap_number);
    expect(view.reference).toEqual(pinnedReference(want.reference.run, want.reference.lap));
    expect(view.measurable).toEqual(practiceIds.filter((p) => practiceMeasurable(p, want.reference.lap)));
    expect(view.history!.listed.map((x) => [x.index, x.label, x.medianLoss, x.compared, x.finding?.loss ?? null]))
      .toEqual(want.listed.map((x) => [x.turn.index, x.turn.label, x.medianLoss, x.rows.length, x.finding?.loss ?? null]));
    expect(view.history!.listed[view.history!.chosenAt].index).toBe(want.chosen.turn.index);
    // The chosen section's observations are the medians of its comparison rows.
    const chosenView = view.history!.listed[view.history!.chosenAt];
    const summary = want.chosen.summary as Record<string, { value: number | null }>;
    expect(chosenView.observations).toEqual({
      count: want.chosen.rows.length, brake: summary.brake.value, throttle: summary.throttle.value, coast: summary.coast.value,
      exitSpeed: summary.exitSpeed.value,
    });
    expect(chosenView.observations.coast).not.toBeNull();
    expect(view.section).toEqual({ label: want.chosen.turn.label, start: want.chosen.turn.start, end: want.chosen.turn.end, progress: want.chosen.turn.progress });
    expect(view.history!.progress.map((p) => [p.key, p.value])).toEqual(want.history.history.map((h) =>
      [h.run.session_id, h.turns.find((x) => x.turn.index === want.chosen.turn.index)?.medianLoss ?? h.statistics.median]));
    expect(view.rowsByPractice).toEqual(want.rows);
    // The per-lap chart: each compared lap's loss in the section, not its section time.
    expect(view.lapLosses.map((l) => [l.lap_number, l.loss])).toEqual(
      [...want.chosen.rows].sort((x, y) => x.lap - y.lap).map((r) => [r.lap, r.loss]));
    expect(view.rowsByPractice.repeat.length).toBeGreaterThanOrEqual(3);
    expect(view.stats).toEqual(want.stats);

    // The active task's evaluation, in the view and on its own, equals the direct one.
    const task: TrainingTask = {
      version: 1, id: 't1', createdAt: '2026-03-02T12:00:00', reference: view.reference!, turn: view.section!, practice: 'repeat',
      baseline: { sessionId: 'run-2', startedAt: '2026-03-02T10:00:00', time: 10, exitSpeed: 0, count: 5 }, watermark: { 'run-1': 6 },
    };
    const client = trainingClient(clonedWorker);
    await client.request({ kind: 'load', access: { ...access, baseAddress }, paths });
    const withTask = await client.request<TrainingView>({ kind: 'view', inputs: { ...inputs, active: task } });
    const evaluation = task_evaluation(task, runs, want.excluded);
    expect(evaluation.rows.length).toBeGreaterThan(0);
    expect(withTask.evaluation).toEqual(evaluation);
    expect(await client.request({ kind: 'evaluate', task, excluded: given.excluded })).toEqual(evaluation);
    // The archive check: only sessions after the baseline's, and the result marked as a demonstration.
    expect(withTask.archiveSessions.map((a) => a.id)).toEqual(['run-3']);
    const check = await client.request<TrainingView>({ kind: 'view', inputs: { ...inputs, active: task, archiveId: 'run-3' } });
    expect(check.archiveEvaluation).toEqual(task_evaluation(task, runs, want.excluded, runs[2]));
    expect(check.archiveEvaluation!.demonstration).toBe(true);
    const refused = await client.request<TrainingView>({ kind: 'view', inputs: { ...inputs, active: task, archiveId: 'run-1' } });
    expect(refused.archiveEvaluation).toBeNull();
    // A completed task is checked the same way, with no task active or beside the active one.
    const completed: TrainingTask = { ...task, id: 't0', completedAt: '2026-03-02T13:00:00' };
    for (const active of [null, task]) {
      const done = await client.request<TrainingView>({ kind: 'view', inputs: { ...inputs, active, archiveTask: completed, archiveId: 'run-3' } });
      expect(done.archiveSessions.map((a) => a.id)).toEqual(['run-3']);
      expect(done.archiveEvaluation).toEqual(task_evaluation(completed, runs, want.excluded, runs[2]));
    }
    client.close();
  });

  test('a refused session is a load failure with its status; a closed link answers nothing', async () => {
    const client = trainingClient(clonedWorker);
    expect(await client.request({ kind: 'load', access: { ...access, baseAddress, token: 'wrong' }, paths })).toEqual({
      failed: { path: paths[0], status: 401, detail: 'refused', timedOut: false },
    });
    client.close();
    const answer = client.request({ kind: 'view', inputs: base }).then(() => 'answered', () => 'failed');
    expect(await Promise.race([answer, new Promise((ok) => setTimeout(() => ok('silent'), 50))])).toBe('silent');
  });
});
