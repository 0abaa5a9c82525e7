// The guides' rules: the tour's and the section guides' step lists, the spotlight geometry, and
// the first-session checklist's stored progress. Pure functions; the dialog and the card hold
// the state.

import { isOwnLiveSession, lapIsValid, lapTrace } from '../analysis/lapRules';

export interface GuideStep {
  title: string;
  body: string;
  target: string;
  fallbackTarget?: string;
}

export interface GuideContent {
  welcomeTitle: string;
  welcomeText: string;
  labels: { skip: string; start: string; back: string; next: string; finish: string };
  progress(step: number, total: number): string;
  steps: GuideStep[];
  // Section guides mark their targets with data-section-help-target, the tour with
  // data-onboarding-target.
  attribute: 'data-onboarding-target' | 'data-section-help-target';
}

export const onboardingKey = 'gt7.lumenwick.onboarding.v1';
export const firstSessionKey = 'quillstep.first-session.v1';

// ---- Spotlight -------------------------------------------------------------------------------

export interface Box { left: number; top: number; width: number; height: number }

export const spotlightMargin = 8;
export const dialogGap = 16;

// The target's rectangle grown by the margin and clipped to the window; null for a target
// without size (the whole window is shaded then).
export function spotlight_box(target: Box, view: { width: number; height: number }): Box | null {
  if (!(target.width > 0) || !(target.height > 0)) return null;
  const left = Math.max(0, target.left - spotlightMargin);
  const top = Math.max(0, target.top - spotlightMargin);
  const right = Math.min(view.width, target.left + target.width + spotlightMargin);
  const bottom = Math.min(view.height, target.top + target.height + spotlightMargin);
  if (right <= left || bottom <= top) return null;
  return { left, top, width: right - left, height: bottom - top };
}

// The four shade rectangles around the spot (one covering everything without a spot).
export function shade_boxes(spot: Box | null, view: { width: number; height: number }): Box[] {
  if (!spot) return [{ left: 0, top: 0, width: view.width, height: view.height }];
  const bottom = spot.top + spot.height;
  const right = spot.left + spot.width;
  return [
    { left: 0, top: 0, width: view.width, height: spot.top },
    { left: 0, top: bottom, width: view.width, height: Math.max(0, view.height - bottom) },
    { left: 0, top: spot.top, width: spot.left, height: spot.height },
    { left: right, top: spot.top, width: Math.max(0, view.width - right), height: spot.height },
  ];
}

// Profile targets and the theme picker place the dialog next to the spot: below when it fits,
// else above. Every other target leaves the dialog at its default place (null).
export function dialog_top(target: string, spot: Box | null, dialogHeight: number, viewHeight: number): number | null {
  if (!spot || !(target.startsWith('profile-') || target === 'settings-themes')) return null;
  const below = spot.top + spot.height + dialogGap;
  if (below + dialogHeight <= viewHeight) return below;
  return Math.max(0, spot.top - dialogGap - dialogHeight);
}

export function scroll_block(target: string): ScrollLogicalPosition {
  return target.startsWith('profile-') ? 'start' : 'nearest';
}

// ---- First-session progress ------------------------------------------------------------------

export const firstSessionSteps = ['connected', 'saved', 'analyzed', 'compared', 'task'] as const;
export type FirstSessionStep = (typeof firstSessionSteps)[number];
export type Audience = 'new' | 'experienced';

export interface FirstSessionProgress {
  hidden: boolean;
  done: Partial<Record<FirstSessionStep, true>>;
  audience?: Audience;
}

const allDone = (done: FirstSessionProgress['done']) => firstSessionSteps.every((s) => done[s] === true);

export function first_session_read(text: string | null, tourCompleted: boolean): FirstSessionProgress {
  const fallback: FirstSessionProgress = { hidden: tourCompleted, done: {} };
  if (text === null) return fallback;
  let value: any;
  try {
    value = JSON.parse(text);
  } catch {
    return fallback;
  }
  if (!value || typeof value !== 'object' || typeof value.hidden !== 'boolean' ||
      !value.done || typeof value.done !== 'object' || Array.isArray(value.done)) return fallback;
  const done: FirstSessionProgress['done'] = {};
  for (const step of firstSessionSteps) if (value.done[step] === true) done[step] = true;
  if (value.audience === 'new' || value.audience === 'experienced') {
    return { hidden: value.audience === 'experienced' || allDone(done), done, audience: value.audience };
  }
  return { hidden: allDone(done), done };
}

function ownLiveSession(row: Record<string, any>): boolean {
  const id = String(row?.session_id ?? '');
  return !id.startsWith('demo:') && !id.startsWith('import-') && !row?.imported_at &&
    (row?.recording_source ?? 'live') === 'live';
}

function lapsOf(row: Record<string, any>): number {
  const n = typeof row?.laps_completed === 'number' ? row.laps_completed : row?.laps_count;
  return typeof n === 'number' && Number.isFinite(n) ? n : 0;
}

// The audience is decided once, from the first loaded session list.
export function first_session_initialize(progress: FirstSessionProgress, sessions: ReadonlyArray<Record<string, any>>): FirstSessionProgress {
  if (progress.audience) return progress;
  if (sessions.some((row) => ownLiveSession(row) && lapsOf(row) > 0)) {
    return { ...progress, audience: 'experienced', hidden: true };
  }
  return { ...progress, audience: 'new', hidden: allDone(progress.done) };
}

// Steps are only ever marked done; the same progress comes back when nothing changed.
export function first_session_observe(progress: FirstSessionProgress, steps: ReadonlyArray<FirstSessionStep>): FirstSessionProgress {
  const fresh = steps.filter((s) => progress.done[s] !== true);
  if (fresh.length === 0) return progress;
  const done = { ...progress.done };
  for (const s of fresh) done[s] = true;
  return { ...progress, done };
}

export function first_session_done_count(progress: FirstSessionProgress): number {
  return firstSessionSteps.filter((s) => progress.done[s] === true).length;
}

// The step the card opens: the driver's choice, else the first one not done, else the last.
export function first_session_current(progress: FirstSessionProgress, chosen: FirstSessionStep | null): FirstSessionStep {
  if (chosen) return chosen;
  return firstSessionSteps.find((s) => progress.done[s] !== true) ?? 'task';
}

export type FirstSessionStatus = 'service' | 'waiting' | 'replay' | 'driving' | 'receiving';

export function first_session_status(serviceReady: boolean, connected: boolean, raceState: unknown, replayActive: boolean): FirstSessionStatus {
  if (!serviceReady) return 'service';
  if (!connected) return 'waiting';
  if (replayActive) return 'replay';
  if (raceState === 'running') return 'driving';
  return 'receiving';
}

// A saved lap the analysis can work with: a valid lap with its telemetry, not marked incomplete,
// on a continuous trajectory, whose trace closes with recorded times and no breaks.
export function lap_is_analysable(lap: Record<string, any> | null | undefined): boolean {
  if (!lap || !lapIsValid(lap) || lap.telemetry_complete === false || lap.trajectory_continuous === false) return false;
  const trace = lapTrace(lap);
  return !!trace && trace.closed && !trace.estimatedTime && trace.breaks.length === 0;
}

export function run_has_analysable_lap(run: Record<string, any> | null | undefined): boolean {
  const id = String(run?.session_id ?? '');
  if (!run || id.startsWith('demo:') || !isOwnLiveSession(run)) return false;
  return Array.isArray(run.laps) && run.laps.some(lap_is_analysable);
}
