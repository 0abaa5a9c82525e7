// What the training screen shows, computed from the loaded sessions away from the page: the
// reference candidates, the coaching history's sections, the comparison rows of the chosen
// section and the evaluation of the active task. The screen's worker holds the sessions and
// answers these requests; the answers are plain data, so they cross to the page as they are.
import { compareWindow } from '../analysis/lapModel';
import { cleanComparableLaps, coachingHistory, lapStatistics, type Lap, type Run } from '../analysis/lapRules';
import {
  comparisonRowOf, pinnedReference, practiceIds, practiceMeasurable, reference_candidates, task_evaluation,
  type ComparisonRow, type Practice, type Section, type TrainingTask,
} from './training';

export interface ViewInputs {
  selectedId: string | null;
  excluded: string[];
  referenceKey: string | null;
  sectionIndex: number | null;
  active: TrainingTask | null;
}

export interface CandidateView { key: string; sessionId: string; lapTime: number; gap: number }
export interface SectionView {
  index: number;
  label: string;
  medianLoss: number;
  compared: number;
  finding: { practice: string; loss: number; repeats: number; compared: number } | null;
}
export interface ProgressPoint { key: string; position: number; value: number; label: string }

export interface TrainingView {
  candidates: CandidateView[];
  // The reference in use (the chosen candidate, else the first), as a task keeps it.
  referenceKey: string | null;
  reference: { run: Run; lap: Lap } | null;
  measurable: Practice[];
  // Null until the coaching history exists (no session or no reference). `chosenAt` is the
  // chosen section's place in `listed`, -1 when it is not listed.
  history: { listed: SectionView[]; chosenAt: number; progress: ProgressPoint[] } | null;
  chosen: SectionView | null;
  section: Section | null;
  recurring: Practice;
  rowsByPractice: Record<Practice, ComparisonRow[]>;
  hasCurrent: boolean;
  stats: ReturnType<typeof lapStatistics> | null;
  evaluation: ReturnType<typeof task_evaluation> | null;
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
const sectionView = (x: HistoryTurn): SectionView => ({
  index: x.turn.index, label: x.turn.label, medianLoss: x.medianLoss as number, compared: x.rows.length,
  finding: x.finding && { practice: x.finding.practice, loss: x.finding.loss, repeats: x.finding.repeats, compared: x.finding.compared },
});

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
    return {
      candidates: candidates.map((c) => ({
        key: lapKey(c.run.session_id, c.lap.lap_number), sessionId: c.run.session_id, lapTime: c.lap.lap_time_s, gap: c.gap,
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
      },
      chosen: chosen && sectionView(chosen),
      section,
      recurring: (chosen?.finding?.practice ?? 'repeat') as Practice,
      rowsByPractice: cleanRows(reference && section ? currentRun : null, reference, section),
      hasCurrent: currentRun !== null,
      stats: currentRun ? lapStatistics(currentRun.laps ?? []) : null,
      evaluation: inputs.active ? task_evaluation(inputs.active, this.runs, excluded) : null,
    };
  }
}

// The service as the page reaches it: its address, the bearer token and the active profile.
export interface ServiceAccess { baseAddress: string; token: string; profileId: string }
// A session that could not be loaded: the HTTP status (with the answer's `detail`), or no
// answer at all.
export interface LoadFailure { path: string; status: number | null; detail: unknown; timedOut: boolean }
export type LoadOutcome = { marks: LapMarks } | { failed: LoadFailure };

// GET /api/runs/<id> for each session, one after another, 30 s each. Reading the answers here
// keeps their bodies off the page's thread; an unreadable answer counts as a session without a
// run.
export async function loadRuns(data: TrainingData, access: ServiceAccess, paths: string[], signal?: AbortSignal): Promise<LoadOutcome> {
  const headers: Record<string, string> = {};
  if (access.token) headers['Authorization'] = 'Bearer ' + access.token;
  if (access.profileId) headers['X-QuillStep-Profile'] = access.profileId;
  for (const path of paths) {
    const timeout = AbortSignal.timeout(30_000);
    let response: Response;
    try {
      response = await fetch(access.baseAddress + path, { headers, signal: signal ? AbortSignal.any([signal, timeout]) : timeout });
    } catch {
      return { failed: { path, status: null, detail: null, timedOut: timeout.aborted } };
    }
    const text = await response.text().catch(() => null);
    if (!response.ok) {
      let detail: unknown = null;
      try {
        detail = JSON.parse(text ?? '')?.detail ?? null;
      } catch {
        detail = null;
      }
      return { failed: { path, status: response.status, detail, timedOut: false } };
    }
    if (text !== null) data.add(text);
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
