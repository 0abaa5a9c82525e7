// Practice tasks from the driver's own laps: reference candidates, comparison rows in a section,
// the practice plan, the judgement of the laps driven after the task was made, and the task
// list kept by the service with its revision.
import { compareWindow, type LapTrace } from '../analysis/lapModel';
import { cleanComparableLaps, isOwnLiveSession, lapTrace, median, sameTrackAndCar, type Lap, type Run } from '../analysis/lapRules';
import { answer_read, service_fetch } from '../shell/connection';
import { answers } from '../shell/shapes';

export const practiceIds = ['coast', 'early-brake', 'late-throttle', 'apex-speed', 'repeat'] as const;
export type Practice = (typeof practiceIds)[number];

const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const needs: Record<Practice, string[]> = {
  coast: ['brake', 'throttle'], 'early-brake': ['brake'], 'late-throttle': ['throttle'], 'apex-speed': ['speed'], repeat: ['speed'],
};

export function practiceMeasurable(practice: Practice, lap: Lap): boolean {
  const points = lap?.trace_points;
  return Array.isArray(points) && points.length > 0 && points.every((p: any) => needs[practice].every((k) => fin(p?.[k])));
}

// The median of the absolute deviations from the median.
export function spread(times: number[]): number | null {
  const m = median(times);
  return m === null ? null : median(times.map((t) => Math.abs(t - m)));
}

export interface Section { label: string; start: number; end: number; progress: number }
export interface ComparisonRow {
  sessionId: string;
  lap: { lap_number: number; session_lap_number?: number };
  time: number;
  exitSpeed: number;
  technique: number | null;
}

export function comparisonRow(run: Run, lap: Lap, trace: LapTrace, reference: { lap: Lap; trace: LapTrace }, section: Section,
  practice: Practice): ComparisonRow | null {
  return comparisonRowOf(run, lap, compareWindow(trace, reference.trace, section.start, section.end), reference.lap, practice);
}

// The row from a comparison already made: the practices differ only in the technique value
// they read from it.
export function comparisonRowOf(run: Run, lap: Lap, cmp: ReturnType<typeof compareWindow>, referenceLap: Lap,
  practice: Practice): ComparisonRow | null {
  if (!cmp) return null;
  const reference = { lap: referenceLap };
  let technique: number | null = null;
  if (practice !== 'repeat' && practiceMeasurable(practice, lap) && practiceMeasurable(practice, reference.lap)) {
    const event = (key: string) => cmp.events.find((e) => e.key === key)?.delta ?? null;
    if (practice === 'coast') technique = cmp.current.coastTime - cmp.baseline.coastTime;
    else if (practice === 'apex-speed') technique = cmp.current.minSpeed - cmp.baseline.minSpeed;
    else if (practice === 'early-brake') technique = event('brakeStart');
    else technique = event('throttleOpen');
    if (!fin(technique)) technique = null;
  }
  return {
    sessionId: run.session_id, lap: { lap_number: lap.lap_number, session_lap_number: lap.session_lap_number },
    time: cmp.current.time, exitSpeed: cmp.current.exitSpeed - cmp.baseline.exitSpeed, technique,
  };
}

export interface CoachingPlan { version: 1; practice: Practice; before: number; target: number; count: number; spread: number }

const thresholds: Partial<Record<Practice, number>> = { coast: 0.2, 'apex-speed': 3, 'early-brake': 10, 'late-throttle': 10 };

export function coaching_plan(rows: ComparisonRow[], practice: Practice): CoachingPlan {
  const timeSpread = spread(rows.map((r) => r.time)) ?? 0;
  if (practice !== 'repeat') {
    const values = rows.map((r) => r.technique).filter(fin);
    const sign = practice === 'early-brake' || practice === 'apex-speed' ? -1 : 1;
    const m = median(values);
    const meeting = values.filter((v) => v * sign >= (thresholds[practice] as number)).length;
    if (m !== null && meeting >= 3 && meeting >= 0.6 * rows.length) {
      return { version: 1, practice, before: m, target: Math.abs(m) * 0.75, count: values.length, spread: timeSpread };
    }
  }
  return { version: 1, practice: 'repeat', before: timeSpread, target: Math.max(0.05, timeSpread * 0.8), count: rows.length, spread: timeSpread };
}

