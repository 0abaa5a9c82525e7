// One page for two screens: "Траектории" (the recorded paths of laps A and B on a zoomable map,
// turn markers and the turn report) and "Телеметрия" (the comparison workspace). The frame hands
// over the sessions and their laps; the page chooses the laps, finds and measures the turns,
// looks up the best lap of the car group and exports the turn metrics.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useText } from '../i18n';
import { service_json, api_path } from '../shell/connection';
import { answers } from '../shell/shapes';
import { nearestTurn, pointAtProgress, windowAround, type Turn } from './lapModel';
import { favouritesFirst, type Run } from './lapRules';
import { choose_lap_a, choose_lap_b, fastest_complete_lap, lap_options, tracks_differ, type LapOption } from './pageRules';
import { TimeSelect, type TimeOption } from './TimeSelect';
import { ComparisonWorkspace } from './ComparisonWorkspace';
import { Transport } from './Transport';
import { TrajectoryView } from './TrajectoryView';
import { turns_on_lap } from './turnPanel';
import {
  playback_advance, playback_limit, playback_start, playbackStepMs, playheads, sync_clamp, turn_time_window, clock_at_share,
  type PlaybackRate, type SyncMode,
} from './playback';
import { comparison_reference_sync, has_breaks } from './workspace';
import './analysis.css';

export interface SessionSource {
  id: string;
  name: string;
  trackName?: string | null;
  carId?: number | null;
  carCategory?: string | null;
  bestLapTime?: number | null;
  is_favorite?: boolean;
  isReplay?: boolean;
  origin?: 'catalog' | 'import' | null;
  author?: string | null;
  driver?: string | null;
}

export interface AnalysisPageProps {
  page: 'telemetry' | 'trajectories';
  intro?: boolean;
  sessionId: string | null;
  sessionName: string;
  laps: any[] | null;
  sources: SessionSource[];
  loading: boolean;
  initialLapA: number | null;
  initialLapB: number | null;
  comparisonId: string | null;
  comparisonLaps: any[] | null;
  comparisonLoading: boolean;
  comparisonError: string | null;
  archiveLookups: boolean;
  onSessionChange(id: string): void;
  onComparisonChange(id: string | null): void;
  onBestLap(choice: { run: Run; lap: number }): void;
  onSwap(lapA: number | null, lapB: number | null): void;
  // A world position to start at (a training task's place): the clock moves to A's nearest
  // sample and the nearest turn is selected.
  focus?: { x: number; z: number } | null;
  // Once loading has finished and a lap A is shown: whether lap A can be compared (complete,
  // recorded unbroken timing), and whether a lap B is shown beside it.
  onReady?(comparable: boolean, compared: boolean): void;
}

