// The frame's lap actions, offered by the sessions screen, its stint analysis and the training
// screen: a lap on the trajectories screen, a lap analysed on the telemetry screen, two laps
// compared. Each checks that the laps carry enough of a recorded path and then hands the laps
// to the analysis page.
import type { Lap, Run } from '../analysis/lapRules';
import { lap_shown_number } from './archive';

const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// Trace points with a place on the track.
export function placed_points(lap: Lap | null | undefined): number {
  const points = Array.isArray(lap?.trace_points) ? lap.trace_points : [];
  let n = 0;
  for (const p of points) if (fin(p?.x) && fin(p?.z)) n++;
  return n;
}

export const trajectoryPoints = 8;
export const analysisPoints = 16;

// The lap that an analysed lap is set against: the session's reference lap when it is another
// lap with a positive time, enough placed points and a complete recording.
export function analysis_lap_b(laps: Lap[] | null | undefined, lap: Lap): number | null {
  const reference = (laps ?? []).find((l) => l?.is_reference === true);
  if (!reference || reference.lap_number === lap.lap_number) return null;
  if (!fin(reference.lap_time_s) || reference.lap_time_s <= 0 || placed_points(reference) < analysisPoints) return null;
  const sectors = Array.isArray(reference.sectors) ? reference.sectors : [];
  const complete = reference.is_partial === false ||
    (reference.is_partial !== true && fin(reference.sample_count) && reference.sample_count >= 20 &&
      sectors.filter((s: unknown) => fin(s) && s > 0).length >= 3);
  return complete ? lap_shown_number(reference) : null;
}

export interface LapActions {
  // The laps of the selected session.
  trajectory(lap: Lap): void;
  analyse(lap: Lap): void;
  compare(a: Lap, b: Lap): void;
}

// What the training screen hands over: its session, a lap of it, the reference lap (maybe of
// another session) and the place to start at.
export interface TrainingAnalysis {
  run: Run;
  lap: Lap;
  reference: { run: Run; lap: Lap };
  focus: { x: number; z: number } | null;
}

// The failure text of an action on these laps, or null when it can go ahead.
export function lap_action_refusal(kind: 'trajectory' | 'analyse', laps: Lap[]): string | null {
  if (kind === 'trajectory') return laps.every((l) => placed_points(l) >= trajectoryPoints) ? null : 'Недостаточно точек трассы для этого круга';
  return laps.every((l) => placed_points(l) >= analysisPoints) ? null : 'Недостаточно данных для анализа круга';
}

// The frame's state and actions as the training screen uses them.
export interface TrainingFrame {
  error: string | null;
  loading: boolean;
  selectedId: string | null;
  onSelect(id: string): void;
  onOpenSessions(): void;
  onOpenCatalog(): void;
  // The loaded task list holds a task.
  onTaskSaved(): void;
  onAnalyze(request: TrainingAnalysis): void;
}