export interface Baseline { sessionId: string; startedAt: string | null; time: number; exitSpeed: number; count: number }
export type Verdict = 'waiting' | 'unavailable' | 'adjust' | 'repeat' | 'keep' | 'check';

export function coaching_result(plan: CoachingPlan, rows: ComparisonRow[], baseline: Baseline) {
  const c = rows.length;
  const times = rows.map((r) => r.time);
  const r = median(times);
  const timeSpread = spread(times) ?? 0;
  const repeat = plan.practice === 'repeat';
  const deviations = repeat ? times.map((t) => Math.abs(t - (r as number))) : rows.map((x) => x.technique).filter(fin);
  const l = deviations.length;
  // Nothing measured yet before the first comparable lap: no value, rather than a spread of 0.
  const value = repeat ? (c ? timeSpread : null) : median(deviations);
  const inTarget = (d: number) => Math.abs(d) <= plan.target + 1e-9;
  const hits = deviations.filter(inTarget).length;
  const measurable = l >= 3 && l / Math.max(1, c) >= 0.6;
  const reached = measurable && hits >= 3 && hits / Math.max(1, c) >= 0.6;
  const guardedRow = (x: ComparisonRow) => x.exitSpeed >= baseline.exitSpeed - 1;
  const rowInTarget = (x: ComparisonRow) => (repeat ? inTarget(Math.abs(x.time - (r as number))) : fin(x.technique) && inTarget(x.technique));
  const exitMedian = median(rows.map((x) => x.exitSpeed));
  const worse = r !== null && (r >= baseline.time + 0.05 || (exitMedian !== null && exitMedian < baseline.exitSpeed - 1));
  const steady = timeSpread <= Math.max(0.05, plan.spread * 1.2);
  const goodRows = rows.filter((x) => rowInTarget(x) && x.time <= baseline.time - 0.05 && guardedRow(x)).length;
  const good = goodRows >= 3 && goodRows >= 0.6 * c && rows.every(guardedRow) && steady;
  const confidence = c < 3 ? 'waiting' : c < 5 ? 'preliminary' : 'series';
  let verdict: Verdict;
  if (c < 3) verdict = 'waiting';
  else if (!measurable) verdict = 'unavailable';
  else if (worse) verdict = 'adjust';
  else if (reached && good) verdict = c < 5 ? 'repeat' : 'keep';
  else if (reached) verdict = 'check';
  else verdict = 'repeat';
  return { verdict, confidence, value, hits, total: c, measurable, reached, good, median: r, spread: timeSpread };
}

export const verdictTitles: Record<Verdict, string> = {
  waiting: 'Собираем серию', repeat: 'Нужна повторяемость', keep: 'Приём стоит закрепить', adjust: 'Уменьшите изменение',
  check: 'Техника изменилась — выигрыш пока не подтверждён', unavailable: 'Не хватает данных выбранного навыка',
};
export type EvaluationStatus = 'waiting' | 'improved' | 'mixed' | 'slower' | 'unchanged';
export const statusTexts: Record<EvaluationStatus, string> = {
  waiting: 'Ожидаем сопоставимые круги', improved: 'Участок пройден быстрее', mixed: 'Быстрее, но выход стал медленнее',
  slower: 'Время участка ухудшилось', unchanged: 'Заметного изменения пока нет',
};

export interface TrainingTask {
  version: 1;
  id: string;
  createdAt: string;
  reference: { run: Run; lap: Lap };
  turn: Section;
  practice: Practice;
  coaching?: CoachingPlan;
  baseline: Baseline;
  watermark: Record<string, number>;
  completedAt?: string;
  finishedResult?: unknown;
}

const byStart = (a: Run, b: Run) => String(a.started_at ?? '').localeCompare(String(b.started_at ?? '')) ||
  String(a.session_id).localeCompare(String(b.session_id));

