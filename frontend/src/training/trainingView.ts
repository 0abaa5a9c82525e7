// What the training screen shows, computed from the loaded sessions away from the page: the
// reference candidates, the coaching history's sections, the comparison rows of the chosen
// section and the evaluation of the active task. The screen's worker holds the sessions and
// answers these requests; the answers are plain data, so they cross to the page as they are.
import { compareWindow } from '../analysis/lapModel';
import { answer_text_fetch, type LoadFailure, type ServiceAccess } from '../shell/answerFetch';
import {
  cleanComparableLaps, coachingHistory, isOwnLiveSession, lapIsValid, lapStatistics, sameTrackAndCar, sessionOrigin, shownLapNumber, type Lap, type Run,
} from '../analysis/lapRules';
import {
  comparisonRowOf, pinnedReference, practiceIds, practiceMeasurable, reference_candidates, spread, task_evaluation,
  type ComparisonRow, type Practice, type Section, type TrainingTask,
} from './training';

export interface ViewInputs {
  selectedId: string | null;
  excluded: string[];
  referenceKey: string | null;
  sectionIndex: number | null;
  active: TrainingTask | null;
  // The task to check on an older own session, as a demonstration: the active one or a completed
  // one (the active task when absent), and that session.
  archiveTask?: TrainingTask | null;
  archiveId?: string | null;
}

export type CandidateOrigin = 'session' | 'import' | 'replay' | 'archive';
export interface CandidateView { key: string; sessionId: string; lapTime: number; gap: number; origin: CandidateOrigin }
// The medians of the section's comparison with the reference over all compared laps: braking
// and throttle points in metres (negative = earlier), coasting in seconds, exit speed in km/h.
export interface Observations { count: number; brake: number | null; throttle: number | null; coast: number | null; exitSpeed: number | null }
export interface SectionView {
  index: number;
  label: string;
  medianLoss: number;
  compared: number;
  finding: { practice: string; loss: number; repeats: number; compared: number; exampleLap: number | null } | null;
  observations: Observations;
}
// One session of the history: its median lap time and the chosen section's median loss.
export interface SessionPoint { sessionId: string; startedAt: string | null; pace: number | null; loss: number | null }
// The current session's pace figures.
export interface PaceFigures {
  counted: number; analysed: number; typical: number | null; best: number | null; spread: number | null;
  toReference: number | null; withinMedian: number;
}
export interface ProgressPoint { key: string; position: number; value: number; label: string }
// One lap of the current session in the chosen section: its loss against the reference there.
export interface LapLoss { lap_number: number; shown: number; loss: number }

export interface TrainingView {
  candidates: CandidateView[];
  // The reference in use (the chosen candidate, else the first), as a task keeps it.
  referenceKey: string | null;
  reference: { run: Run; lap: Lap } | null;
  measurable: Practice[];
  // Null until the coaching history exists (no session or no reference). `chosenAt` is the
  // chosen section's place in `listed`, -1 when it is not listed.
  history: { listed: SectionView[]; chosenAt: number; progress: ProgressPoint[]; pace: ProgressPoint[]; sessions: SessionPoint[] } | null;
  chosen: SectionView | null;
  lapLosses: LapLoss[];
  section: Section | null;
  recurring: Practice;
  rowsByPractice: Record<Practice, ComparisonRow[]>;
  hasCurrent: boolean;
  stats: ReturnType<typeof lapStatistics> | null;
  pace: PaceFigures | null;
  evaluation: ReturnType<typeof task_evaluation> | null;
  // Older own sessions of the checked task's track and car that started after its baseline.
  archiveSessions: { id: string; name: string; startedAt: string | null }[];
  archiveEvaluation: ReturnType<typeof task_evaluation> | null;
}

export type LapMarks = [string, number][];

const lapKey = (sessionId: string, lapNumber: unknown) => sessionId + ':' + lapNumber;

