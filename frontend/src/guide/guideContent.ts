// The tour's and the section guides' contents, built from their text tables.
import type { GuideContent, GuideStep } from './guideRules';
import { section_text_set, tour_texts } from './guideTexts';

export const tourTargets = ['connection', 'dashboard', 'sessions', 'training', 'engineer'] as const;
export const guideScreens = ['dashboard', 'telemetry', 'trajectories', 'sessions', 'training', 'catalog', 'replay', 'settings'] as const;
export type GuideScreen = (typeof guideScreens)[number];

function labelsOf(language: string) {
  const t = tour_texts(language);
  return {
    labels: { skip: t.skip, start: t.start, back: t.back, next: t.next, finish: t.finish },
    progress: (step: number, total: number) => t.progress.replace('{step}', String(step)).replace('{total}', String(total)),
  };
}

export function tour_content(language: string): GuideContent {
  const t = tour_texts(language);
  const steps: GuideStep[] = tourTargets.map((target) => {
    const s = t.steps[target];
    return { title: s.title, body: target === 'engineer' ? s.body + ' ' + t.quickSwitch : s.body, target };
  });
  // The account widget of the top bar, else the top bar itself.
  steps.splice(2, 0, { ...t.steps.profile, target: 'profile', fallbackTarget: 'top-bar' });
  return { welcomeTitle: t.welcomeTitle, welcomeText: t.welcomeText, ...labelsOf(language), steps, attribute: 'data-onboarding-target' };
}

export interface SectionContext {
  goalShown: boolean;
  recapShown: boolean;
  desktop: boolean;
}

export function section_content(screen: GuideScreen, language: string, context: SectionContext): GuideContent {
  const set = section_text_set(language);
  const own = set[screen];
  const at = (target: string, step: { title: string; body: string }): GuideStep => ({ ...step, target, fallbackTarget: screen });
  let steps: GuideStep[];
  if (screen === 'dashboard') {
    const d = set.dashboard;
    steps = [
      at('dashboard', d.steps.overview),
      context.goalShown ? at('goal-strip', d.steps.goal) : at('profile', d.goalProfile),
      context.recapShown ? at('results-banner', d.steps.recap) : at('profile', d.recapProfile),
    ];
  } else if (screen === 'telemetry' || screen === 'trajectories') {
    const x = set.analysisExtra;
    steps = [
      at(screen, own.steps.overview), at(screen + '-laps', own.steps.laps),
      at(screen + '-playback', x.playback), at(screen + '-compare', x.compareLaps), at(screen + '-compare', x.compareSessions),
    ];
  } else if (screen === 'settings') {
    const s = set.settings;
    steps = [at('settings-general', s.steps.general), at('settings-engineer', s.steps.engineer)];
    if (context.desktop) steps.push(at('settings-obs', s.obs));
    steps.push(at('settings-support', context.desktop ? { ...s.steps.support, body: s.supportDesktop } : s.steps.support));
  } else {
    steps = Object.entries(own.steps).map(([name, step]) => at(name === 'overview' ? screen : screen + '-' + name, step));
  }
  // A section guide speaks Russian or English only; its buttons speak the same language as its text.
  return { welcomeTitle: own.title, welcomeText: own.text, ...labelsOf(language === 'ru' ? 'ru' : 'en'), steps, attribute: 'data-section-help-target' };
}