// The laps driven since the task was made (or one older archive session), judged in the task's
// section against its reference and its baseline.
export function task_evaluation(task: TrainingTask, sessions: Run[], excluded: Set<string> = new Set(), archive: Run | null = null) {
  const refTrace = lapTrace(task.reference.lap);
  const rows: ComparisonRow[] = [];
  let skipped = 0;
  if (refTrace) {
    const reference = { lap: task.reference.lap, trace: refTrace };
    let candidates: { run: Run; from: number }[];
    if (archive) {
      const valid = archive.session_id !== task.baseline.sessionId && String(archive.started_at ?? '') > String(task.baseline.startedAt ?? '');
      candidates = valid ? [{ run: archive, from: -Infinity }] : [];
    } else {
      candidates = sessions.filter((s) => isOwnLiveSession(s) && sameTrackAndCar(s, task.reference.run)).sort(byStart)
        .filter((s) => s.session_id in task.watermark || String(s.started_at ?? '') >= task.createdAt)
        .map((run) => ({ run, from: task.watermark[run.session_id] ?? -Infinity }));
    }
    outer: for (const { run, from } of candidates) {
      const laps = [...(run.laps ?? [])].filter((l: Lap) => l.lap_number > from).sort((a: Lap, b: Lap) => a.lap_number - b.lap_number);
      for (const lap of laps) {
        if (rows.length >= 5) break outer;
        if (excluded.has(run.session_id + ':' + lap.lap_number)) {
          skipped += 1;
          continue;
        }
        const clean = cleanComparableLaps([{ ...run, laps: [lap] }])[0];
        if (!clean || Math.abs(clean.trace.length - refTrace.length) > 0.1 * refTrace.length) {
          skipped += 1;
          continue;
        }
        const row = comparisonRow(run, lap, clean.trace, reference, task.turn, task.practice);
        if (!row) {
          skipped += 1;
          continue;
        }
        rows.push(row);
      }
    }
  }
  const coaching = task.coaching ? coaching_result(task.coaching, rows, task.baseline) : null;
  return { rows, skipped, ...evaluation_status(rows, task.baseline), coaching, demonstration: archive !== null };
}

export function evaluation_status(rows: ComparisonRow[], baseline: Baseline) {
  const time = median(rows.map((r) => r.time));
  const exit = median(rows.map((r) => r.exitSpeed));
  const change = time === null ? null : time - baseline.time;
  const exitChange = exit === null ? null : exit - baseline.exitSpeed;
  let status: EvaluationStatus = 'waiting';
  if (rows.length >= 3 && change !== null) {
    if (change <= -0.05) status = exitChange !== null && exitChange >= -1 ? 'improved' : 'mixed';
    else if (change >= 0.05) status = 'slower';
    else status = 'unchanged';
  }
  return { time, change, exitChange, status };
}

// Up to four reference laps: clean laps of the track and car near the session's own pace,
// one per session, best placed 1–5 % faster.
export function reference_candidates(loaded: Run[], selectedId: string) {
  const selected = loaded.find((r) => r.session_id === selectedId);
  if (!selected) return [];
  const own = cleanComparableLaps([selected]);
  const medianLength = median(own.map((c) => c.trace.length));
  const medianTime = median(own.map((c) => c.lap.lap_time_s as number));
  if (medianLength === null || medianTime === null) return [];
  const pool = cleanComparableLaps(loaded.filter((r) => sameTrackAndCar(r, selected)))
    .filter((c) => Math.abs(c.trace.length - medianLength) <= 0.1 * medianLength)
    .map((c) => {
      const gap = ((medianTime - c.lap.lap_time_s) / medianTime) * 100;
      return { ...c, gap, score: gap >= 1 && gap <= 5 ? Math.abs(gap - 2) : 10 + Math.abs(gap - 2) };
    })
    .sort((a, b) => a.score - b.score || a.lap.lap_time_s - b.lap.lap_time_s);
  const seen = new Set<string>();
  return pool.filter((c) => (seen.has(c.run.session_id) ? false : (seen.add(c.run.session_id), true))).slice(0, 4);
}