// The comparison rows of a session's clean laps in a section against the reference, for every
// practice: each lap is compared once.
export function cleanRows(run: Run | null, reference: { run: Run; lap: Lap; trace: ReturnType<typeof cleanComparableLaps>[number]['trace'] } | null,
  section: Section | null) {
  const out = Object.fromEntries(practiceIds.map((p) => [p, [] as ComparisonRow[]])) as Record<Practice, ComparisonRow[]>;
  if (!run || !reference || !section) return out;
  for (const lap of [...(run.laps ?? [])].sort((a: Lap, b: Lap) => a.lap_number - b.lap_number)) {
    if (run.session_id === reference.run.session_id && lap.lap_number === reference.lap.lap_number) continue;
    const clean = cleanComparableLaps([{ ...run, laps: [lap] }])[0]?.trace ?? null;
    if (!clean || Math.abs(clean.length - reference.trace.length) > 0.1 * reference.trace.length) continue;
    const cmp = compareWindow(clean, reference.trace, section.start, section.end);
    for (const p of practiceIds) {
      const row = comparisonRowOf(run, lap, cmp, reference.lap, p);
      if (row) out[p].push(row);
    }
  }
  return out;
}

type HistoryTurn = NonNullable<ReturnType<typeof coachingHistory>>['history'][number]['turns'][number];
// A median of the history's summary ({value, count}), or null.
const orNull = (v: unknown) => {
  const value = (v as { value?: unknown } | null)?.value;
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
};
const sectionView = (x: HistoryTurn): SectionView => ({
  index: x.turn.index, label: x.turn.label, medianLoss: x.medianLoss as number, compared: x.rows.length,
  finding: x.finding && {
    practice: x.finding.practice, loss: x.finding.loss, repeats: x.finding.repeats, compared: x.finding.compared,
    exampleLap: x.finding.example?.lap ?? null,
  },
  observations: {
    count: x.rows.length, brake: orNull(x.summary.brake), throttle: orNull(x.summary.throttle), coast: orNull(x.summary.coast),
    exitSpeed: orNull(x.summary.exitSpeed),
  },
});

// The chosen section's loss on each compared lap of the current session, in lap order.
function lapLosses(chosen: HistoryTurn | null, run: Run | null): LapLoss[] {
  if (!chosen || !run) return [];
  const laps = new Map<number, Lap>((run.laps ?? []).map((l: Lap) => [l.lap_number, l]));
  return chosen.rows.filter((r) => Number.isFinite(r.loss) && laps.has(r.lap))
    .map((r) => ({ lap_number: r.lap, shown: shownLapNumber(laps.get(r.lap) as Lap), loss: r.loss }))
    .sort((a, b) => a.lap_number - b.lap_number);
}

function candidateOrigin(run: Run, selectedId: string | null): CandidateOrigin {
  if (run.session_id === selectedId) return 'session';
  if (run.recording_source === 'replay') return 'replay';
  if (sessionOrigin(run) !== null) return 'import';
  return 'archive';
}

const byStart = (a: Run, b: Run) => String(a.started_at ?? '').localeCompare(String(b.started_at ?? '')) ||
  String(a.session_id).localeCompare(String(b.session_id));

// The loaded sessions of one track and car, and the last results worth keeping between
// requests: the screen asks again on every choice, most of which leave the history as it was.
export class TrainingData {
  private runs: Run[] = [];
  private analysedFor: { excluded: string; runs: Run[] } | null = null;
  private candidatesFor: { key: string; value: ReturnType<typeof reference_candidates> } | null = null;
  private historyFor: { key: unknown[]; value: ReturnType<typeof coachingHistory> } | null = null;

  // One session's answer of GET /api/runs/<id>, as text; an answer without a run is left out.
  add(text: string): void {
    let body: any = null;
    try {
      body = JSON.parse(text);
    } catch {
      body = null;
    }
    if (!body?.run) return;
    this.runs.push(body.run);
    this.analysedFor = this.candidatesFor = this.historyFor = null;
    // The laps' traces are built as each session arrives rather than all at once later.
    cleanComparableLaps([body.run]);
  }

