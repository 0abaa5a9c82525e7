// The first-session checklist: its progress kept per profile, and the dashboard card that leads
// a new driver from the console connection to a first training task.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Check, Circle } from 'lucide-react';
import { useText } from '../i18n';
import { profile_storage } from '../prefs/storage';
import {
  first_session_current, first_session_done_count, first_session_initialize, first_session_observe, first_session_read,
  first_session_status, firstSessionKey, firstSessionSteps, onboardingKey,
  type FirstSessionProgress, type FirstSessionStep,
} from './guideRules';
import { first_session_texts } from './guideTexts';

export interface FirstSessionGuide {
  progress: FirstSessionProgress;
  storageFailed: boolean;
  observe(steps: ReadonlyArray<FirstSessionStep>): void;
  initialize(sessions: ReadonlyArray<Record<string, any>>): void;
  show(): void;
  hide(): void;
}

function readProgress(): FirstSessionProgress {
  return first_session_read(profile_storage.get(firstSessionKey), profile_storage.get(onboardingKey) === 'completed');
}

export function useFirstSessionGuide(): FirstSessionGuide {
  const [progress, setProgress] = useState<FirstSessionProgress>(readProgress);
  const [storageFailed, setStorageFailed] = useState(false);
  const current = useRef(progress);
  const initialised = useRef(false);

  // Every change is stored; a failed store leaves the change in effect for this page.
  const change = useCallback((next: FirstSessionProgress) => {
    if (next === current.current) return;
    current.current = next;
    setProgress(next);
    setStorageFailed(!profile_storage.setJson(firstSessionKey, next));
  }, []);

  return {
    progress,
    storageFailed,
    observe: useCallback((steps) => change(first_session_observe(current.current, steps)), [change]),
    initialize: useCallback((sessions) => {
      if (initialised.current) return;
      initialised.current = true;
      change(first_session_initialize(current.current, sessions));
    }, [change]),
    show: useCallback(() => change({ ...current.current, audience: current.current.audience ?? 'new', hidden: false }), [change]),
    hide: useCallback(() => change({ ...current.current, hidden: true }), [change]),
  };
}

export interface FirstSessionCardProps {
  guide: FirstSessionGuide;
  serviceReady: boolean;
  connected: boolean;
  raceState: unknown;
  replayActive: boolean;
  savedLap: boolean;
  onAnalyse(): void;
  onTraining(): void;
  onArchive(): void;
  onSettings(): void;
  onDemo(): void;
  onTour(): void;
}

export function FirstSessionCard(props: FirstSessionCardProps) {
  const { language } = useText();
  const texts = first_session_texts(language);
  const { progress, storageFailed } = props.guide;
  const [chosen, setChosen] = useState<FirstSessionStep | null>(null);
  useEffect(() => setChosen(null), [progress.done]);
  if (!progress.audience || progress.hidden) return null;
  const step = first_session_current(progress, chosen);
  const status = first_session_status(props.serviceReady, props.connected, props.raceState, props.replayActive);
  const primary = props.savedLap
    ? step === 'task' ? { label: texts.training, run: props.onTraining } : { label: texts.analyse, run: props.onAnalyse }
    : { label: texts.archive, run: props.onArchive };
  return (
    <section className="first-session-card" aria-labelledby="first-session-title" data-section-help-target="first-session">
      <header>
        <h2 id="first-session-title">{texts.title}</h2>
        <p>{texts.subtitle}</p>
        <button type="button" className="first-session-dismiss" onClick={props.guide.hide}>{texts.dismiss}</button>
      </header>
      <ol className="first-session-steps">
        {firstSessionSteps.map((s) => {
          const done = progress.done[s] === true;
          return (
            <li key={s} data-step={s} data-done={done} aria-current={s === step ? 'step' : undefined}>
              <button type="button" onClick={() => setChosen(s)}>
                {done ? <Check size={16} aria-hidden /> : <Circle size={16} aria-hidden />}
                <span>{texts.steps[s].title}</span>
              </button>
            </li>
          );
        })}
      </ol>
      <p className="first-session-body">{texts.steps[step].body}</p>
      <div className="row-actions">
        <button type="button" className="primary" onClick={primary.run}>{primary.label}</button>
        <button type="button" onClick={props.onDemo}>{texts.demo}</button>
      </div>
      <p className="first-session-status" data-status={status} role="status">{texts.status[status]}</p>
      {status === 'service' && <button type="button" onClick={props.onSettings}>{texts.settings}</button>}
      {(status === 'service' || status === 'waiting') && (
        <details className="first-session-help">
          <summary>{texts.troubleshooting}</summary>
          <p>{texts.troubleshootingText}</p>
        </details>
      )}
      {storageFailed && <p role="alert">{texts.storageNote}</p>}
      <footer>
        <span className="first-session-count">{first_session_done_count(progress)} / {firstSessionSteps.length}</span>
        <button type="button" onClick={props.onTour}>{texts.tour}</button>
      </footer>
    </section>
  );
}