// The reference as a task keeps it: the row without laps, the lap without full telemetry and
// with its trace cut to the channels the evaluation reads.
const keptChannels = ['x', 'z', 'speed', 'throttle', 'brake', 'time_s', 'gear', 'rpm', 'steering', 'trace_break', 'pit_active'];
export function pinnedReference(run: Run, lap: Lap): { run: Run; lap: Lap } {
  const { laps: _laps, ...row } = run;
  void _laps;
  const { full_telemetry: _full, ...rest } = lap;
  void _full;
  const trace = (lap.trace_points ?? []).map((p: Record<string, unknown>) =>
    Object.fromEntries(keptChannels.filter((k) => k in p).map((k) => [k, p[k]])));
  return { run: row as Run, lap: { ...rest, full_sample_count: 0, trace_points: trace } };
}

export function taskIsActive(task: TrainingTask): boolean {
  return !task.completedAt;
}

export function canStartTask(tasks: TrainingTask[] | null, rows: ComparisonRow[], hasReference: boolean, hasSession: boolean): boolean {
  return !!tasks && !tasks.some(taskIsActive) && tasks.length < 20 && hasReference && hasSession && rows.length >= 3;
}

// Why a task cannot be started, for the text beside the disabled button; null when it can be, or
// when the task list itself is missing (its load error is shown instead).
export function start_blocked_reason(tasks: TrainingTask[] | null, rows: number, hasReference: boolean): string | null {
  if (!tasks) return null;
  if (tasks.some(taskIsActive)) return 'Сначала завершите активное задание.';
  if (tasks.length >= 20) return taskErrorTexts.limit;
  if (!hasReference || rows < 3) return 'Нужно не меньше трёх сопоставимых кругов и эталон.';
  return null;
}

export interface TaskList { revision: number; tasks: TrainingTask[] }
export class TaskStoreError extends Error {
  constructor(readonly kind: 'conflict' | 'limit' | 'save' | 'load') {
    super(kind);
  }
}
export const taskErrorTexts = {
  conflict: 'Не удалось подтвердить загрузку или сохранение. Обновите и повторите.',
  save: 'Не удалось подтвердить загрузку или сохранение. Обновите и повторите.',
  load: 'Не удалось подтвердить загрузку или сохранение. Обновите и повторите.',
  limit: 'История заданий заполнена. Удалите ненужное завершённое задание.',
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// The list is written by anything that can reach the service; a task the screen could not even
// read (the members it dereferences) makes the whole list unreadable rather than crashing the screen.
function readableTask(t: unknown): boolean {
  if (!isObject(t) || typeof t.id !== 'string' || !isObject(t.turn) || !isObject(t.baseline)) return false;
  if (!isObject(t.reference) || !isObject(t.reference.run) || !isObject(t.reference.lap)) return false;
  return t.coaching === undefined || t.coaching === null || (isObject(t.coaching) && Number.isFinite(t.coaching.before) && Number.isFinite(t.coaching.target));
}

function taskList(body: unknown, where: string): TaskList {
  const b = answer_read(answers.trainingTasks, body, where) as unknown as TaskList;
  if (!b || !Number.isInteger(b.revision) || !Array.isArray(b.tasks) || !b.tasks.every(readableTask)) throw new TaskStoreError('load');
  return b;
}

export async function load_tasks(): Promise<TaskList> {
  let response: Response;
  try {
    response = await service_fetch('/api/training-tasks', { timeoutMs: 10_000 });
  } catch {
    throw new TaskStoreError('load');
  }
  if (!response.ok) throw new TaskStoreError('load');
  return taskList(await response.json().catch(() => null), 'GET /api/training-tasks');
}

export async function save_tasks(revision: number, tasks: TrainingTask[]): Promise<TaskList> {
  let response: Response;
  try {
    response = await service_fetch('/api/training-tasks', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ revision, tasks }), timeoutMs: 10_000,
    });
  } catch {
    throw new TaskStoreError('save');
  }
  if (response.status === 409) throw new TaskStoreError('conflict');
  if (response.status === 413) throw new TaskStoreError('limit');
  if (!response.ok) throw new TaskStoreError('save');
  try {
    return taskList(await response.json(), 'POST /api/training-tasks');
  } catch {
    throw new TaskStoreError('save');
  }
}