  // Every loaded session's highest lap number, in loading order: the watermark of a new task.
  marks(): LapMarks {
    return this.runs.map((r) => [r.session_id, Math.max(0, ...(r.laps ?? []).map((l: Lap) => l.lap_number))]);
  }

  evaluate(task: TrainingTask, excluded: string[]) {
    return task_evaluation(task, this.runs, new Set(excluded));
  }

  // The task tried on one older own session instead of the laps since it was made.
  private archiveCheck(task: TrainingTask | null, archiveId: string | null, excluded: Set<string>) {
    if (!task || !archiveId || !archiveSessions(this.runs, task).some((a) => a.id === archiveId)) return null;
    const archive = this.runs.find((r) => r.session_id === archiveId);
    return archive ? task_evaluation(task, this.runs, excluded, archive) : null;
  }

  view(inputs: ViewInputs): TrainingView {
    const excluded = new Set(inputs.excluded);
    const excludedKey = [...excluded].sort().join('\n');
    if (this.analysedFor?.excluded !== excludedKey) {
      this.analysedFor = {
        excluded: excludedKey,
        runs: this.runs.map((run): Run => ({ ...run, laps: (run.laps ?? []).filter((l: Lap) => !excluded.has(lapKey(run.session_id, l.lap_number))) })),
      };
      this.candidatesFor = this.historyFor = null;
    }
    const analysed = this.analysedFor.runs;
    const { selectedId } = inputs;
    const candidatesKey = String(selectedId);
    if (this.candidatesFor?.key !== candidatesKey) {
      this.candidatesFor = { key: candidatesKey, value: selectedId !== null ? reference_candidates(analysed, selectedId) : [] };
    }
    const candidates = this.candidatesFor.value;
    const reference = candidates.find((c) => lapKey(c.run.session_id, c.lap.lap_number) === inputs.referenceKey) ?? candidates[0] ?? null;
    const historyKey = [analysed, selectedId, reference];
    if (!this.historyFor || !this.historyFor.key.every((k, i) => k === historyKey[i])) {
      this.historyFor = { key: historyKey, value: selectedId !== null && reference ? coachingHistory(analysed, selectedId, reference, excluded) : null };
    }
    const history = this.historyFor.value;
    const listed = (history?.current?.turns ?? []).filter((x) => x.medianLoss !== null)
      .sort((a, b) => (b.medianLoss as number) - (a.medianLoss as number));
    const chosen = listed.find((x) => x.turn.index === inputs.sectionIndex) ?? history?.goal ?? listed[0] ?? null;
    const section: Section | null = chosen ? { label: chosen.turn.label, start: chosen.turn.start, end: chosen.turn.end, progress: chosen.turn.progress } : null;
    const currentRun = analysed.find((r) => r.session_id === selectedId) ?? null;
    const archiveTask = inputs.archiveTask ?? inputs.active;
    return {
      candidates: candidates.map((c) => ({
        key: lapKey(c.run.session_id, c.lap.lap_number), sessionId: c.run.session_id, lapTime: c.lap.lap_time_s, gap: c.gap,
        origin: candidateOrigin(c.run, selectedId),
      })),
      referenceKey: reference ? lapKey(reference.run.session_id, reference.lap.lap_number) : null,
      reference: reference ? pinnedReference(reference.run, reference.lap) : null,
      measurable: reference ? practiceIds.filter((p) => practiceMeasurable(p, reference.lap)) : [],
      history: history && {
        listed: listed.map(sectionView),
        chosenAt: chosen ? listed.indexOf(chosen) : -1,
        progress: history.history.map((h, i) => {
          const turn = h.turns.find((x) => x.turn.index === chosen?.turn.index);
          return { key: h.run.session_id, position: i + 1, value: (turn?.medianLoss ?? h.statistics.median) as number, label: String(i + 1) };
        }),
        pace: history.history.filter((h) => h.statistics.median !== null)
          .map((h, i) => ({ key: h.run.session_id, position: i + 1, value: h.statistics.median as number, label: String(i + 1) })),
        sessions: history.history.map((h) => ({
          sessionId: h.run.session_id, startedAt: h.run.started_at ?? null, pace: h.statistics.median,
          loss: h.turns.find((x) => x.turn.index === chosen?.turn.index)?.medianLoss ?? null,
        })),
      },
      chosen: chosen && sectionView(chosen),
      lapLosses: lapLosses(chosen, currentRun),
      section,
      recurring: (chosen?.finding?.practice ?? 'repeat') as Practice,
      rowsByPractice: cleanRows(reference && section ? currentRun : null, reference, section),
      hasCurrent: currentRun !== null,
      stats: currentRun ? lapStatistics(currentRun.laps ?? []) : null,
      pace: currentRun ? paceFigures(currentRun, history?.current?.turns ?? [], reference?.lap.lap_time_s ?? null) : null,
      evaluation: inputs.active ? task_evaluation(inputs.active, this.runs, excluded) : null,
      archiveSessions: archiveTask ? archiveSessions(this.runs, archiveTask) : [],
      archiveEvaluation: this.archiveCheck(archiveTask, inputs.archiveId ?? null, excluded),
    };
  }
}