export function AnalysisPage(props: AnalysisPageProps) {
  const { t } = useText();
  const { page, sessionId, laps, sources, comparisonId, comparisonLaps } = props;
  const optionsA = useMemo(() => lap_options(laps), [laps]);
  const sameSession = !comparisonId || comparisonId === sessionId;
  const optionsB = useMemo(() => (sameSession ? optionsA : lap_options(comparisonLaps)), [sameSession, optionsA, comparisonLaps]);
  const sourceA = sources.find((s) => s.id === sessionId) ?? null;
  const sourceB = sources.find((s) => s.id === (comparisonId ?? sessionId)) ?? null;
  const [lapANumber, setLapANumber] = useState<number | null>(props.initialLapA);
  const [lapBNumber, setLapBNumber] = useState<number | null>(props.initialLapB);
  const [clock, setClock] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [rate, setRate] = useState<PlaybackRate>(1);
  const [syncChoice, setSync] = useState<SyncMode>('distance');
  const [follow, setFollow] = useState(false);
  const [selected, setSelected] = useState<number | null>(null);
  const [looped, setLooped] = useState<number | null>(null);
  // Both screens draw lap B in the colour of the comparison appearance.
  useEffect(() => comparison_reference_sync(), []);
  useEffect(() => { setLapANumber(props.initialLapA); setClock(0); setPlaying(false); setSelected(null); setLooped(null); }, [sessionId, props.initialLapA]);
  useEffect(() => { setLapBNumber(props.initialLapB); }, [props.initialLapB]);

  const lapA = choose_lap_a(optionsA, lapANumber);
  const loadingB = !sameSession && props.comparisonLoading;
  // Another session just chosen: B is its fastest complete lap.
  useEffect(() => {
    if (!sameSession && !props.comparisonLoading && lapBNumber === null) {
      const fastest = fastest_complete_lap(optionsB);
      if (fastest) setLapBNumber(fastest.number);
    }
  }, [sameSession, props.comparisonLoading, optionsB, lapBNumber]);
  const lapB = choose_lap_b(optionsB, lapBNumber, { sameSession, lapA, trackA: sourceA?.trackName, trackB: sourceB?.trackName, loadingB });
  const differentTracks = tracks_differ(sourceA?.trackName, sourceB?.trackName);
  const trackUnknown = !sameSession && (!sourceA?.trackName || !sourceB?.trackName);
  const lossAllowed = !!lapA?.complete && !!lapB?.complete && (sameSession || (sourceA?.carId != null && sourceA.carId === sourceB?.carId) ||
    (!!sourceA?.carCategory && sourceA.carCategory === sourceB?.carCategory));
  const sameCar = sameSession || (sourceA?.carId != null && sourceA.carId === sourceB?.carId);

  // Turns of the reference outline (the first closed reference lap of session A, else its first
  // closed lap, else its newest), mapped onto lap A.
  const outlineLap = optionsA.find((o) => o.reference && o.trace.closed) ?? optionsA.find((o) => o.trace.closed) ?? optionsA[0] ?? null;
  const turns: Turn[] = useMemo(() => (lapA && outlineLap ? turns_on_lap(outlineLap.trace, lapA.trace) : []), [lapA?.trace, outlineLap?.trace]);
  const traceA = lapA?.trace ?? null;
  const traceB = lapB?.trace ?? null;
  const breaks = has_breaks(traceA, traceB);
  // Distance sync needs unbroken laps; time sync needs B.
  const sync: SyncMode = breaks && traceB ? 'time' : !traceB ? 'distance' : syncChoice;
  const limit = traceA ? playback_limit(traceA, traceB, sync) : 0;
  useEffect(() => { setSelected(null); setLooped(null); }, [traceA]);
  useEffect(() => { if (traceA) setClock((c) => sync_clamp(c, traceA, traceB, sync)); }, [sync, traceA, traceB]);

  const loopWindow = traceA && looped !== null && turns[looped] ? turn_time_window(traceA, turns[looped]) : null;
  const state = useRef({ clock, limit, rate, loopWindow });
  state.current = { clock, limit, rate, loopWindow };
  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    let last = performance.now();
    const tick = (now: number) => {
      if (now - last >= playbackStepMs) {
        const s = state.current;
        const next = playback_advance(s.clock, now - last, s.rate, s.limit, s.loopWindow);
        last = now;
        setClock(next.clock);
        if (!next.playing) { setPlaying(false); return; }
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [playing]);
  // Without a loop, in turn focus, the selected turn follows the turn nearest to the playhead.
  const heads = traceA ? playheads(traceA, traceB, clock, sync) : null;
  useEffect(() => {
    if (!playing || looped !== null || selected === null || !heads) return;
    const near = nearestTurn(turns, heads.share);
    const index = near ? turns.indexOf(near) : -1;
    if (index >= 0 && index !== selected) setSelected(index);
  }, [playing, looped, selected, heads?.share, turns]);

  // Initial focus: once both laps are loaded, the clock moves to A's sample nearest to the place.
  const focusDone = useRef<string | null>(null);
  useEffect(() => {
    const f = props.focus;
    if (!f || !traceA || loadingB) return;
    const key = `${sessionId}:${f.x}:${f.z}`;
    if (focusDone.current === key) return;
    focusDone.current = key;
    const w = windowAround(traceA, f);
    const share = (w.start + w.end) / 2;
    setClock(pointAtProgress(traceA, share).time);
    const near = nearestTurn(turns, share);
    if (near) setSelected(turns.indexOf(near));
  }, [props.focus, traceA, loadingB, turns, sessionId]);

  const onReady = props.onReady;
  const ready = !props.loading && !loadingB;
  const comparable = !!lapA?.complete && !!traceA && !traceA.estimatedTime && traceA.breaks.length === 0;
  const shownA = lapA !== null;
  const shownB = lapB !== null;
  useEffect(() => { if (ready && shownA && onReady) onReady(comparable, shownB); }, [ready, shownA, shownB, comparable, onReady]);

  const seekTime = (seconds: number) => setClock(Math.min(limit, Math.max(0, seconds)));
  const seekShare = (share: number) => { if (traceA) seekTime(clock_at_share(traceA, traceB, share, sync)); };
  // Choosing a turn stops playback; with a loop active it becomes the looped turn, otherwise the
  // clock moves to its centre.
  const chooseTurn = (index: number | null) => {
    setPlaying(false);
    setSelected(index);
    if (index === null || !traceA || !turns[index]) return;
    if (looped !== null) setLooped(index);
    else seekTime(pointAtProgress(traceA, turns[index].progress).time);
  };

  // Group best.
  const [scope, setScope] = useState<'own' | 'all'>('own');
  const [groupMessage, setGroupMessage] = useState<{ text: string; error: boolean } | null>(null);
  const [groupBusy, setGroupBusy] = useState(false);
  useEffect(() => setGroupMessage(null), [sessionId, lapA?.number, scope, page]);
  const groupBest = async () => {
    if (!sessionId || !lapA) return;
    if (!sourceA?.trackName || !sourceA?.carCategory) {
      setGroupMessage({ text: 'Для поиска нужны известные трасса и группа автомобиля.', error: false });
      return;
    }
    setGroupBusy(true);
    try {
      const answer = await service_json(api_path(['api', 'runs', sessionId, 'category-best'], { lap_number: lapA.archiveNumber, scope }), { timeoutMs: 30_000, shape: answers.categoryBest });
      if (answer?.status === 'already_best') setGroupMessage({ text: 'Этот круг уже лучший в выбранной выборке.', error: false });
      else if (answer?.status === 'no_match') setGroupMessage({ text: 'Нет подходящего круга на этой трассе в этой группе.', error: false });
      else if (answer?.status === 'selected' && answer.run?.session_id && answer.lap_number !== undefined) {
        const lap = (answer.run.laps ?? []).find((l: any) => l.lap_number === answer.lap_number);
        const shown = lap ? Math.max(1, Number(lap.session_lap_number ?? lap.lap_number) || 1) : answer.lap_number;
        setLapBNumber(shown);
        props.onBestLap({ run: answer.run, lap: shown });
        setGroupMessage(null);
      } else throw new Error('unexpected');
    } catch {
      setGroupMessage({ text: 'Не удалось найти лучший круг группы. Повторите попытку.', error: true });
    } finally {
      setGroupBusy(false);
    }
  };

  const sessionOptions = (forB: boolean): TimeOption[] => favouritesFirst(sources, (s) => !!s.is_favorite,
    (s) => !forB || !tracks_differ(sourceA?.trackName, s.trackName)).map((s) => ({
    value: s.id, label: s.name, time: s.bestLapTime ?? null, timeLabel: 'Лучший круг', favourite: s.is_favorite, origin: s.origin,
    author: s.author, replay: s.isReplay, driver: s.driver, disabled: forB && tracks_differ(sourceA?.trackName, s.trackName),
  }));
  const lapOptionList = (options: LapOption[], exclude: LapOption | null): TimeOption[] => options.map((o) => ({
    value: String(o.number), label: t('Круг') + ' ' + o.number + (o.complete ? '' : ' · ' + t('неполный')), time: o.trace.duration,
    reference: o.reference, disabled: !!exclude && o.number === exclude.number,
  }));

  if (!lapA) {
    return (
      <section className="screen analysis" data-section-help-target={page}>
        <p className="muted">{t(props.loading || laps === null && !!sessionId ? 'Загрузка записи…' : 'В этой сессии нет записанных траекторий завершённых кругов.')}</p>
      </section>
    );
  }

  // Laps of a session that is not in the archive (the demo, a file or catalog session being
  // previewed) have no full telemetry to fetch.
  const archived = !props.intro && props.archiveLookups;
  const swap = () => {
    if (sameSession) { setLapANumber(lapB?.number ?? null); setLapBNumber(lapA.number); }
    props.onSwap(lapA.number, lapB?.number ?? null);
  };

  const transport = (
    <Transport a={lapA.trace} b={lapB?.trace ?? null} turns={turns} clock={clock} playing={playing} rate={rate} sync={sync} follow={follow}
      looped={looped} selected={selected} onSync={setSync} onSeekShare={seekShare}
      onPlay={() => { setClock((c) => playback_start(c, limit)); setPlaying(true); }} onPause={() => setPlaying(false)}
      onRestart={() => seekTime(0)} onRate={setRate} onFollow={setFollow} onLoop={setLooped} onTurn={chooseTurn} />
  );

  const pickers = (
    <div className="analysis-pickers">
      {!props.intro && <label>A <TimeSelect label={t('Сессия A')} options={sessionOptions(false)} value={sessionId} onChange={props.onSessionChange} /></label>}
      <TimeSelect label={t('Круг A')} options={lapOptionList(optionsA, sameSession ? lapB : null)} value={String(lapA.number)} onChange={(v) => setLapANumber(Number(v))} />
      {!props.intro && <label>B <TimeSelect label={t('Сессия B')} options={sessionOptions(true)} value={comparisonId ?? sessionId}
        onChange={(v) => { setLapBNumber(null); props.onComparisonChange(v === sessionId ? null : v); }} /></label>}
      <TimeSelect label={t('Круг B')} options={lapOptionList(optionsB, sameSession ? lapA : null)} value={lapB ? String(lapB.number) : null}
        onChange={(v) => setLapBNumber(Number(v))} disabled={loadingB} />
      <button type="button" onClick={swap}>{t('Поменять A и B')}</button>
      {props.archiveLookups && lapA.complete && (
        <span className="group-best">
          <select aria-label={t('Выборка')} value={scope} onChange={(e) => setScope(e.target.value as 'own' | 'all')}>
            <option value="own">{t('Мои заезды')}</option>
            <option value="all">{t('Весь архив')}</option>
          </select>
          <button type="button" disabled={groupBusy} onClick={groupBest}>{t('Лучший круг группы')}</button>
        </span>
      )}
    </div>
  );

  return (
    <section className="screen analysis" data-section-help-target={page}>
      {pickers}
      {groupMessage && <p className={groupMessage.error ? 'archive-error' : 'muted group-message'} role={groupMessage.error ? 'alert' : 'status'}>{t(groupMessage.text)}</p>}
      {props.comparisonError && <p className="archive-error" role="alert">{t(props.comparisonError)}</p>}
      {differentTracks && <p className="archive-error" role="alert">{t('Круги записаны на разных трассах.')}</p>}
      {trackUnknown && !differentTracks && <p className="muted">{t('Название трассы отсутствует в одной из записей. Совпадение трасс не подтверждено.')}</p>}
      {page === 'telemetry' ? (
        <ComparisonWorkspace
          a={{ trace: lapA.trace, lapNumber: lapA.number, runId: archived ? sessionId : null, archiveNumber: archived ? lapA.archiveNumber : null, complete: lapA.complete }}
          b={lapB ? { trace: lapB.trace, lapNumber: lapB.number, runId: archived ? (comparisonId ?? sessionId) : null, archiveNumber: archived ? lapB.archiveNumber : null, complete: lapB.complete } : null}
          sourceName={props.sessionName} intro={props.intro} clock={clock} onSeekTime={seekTime} lossAllowed={lossAllowed} sameCar={sameCar}
          turns={turns} selected={selected} onTurn={chooseTurn} onSection={() => { setPlaying(false); setLooped(null); }} transport={transport}
          outline={outlineLap?.trace ?? lapA.trace} follow={follow} />
      ) : (
        <TrajectoryView key={sessionId ?? ''} lapA={lapA} lapB={lapB} outline={outlineLap?.trace ?? lapA.trace} turns={turns} clock={clock} sync={sync} heads={heads!}
          playing={playing} follow={follow} selected={selected} onTurn={chooseTurn} onSeekTime={seekTime}
          onReset={() => { setPlaying(false); seekTime(0); }} sessionId={sessionId} comparisonId={lapB ? (comparisonId ?? sessionId) : null}
          lossAllowed={lossAllowed} sameCar={sameCar} names={{ a: 'A · ' + t('Круг') + ' ' + lapA.number, b: lapB ? 'B · ' + t('Круг') + ' ' + lapB.number : '' }}
          transport={transport} />
      )}
    </section>
  );
}

