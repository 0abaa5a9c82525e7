// The main window's root view: side bar, top bar and the eight screens, the live link, the
// shared archive data and the replay recording that every screen can see.
import { lazy, memo, Suspense, useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { BarChart3, Clapperboard, Dumbbell, FolderOpen, Gauge, Route, Settings, Users, Wifi, WifiOff, HelpCircle, MessageCircle } from 'lucide-react';
import { useText } from '../i18n';
import { appVersion } from '../version';
import { communityInviteUrl } from '../config';
import { is_desktop_shell, open_external_url } from '../shell/bridge';
import { diagnostics_report } from '../diagnostics/recorder';
import { theme_current, theme_subscribe } from '../prefs/theme';
import { UpdatePanel } from '../panels/UpdatePanel';
import { useLiveLink, useLiveValue } from './useLiveLink';
import type { LiveCollections } from './live';
import { alreadyArchivedText, lap_shown_number, useArchive, type SessionRow } from './archive';
import { analysis_lap_b, lap_action_refusal, type LapActions, type TrainingAnalysis } from './lapActions';
import { useReplayRecorder } from '../screens/replay';
import { ReplayScreen } from '../screens/ReplayScreen';
import { SettingsCardSlot, SettingsScreen } from '../screens/SettingsScreen';
import { DashboardScreen } from '../dashboard/DashboardScreen';
import { MotionFeed } from '../dashboard/motionFeed';
import { AnalysisScreen, useAnalysisState } from '../analysis/frameWiring';
import { RecordingCard, RelayCard } from '../cards/SettingsCards';
import { ObsPanel } from '../cards/ObsPanel';
import { VaultCard } from '../cards/VaultCard';
import { SessionsScreen } from '../screens/SessionsScreen';
import { voiceEngineer } from '../voice/store';
import { VoiceEngineerPanel, useVoiceState } from '../voice/VoiceEngineerPanel';
import { EngineerSideBarControls } from '../voice/EngineerControls';
import { GoalCompletionWatcher } from '../voice/triggers';
import { ExternalRecordingDialog } from '../sessions/ExternalRecording';
import { TrainingScreen } from '../training/TrainingScreen';
import { AccountButton, DashboardBanners } from '../pilot/AccountButton';
import { AccountDialog, type AccountTab } from '../pilot/AccountDialog';
import { usePilot } from '../pilot/usePilot';
import '../pilot/pilot.css';
import { CatalogScreen } from '../catalog/CatalogScreen';
import { catalog_import_plan } from '../catalog/rules';
import type { Lap, Run } from '../analysis/lapRules';
import { load_tasks } from '../training/training';
import { plain_storage } from '../prefs/storage';
import { GuideDialog } from '../guide/GuideDialog';
import { FirstSessionCard, useFirstSessionGuide } from '../guide/FirstSessionGuide';
import { guideScreens, section_content, type GuideScreen } from '../guide/guideContent';
import { onboardingKey, run_has_analysable_lap, type GuideContent } from '../guide/guideRules';
import { tour_texts } from '../guide/guideTexts';
import { ResearchCard } from '../research/ResearchCard';
import { ResearchInvitation } from '../research/ResearchInvitation';
import { research_idle } from '../research/researchRules';

const DemoViewer = lazy(() => import('../demo/DemoViewer'));

export const screens = [
  { id: 'dashboard', label: 'Главная', icon: Gauge },
  { id: 'telemetry', label: 'Телеметрия', icon: BarChart3 },
  { id: 'trajectories', label: 'Траектории', icon: Route },
  { id: 'sessions', label: 'Сессии', icon: FolderOpen },
  { id: 'training', label: 'Тренировка', icon: Dumbbell },
  { id: 'catalog', label: 'Заезды других игроков', icon: Users },
  { id: 'replay', label: 'Запись повтора', icon: Clapperboard },
  { id: 'settings', label: 'Настройки', icon: Settings },
] as const;
export type ScreenId = (typeof screens)[number]['id'];

function useBrandColours() {
  const [theme, setTheme] = useState(theme_current());
  useEffect(() => theme_subscribe(setTheme), []);
  return theme === 'mint'
    ? { accent: '#35E3B4', text: '#DDE5EC' }
    : { accent: 'var(--theme-accent, #35E3B4)', text: 'var(--theme-text, #DDE5EC)' };
}

function ProductMark() {
  const { accent, text } = useBrandColours();
  return (
    <svg width={32} height={24} viewBox="0 0 32 24" role="img" aria-label="QuillStep">
      <path d="M2 20 L12 4 L16 10 L22 2 L30 20 Z" fill="none" stroke={accent} strokeWidth={2.5} strokeLinejoin="round" />
      <circle cx={16} cy={18} r={2.5} fill={text} />
    </svg>
  );
}

function Wordmark() {
  const { accent, text } = useBrandColours();
  return (
    <svg width={194} height={16} viewBox="0 0 194 16" role="img" aria-label="QuillStep">
      <rect x={0} y={3} width={10} height={10} rx={2} fill={accent} />
      <text x={16} y={13} fontSize={14} fontWeight={700} fill={text} fontFamily="Bahnschrift,Segoe UI,sans-serif">QuillStep</text>
    </svg>
  );
}

function carText(car: { name: string | null; id: number | null; category: string | null }, t: (s: any) => string): string {
  let text = car.name ? car.name : car.id == null ? t('Машина не определена') : t({ key: 'Машина ID {{value0}}', values: [car.id] });
  if (car.category) text += ' · ' + String(car.category).trim().toUpperCase();
  return text;
}

// The few live values the frame itself shows or watches; it renders again only when one changes.
const liveRaceState = (d: LiveCollections) => (d.live.race as { state?: unknown } | undefined)?.state;
const liveSessionId = (d: LiveCollections) => d.live.session_id;
const liveStill = (d: LiveCollections) => {
  const race = liveRaceState(d);
  return d.live.speed_kph < 5 || race === 'paused' || race === 'finished';
};
const liveCarName = (d: LiveCollections) => d.live.car.name;
const liveCarId = (d: LiveCollections) => d.live.car.id;
const liveCarCategory = (d: LiveCollections) => d.live.car.category;
const liveTrack = (d: LiveCollections) => d.lap.track_name ?? (typeof d.live.track_name === 'string' ? d.live.track_name : null);

// Memoised: the frame renders again on screen and connection changes, the cards need not.
const GeneralCards = memo(function GeneralCards({ visible }: { visible: boolean }) {
  return (
    <>
      {is_desktop_shell() && <SettingsCardSlot><RelayCard visible={visible} /></SettingsCardSlot>}
      {is_desktop_shell() && <SettingsCardSlot><RecordingCard visible={visible} /></SettingsCardSlot>}
      <SettingsCardSlot><VaultCard visible={visible} /></SettingsCardSlot>
      {is_desktop_shell() && <SettingsCardSlot><ResearchCard visible={visible} /></SettingsCardSlot>}
    </>
  );
});

export function AppFrame() {
  const { t, language } = useText();
  const [screen, setScreen] = useState<ScreenId>('dashboard');
  const [settingsTab, setSettingsTab] = useState('general');
  const [engineerRequest, setEngineerRequest] = useState(0);
  const [demoOpen, setDemoOpen] = useState(false);
  const feed = useMemo(() => new MotionFeed(), []);
  const [engineerHint, setEngineerHint] = useState(false);
  const engineer = voiceEngineer();
  const voice = useVoiceState(engineer);
  const live = useLiveLink(useMemo(() => ({
    onOpen: () => feed.reset(),
    onMotion: (payload: Record<string, unknown>) => { feed.push(payload); },
    onEvent: (message: Parameters<typeof engineer.ingest>[0]) => engineer.ingest(message),
    onDrop: () => { feed.disconnect(); engineer.disconnect(); },
    onProfilesChanged: () => engineer.stopSpeech(),
  }), [feed, engineer]));
  useEffect(() => engineer.installGestureUnlock(), [engineer]);
  useEffect(() => engineer.followAppLanguage(language), [engineer, language]);
  useEffect(() => (voice.settings.enabled ? engineer.watchPackages(voice.settings.language) : undefined),
    [engineer, voice.settings.enabled, voice.settings.language]);
  const openEngineerSettings = useCallback((hint: boolean) => {
    setScreen('settings');
    setEngineerHint(hint);
    setEngineerRequest((n) => n + 1);
  }, []);
  const archive = useArchive();
  const analysis = useAnalysisState(archive);
  const setFocus = analysis.setFocus;
  const replay = useReplayRecorder();
  const replayActive = replay.state?.active === true;
  // Congratulations on a completed goal wait for a safe moment of the same session.
  const [goalWatcher] = useState(() => new GoalCompletionWatcher((callout) => engineer.announce(callout)));
  const activeGoal = archive.progression?.active_goal as Record<string, any> | null | undefined;
  const goalId = activeGoal ? String(activeGoal.id ?? activeGoal.kind ?? '') : null;
  const goalStatus = activeGoal ? String(activeGoal.status ?? '') : null;
  const goalSession = activeGoal ? (activeGoal.session_id ?? archive.progression?.latest?.session_id ?? null) : null;
  const liveRace = useLiveValue(live.source, liveRaceState);
  const liveSession = useLiveValue(live.source, liveSessionId);
  const stillOrStopped = useLiveValue(live.source, liveStill);
  useEffect(() => {
    goalWatcher.feed(goalId === null ? null : { id: goalId, status: goalStatus ?? '', session_id: goalSession },
      { session: liveSession, connected: live.telemetry, replay: replayActive, safe: stillOrStopped });
  }, [goalWatcher, goalId, goalStatus, goalSession, liveSession, live.telemetry, replayActive, stillOrStopped]);

  useEffect(() => {
    // A restored run joins the list before it is selected, so the list's own reload cannot pass
    // over it.
    const restored = (event: Event) => {
      const row = (event as CustomEvent).detail;
      if (typeof row?.session_id !== 'string') return;
      const id: string = row.session_id;
      archive.imported(id, row as SessionRow);
      archive.select(id);
      setScreen('sessions');
      void archive.refresh().then(() => archive.select(id));
    };
    window.addEventListener('quillstep:vault-restored', restored);
    return () => window.removeEventListener('quillstep:vault-restored', restored);
  }, [archive]);

  const openSession = useCallback((id: string) => {
    archive.select(id);
    setScreen('sessions');
  }, [archive]);

  const pilot = usePilot(archive);
  const [accountTab, setAccountTab] = useState<AccountTab | null>(null);
  // Raised by the goal strip, the results banner and the first-session guide: the progress tab.
  const [progressRequest, setProgressRequest] = useState(0);
  const requestProgress = useCallback(() => setProgressRequest((n) => n + 1), []);
  useEffect(() => {
    if (progressRequest > 0) setAccountTab('progress');
  }, [progressRequest]);
  useEffect(() => {
    const open = () => setAccountTab('account');
    window.addEventListener('quillstep:open-account', open);
    return () => window.removeEventListener('quillstep:open-account', open);
  }, []);
  const openSessionFromProfile = useCallback((id: string) => {
    setAccountTab(null);
    openSession(id);
  }, [openSession]);
  const presentationFrame = String(archive.progression?.profile?.presentation?.frame ?? 'none');

  // A recording file opened with the application: the list is reloaded so the session is there,
  // first when the file was just imported; a file the archive already held is said to be so.
  const openRecording = useCallback(async (id: string, imported = false, alreadyArchived = false) => {
    if (imported) archive.imported(id);
    await archive.refresh();
    openSession(id);
    if (alreadyArchived) archive.notify(alreadyArchivedText, id);
  }, [archive, openSession]);

  // The laps of the selected session on the analysis screens. The focus of a training task is
  // left behind.
  const showLaps = (target: 'telemetry' | 'trajectories', a: number, b: number | null) => {
    archive.fail(null);
    analysis.setComparison(null);
    analysis.setFocus(null);
    analysis.setLaps(a, b);
    setScreen(target);
  };
  const refused = (kind: 'trajectory' | 'analyse', laps: Lap[]) => {
    const text = lap_action_refusal(kind, laps);
    if (text) archive.fail(text);
    return text !== null;
  };
  const lapActions: LapActions = {
    trajectory: (lap) => { if (!refused('trajectory', [lap])) showLaps('trajectories', lap_shown_number(lap), null); },
    analyse: (lap) => {
      if (!refused('analyse', [lap])) showLaps('telemetry', lap_shown_number(lap), analysis_lap_b(archive.selectedRun?.laps, lap));
    },
    compare: (a, b) => { if (!refused('analyse', [a, b])) showLaps('trajectories', lap_shown_number(a), lap_shown_number(b)); },
  };
  // A training task's lap against its reference, from the task's place on the track.
  const trainingAnalyse = ({ run, lap, reference, focus }: TrainingAnalysis) => {
    archive.fail(null);
    archive.select(run.session_id);
    analysis.setComparison(reference.run.session_id !== run.session_id ? reference.run.session_id : null);
    analysis.setLaps(lap_shown_number(lap), lap_shown_number(reference.lap));
    analysis.setFocus(focus);
    setScreen('trajectories');
  };

  // An imported catalog session opens on the telemetry screen, beside the current run when both
  // are of the same track and car.
  const openImported = useCallback(async (run: Run) => {
    const plan = catalog_import_plan(run, archive.selectedRun);
    archive.imported(run.session_id);
    await archive.refresh();
    archive.select(plan.select);
    if (plan.comparison) analysis.putRun(run);
    else analysis.setComparison(null);
    analysis.setLaps(plan.lapA, plan.lapB);
    setScreen('telemetry');
  }, [archive, analysis]);
  // The tour and the section guides: one dialog; the tour takes the driver to the screens it
  // shows, and its profile steps open the account dialog.
  const [guide, setGuide] = useState<{ content: GuideContent | null } | null>(null);
  const firstSession = useFirstSessionGuide();
  const openTour = useCallback(() => setGuide({ content: null }), []);
  const closeGuide = useCallback(() => {
    setGuide((open) => {
      if (open && open.content === null) plain_storage.set(onboardingKey, 'completed');
      return null;
    });
  }, []);
  const guideStep = useCallback((target: string | null) => {
    if (!target) return;
    if (target.startsWith('profile-')) window.dispatchEvent(new CustomEvent('quillstep:open-account'));
    if (target === 'dashboard' || target === 'sessions' || target === 'training') {
      setScreen(target);
      setDemoOpen(false);
    }
  }, []);
  const openSectionGuide = () => {
    const id = (guideScreens as readonly string[]).includes(screen) ? (screen as GuideScreen) : 'dashboard';
    const present = (name: string) => document.querySelector(`[data-section-help-target="${name}"]`) !== null;
    setGuide({ content: section_content(id, language, { goalShown: present('goal-strip'), recapShown: present('results-banner'), desktop: is_desktop_shell() }) });
  };

  const { initialize: guideInitialize, observe: guideObserve, show: showFirstSession } = firstSession;
  useEffect(() => {
    if (!archive.loading && !archive.error) guideInitialize(archive.sessions);
  }, [archive.loading, archive.error, archive.sessions, guideInitialize]);
  useEffect(() => {
    if (live.telemetry && !replayActive) guideObserve(['connected']);
  }, [live.telemetry, replayActive, guideObserve]);
  const selectedRun = archive.selectedRun && archive.selectedRun.session_id === archive.selectedId ? archive.selectedRun : null;
  const savedLap = run_has_analysable_lap(selectedRun);
  useEffect(() => {
    if (savedLap) guideObserve(['connected', 'saved']);
  }, [savedLap, guideObserve]);
  const analysisReady = useCallback((_comparable: boolean, compared: boolean) => {
    guideObserve(compared ? ['analyzed', 'compared'] : ['analyzed']);
  }, [guideObserve]);
  const guideVisible = !!firstSession.progress.audience && !firstSession.progress.hidden;
  useEffect(() => {
    if (!guideVisible || firstSession.progress.done.task || !live.connected) return;
    let stopped = false;
    load_tasks()
      .then((list) => {
        if (!stopped && list.tasks.some((task: any) => typeof task?.id === 'string' && task.id !== '' && task.reference)) guideObserve(['task']);
      })
      .catch(() => undefined);
    return () => { stopped = true; };
  }, [guideVisible, firstSession.progress.done.task, live.connected, screen, guideObserve]);

  const openInvite = () => open_external_url(communityInviteUrl).catch((e) => diagnostics_report('ERROR', 'discord.open', e));
  const showDashboardReplay = screen === 'dashboard' && replayActive;
  const sectionName = showDashboardReplay ? 'Запись повтора' : screens.find((s) => s.id === screen)!.label;
  const carName = useLiveValue(live.source, liveCarName);
  const carId = useLiveValue(live.source, liveCarId);
  const carCategory = useLiveValue(live.source, liveCarCategory);
  const track = useLiveValue(live.source, liveTrack);

  // The settings screen, which stays mounted while hidden, and the dialogs are built again only
  // when their own inputs change.
  const settings = useMemo(() => (
    <SettingsScreen visible={screen === 'settings'} engineerRequest={engineerRequest} engineerHint={engineerHint}
      engineerPanel={<VoiceEngineerPanel store={engineer} onSetupRequired={() => openEngineerSettings(true)} />}
      onRestartTour={openTour} onShowGuide={() => { showFirstSession(); setScreen('dashboard'); setDemoOpen(false); }} onTabChange={setSettingsTab}
      extraGeneral={<GeneralCards visible={screen === 'settings' && settingsTab === 'general'} />}
      obsPanel={<ObsPanel visible={screen === 'settings' && settingsTab === 'obs'} />} />
  ), [screen, settingsTab, engineerRequest, engineerHint, engineer, openEngineerSettings, openTour, showFirstSession]);
  const updatePanel = useMemo(() => <UpdatePanel />, []);
  const recordingDialog = useMemo(() => <ExternalRecordingDialog onOpenSession={openRecording} />, [openRecording]);
  const sideControls = useMemo(() => <EngineerSideBarControls store={engineer} telemetry={live.telemetry} onOpenSettings={openEngineerSettings} />,
    [engineer, live.telemetry, openEngineerSettings]);

  // The side bar changes with the screen and the connection, not with every live update.
  const sideBar = useMemo(() => (
    <nav className="side-bar" aria-label="QuillStep">
      <div className="side-mark"><ProductMark /></div>
      {screens.map(({ id, label, icon: Icon }) => (
        <button key={id} type="button" className="side-button" title={t(label)} aria-label={t(label)}
          aria-current={screen === id ? 'page' : undefined} data-screen={id}
          onClick={() => { setScreen(id); setDemoOpen(false); setFocus(null); }}>
          <Icon size={20} aria-hidden />
        </button>
      ))}
      <div className="side-spacer" />
      {sideControls}
      <span className={'connection-indicator ' + (live.telemetry ? 'online' : 'offline')} title={t(live.status)}
        data-onboarding-target="connection" role="status" aria-label={t(live.status)}>
        {live.telemetry ? <Wifi size={18} aria-hidden /> : <WifiOff size={18} aria-hidden />}
      </span>
      <button type="button" className="side-button" title={t('Сообщество')} aria-label={t('Сообщество')} onClick={openInvite}>
        <MessageCircle size={18} aria-hidden />
      </button>
      <span className="side-version">{appVersion}<small>beta</small></span>
    </nav>
  ), [screen, t, live.telemetry, live.status, sideControls, setFocus]);

  let content: ReactNode = null;
  const dashboardShown = screen === 'dashboard' && !showDashboardReplay && !demoOpen;
  const firstSessionCard = screen === 'dashboard' && !replayActive && !demoOpen ? (
    <FirstSessionCard guide={firstSession} serviceReady={live.connected} connected={live.telemetry} raceState={liveRace}
      replayActive={replayActive} savedLap={savedLap}
      onAnalyse={() => setScreen('telemetry')} onTraining={() => setScreen('training')} onArchive={() => setScreen('sessions')}
      onSettings={() => setScreen('settings')} onDemo={() => setDemoOpen(true)} onTour={openTour} />
  ) : null;
  const invitationScreen = screen === 'dashboard' || screen === 'sessions' || screen === 'telemetry' || screen === 'trajectories';
  if (screen === 'dashboard') {
    content = showDashboardReplay
      ? <ReplayScreen recorder={replay} onOpenSession={openSession} />
      : demoOpen
        ? <Suspense fallback={null}><DemoViewer onClose={() => setDemoOpen(false)} /></Suspense>
        : (
          <>
            <DashboardBanners view={archive.progression} onOpen={requestProgress} />
            <DashboardScreen live={live} feed={feed} engineer={engineer} onOpenDemo={!archive.loading && archive.sessions.length === 0 ? () => setDemoOpen(true) : undefined} />
          </>
        );
  } else if (screen === 'telemetry' || screen === 'trajectories') {
    content = <AnalysisScreen page={screen} archive={archive} analysis={analysis} onReady={analysisReady} />;
  } else if (screen === 'sessions') {
    content = <SessionsScreen archive={archive} actions={lapActions} />;
  } else if (screen === 'training') {
    content = <TrainingScreen sessions={archive.sessions} frame={{
      error: archive.error, loading: archive.loading, selectedId: archive.selectedId, onSelect: archive.select,
      onOpenSessions: () => setScreen('sessions'), onOpenCatalog: () => setScreen('catalog'),
      onTaskSaved: () => guideObserve(['task']), onAnalyze: trainingAnalyse,
    }} />;
  } else if (screen === 'catalog') {
    const row = archive.sessions.find((s) => s.session_id === archive.selectedId);
    content = <CatalogScreen track={typeof row?.track_name === 'string' ? row.track_name : ''}
      car={typeof row?.car_name === 'string' ? row.car_name : ''} onImported={openImported} />;
  } else if (screen === 'replay') {
    content = <ReplayScreen recorder={replay} onOpenSession={openSession} />;
  } else if (screen !== 'settings') {
    content = <section className="screen" data-section-help-target={screen}><h1>{t(sectionName)}</h1></section>;
  }

  return (
    <div className="app-frame">
      {sideBar}
      <div className="frame-main">
        {/* The status and the car stay in view while a screen scrolls beneath them. */}
        <div className="frame-head">
          <header className="top-bar" data-onboarding-target="top-bar">
            <Wordmark />
            <h1 className="section-name">{t(sectionName)}</h1>
            <button type="button" className="icon-button guide-button" title={tour_texts(language).helpButton}
              aria-label={tour_texts(language).helpButton} onClick={openSectionGuide}>
              <HelpCircle size={18} aria-hidden />
            </button>
            {replayActive && (
              <button type="button" className="replay-indicator" onClick={() => setScreen('replay')}>{t('Запись повтора')}</button>
            )}
            <span className="live-status">{t(live.status)}</span>
            <AccountButton frame={presentationFrame} onOpen={setAccountTab} />
          </header>
          <div className="car-line">
            <span className="car-name">{carText({ name: carName, id: carId, category: carCategory }, t)}</span>
            <span className="track-name">{track ? t({ key: 'трасса {{value0}}', values: [track] }) : t('трасса --')}</span>
          </div>
        </div>
        {(archive.actionError ?? archive.error) && (
          <p className="archive-error" role="alert">{t((archive.actionError ?? archive.error)!)}</p>
        )}
        <main className={dashboardShown ? 'content dashboard-content' : 'content'}>
          <ResearchInvitation visible={live.connected && invitationScreen && !archive.loading && !archive.busy}
            idle={research_idle(live.telemetry, liveRace, replayActive)} sessions={archive.sessions} />
          {firstSessionCard}
          {content}
          {settings}
        </main>
      </div>
      {!(screen === 'settings' && settingsTab === 'general') && updatePanel}
      {recordingDialog}
      {accountTab && (
        <AccountDialog tab={accountTab} onTab={setAccountTab} onClose={() => setAccountTab(null)}
          onBeforeSwitch={() => engineer.stopSpeech()}
          profile={{
            view: archive.progression, loading: !archive.progression && !archive.progressionFailed, syncState: pilot.syncState,
            goalFailed: pilot.goalFailed, presentationFailed: pilot.presentationFailed,
            onStartGoal: pilot.startGoal, onPresentation: pilot.setPresentation, onOpenSession: openSessionFromProfile,
          }} />
      )}
      <GuideDialog open={guide !== null} onClose={closeGuide} content={guide?.content} onStepChange={guideStep} />
    </div>
  );
}