export type { LoadFailure, ServiceAccess };
export type LoadOutcome = { marks: LapMarks } | { failed: LoadFailure };

// GET /api/runs/<id> for each session, one after another, 30 s each. Reading the answers here
// keeps their bodies off the page's thread; an unreadable answer counts as a session without a
// run.
export async function loadRuns(data: TrainingData, access: ServiceAccess, paths: string[], signal?: AbortSignal): Promise<LoadOutcome> {
  for (const path of paths) {
    const answer = await answer_text_fetch(access, path, 30_000, signal);
    if ('failed' in answer) return answer;
    if (answer.text !== null) data.add(answer.text);
  }
  return { marks: data.marks() };
}

// The requests the screen sends, answered one at a time in the order sent.
export type TrainingRequest =
  | { kind: 'load'; access: ServiceAccess; paths: string[] }
  | { kind: 'view'; inputs: ViewInputs }
  | { kind: 'evaluate'; task: TrainingTask; excluded: string[] };

export function answerTrainingRequest(data: TrainingData, request: TrainingRequest, signal?: AbortSignal): unknown {
  switch (request.kind) {
    case 'load':
      return loadRuns(data, request.access, request.paths, signal);
    case 'view':
      return data.view(request.inputs);
    case 'evaluate':
      return data.evaluate(request.task, request.excluded);
  }
}

// The own sessions of a task's track and car that started after its baseline session, other than
// that session: where the task can be tried on laps already driven.
export function archiveSessions(runs: Run[], task: TrainingTask) {
  return runs.filter((r) => isOwnLiveSession(r) && sameTrackAndCar(r, task.reference.run) && r.session_id !== task.baseline.sessionId
    && String(r.started_at ?? '') > String(task.baseline.startedAt ?? '')).sort(byStart)
    .map((r) => ({ id: r.session_id, name: r.display_name || r.track_name || r.session_id, startedAt: r.started_at ?? null }));
}

// The pace of a session: laps counted for pace (valid laps) and for analysis (laps compared in
// any section), the typical (median) lap, the best, the spread (median absolute deviation), the
// typical lap against the reference lap and the laps within ±0.3 s of the median.
export function paceFigures(run: Run, turns: HistoryTurn[], referenceTime: number | null): PaceFigures {
  const stats = lapStatistics(run.laps ?? []);
  const analysed = new Set(turns.flatMap((t) => t.rows.map((r) => r.lap))).size;
  const times = (run.laps ?? []).filter(lapIsValid).map((l: Lap) => l.lap_time_s as number);
  const m = stats.median;
  return {
    counted: stats.count, analysed, typical: m, best: stats.best, spread: spread(times),
    toReference: m !== null && referenceTime !== null ? m - referenceTime : null, withinMedian: stats.stable,
  };
}
