// One page for two screens: "Траектории" (the recorded paths of laps A and B on a zoomable map,
// turn markers and the turn report) and "Телеметрия" (the comparison workspace). The frame hands
// over the sessions and their laps; the page chooses the laps, finds and measures the turns,
// looks up the best lap of the car group and exports the turn metrics.
import { useEffect, useMemo, useState } from 'react';
import { useText } from '../i18n';
import { service_json, api_path } from '../shell/connection';
import { support_bundle_save } from '../diagnostics/bundle';
import { diagnostics_report } from '../diagnostics/recorder';
import { compareWindow, detectTurns, pointAtProgress, trackOutline, turnMetrics, type Turn } from './lapModel';
import { favouritesFirst, formatLapTime, speedColourScale, pedalState, type Run } from './lapRules';
import {
  analysis_csv, analysis_file_name, analysis_json, choose_lap_a, choose_lap_b, fastest_complete_lap, lap_options,
  tracks_differ, type AnalysisExport, type LapOption,
} from './pageRules';
import { TimeSelect, type TimeOption } from './TimeSelect';
import { ComparisonWorkspace } from './ComparisonWorkspace';
import { map_rotate, rotation_step, type MapCamera, initialCamera } from './mapView';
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
}

type Layer = 'plain' | 'speed' | 'pedals';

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
  const [cursor, setCursor] = useState(0);
  useEffect(() => { setLapANumber(props.initialLapA); setCursor(0); }, [sessionId, props.initialLapA]);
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
      const answer = await service_json<any>(api_path(['api', 'runs', sessionId, 'category-best'], { lap_number: lapA.archiveNumber, scope }), { timeoutMs: 30_000 });
      if (answer?.status === 'already_best') setGroupMessage({ text: 'Этот круг уже лучший в выбранной выборке.', error: false });
      else if (answer?.status === 'no_match') setGroupMessage({ text: 'Нет подходящего круга на этой трассе в этой группе.', error: false });
      else if (answer?.status === 'selected' && answer.run?.session_id) {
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

  const swap = () => {
    if (sameSession) { setLapANumber(lapB?.number ?? null); setLapBNumber(lapA.number); }
    props.onSwap(lapA.number, lapB?.number ?? null);
  };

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
          a={{ trace: lapA.trace, lapNumber: lapA.number, runId: props.intro ? null : sessionId, archiveNumber: props.intro ? null : lapA.archiveNumber, complete: lapA.complete }}
          b={lapB ? { trace: lapB.trace, lapNumber: lapB.number, runId: props.intro ? null : (comparisonId ?? sessionId), archiveNumber: props.intro ? null : lapB.archiveNumber, complete: lapB.complete } : null}
          sourceName={props.sessionName} intro={props.intro} cursor={cursor} onSeek={setCursor} lossAllowed={lossAllowed} sameCar={sameCar} />
      ) : (
        <TrajectoryView lapA={lapA} lapB={lapB} optionsA={optionsA} cursor={cursor} onSeek={setCursor} sessionId={sessionId}
          comparisonId={lapB ? (comparisonId ?? sessionId) : null} />
      )}
    </section>
  );
}

const layers: { id: Layer; label: string }[] = [
  { id: 'plain', label: 'Траектории' },
  { id: 'speed', label: 'Скорость' },
  { id: 'pedals', label: 'Тормоз / газ' },
];

const pedalColours = { brake: 'var(--theme-negative, #ff596a)', coast: 'var(--theme-yellow, #e9ce71)', throttle: 'var(--theme-positive, #39dbc0)', missing: 'var(--theme-muted, #8c9ea4)' };

function TrajectoryView({ lapA, lapB, optionsA, cursor, onSeek, sessionId, comparisonId }: {
  lapA: LapOption; lapB: LapOption | null; optionsA: LapOption[]; cursor: number; onSeek: (s: number) => void; sessionId: string | null; comparisonId: string | null;
}) {
  const { t } = useText();
  const [rotation, setRotation] = useState(0);
  const [camera, setCamera] = useState<MapCamera>(initialCamera);
  const [layer, setLayer] = useState<Layer>('plain');
  const [mode, setMode] = useState<'map' | 'report'>('map');
  const [selected, setSelected] = useState<number | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  // The reference outline: the first closed reference lap, else the first closed lap, else the newest.
  const outlineLap = optionsA.find((o) => o.reference && o.trace.closed) ?? optionsA.find((o) => o.trace.closed) ?? optionsA[0];
  const turns: Turn[] = useMemo(() => detectTurns(lapA.trace, trackOutline(outlineLap.trace.samples)), [lapA.trace, outlineLap]);
  const rows = useMemo(() => turns.map((turn) => {
    const cmp = lapB ? compareWindow(lapA.trace, lapB.trace, turn.start, turn.end) : null;
    const own = cmp?.current ?? turnMetrics(lapA.trace, turn.start, turn.end);
    return { turn, a: own, b: cmp?.baseline ?? null, delta: cmp ? cmp.delta : null };
  }), [turns, lapA.trace, lapB]);

  // A and B drawn in the same fitted, rotated view.
  const project = useMemo(() => map_rotate([...lapA.trace.samples, ...(lapB?.trace.samples ?? [])], rotation), [lapA.trace, lapB, rotation]);
  const scaleA = useMemo(() => speedColourScale([...lapA.trace.samples.map((p) => p.speed), ...(lapB?.trace.samples.map((p) => p.speed) ?? [])]), [lapA.trace, lapB]);
  const segments = (samples: any[], dashed: boolean) => samples.slice(1).map((p, i) => {
    const a = project(samples[i]);
    const b = project(p);
    if (p.trace_break === true) return null;
    const colour = layer === 'speed' ? scaleA.colour(p.speed) : layer === 'pedals' ? pedalColours[pedalState(p)] : dashed ? 'var(--comparison-reference, #d9e5ec)' : 'var(--accent)';
    return <line key={i} x1={a.x} y1={a.y} x2={b.x} y2={b.y} stroke={colour} strokeWidth={0.7 / camera.zoom} strokeDasharray={dashed ? `${2 / camera.zoom} ${1.2 / camera.zoom}` : undefined} />;
  });
  const head = project(pointAtProgress(lapA.trace, cursor));
  const viewW = 160 / camera.zoom, viewH = 100 / camera.zoom;
  const viewBox = `${camera.x - viewW / 2} ${camera.y - viewH / 2} ${viewW} ${viewH}`;

  const exportMetrics = async (kind: 'csv' | 'json') => {
    const turn = selected !== null ? rows[selected] : null;
    const a = turn?.a ?? turnMetrics(lapA.trace, 0, 1);
    const cmp = lapB ? compareWindow(lapA.trace, lapB.trace, turn?.turn.start ?? 0, turn?.turn.end ?? 1) : null;
    const b = turn ? turn.b : cmp?.baseline ?? null;
    const metric = (name: string, unit: string, key: string) => ({ name: t(name), unit, a: (a as any)?.[key] ?? null, b: (b as any)?.[key] ?? null });
    const doc: AnalysisExport = {
      session: sessionId ?? 'session', ...(lapB && comparisonId ? { comparisonSession: comparisonId } : {}),
      lapA: lapA.number, lapB: lapB?.number ?? null, scope: turn ? turn.turn.label : 'lap',
      estimatedTiming: lapA.trace.estimatedTime || !!lapB?.trace.estimatedTime,
      metrics: [
        metric('Торможение до апекса', 'm', 'brakeDistance'), metric('Скорость входа', 'km/h', 'entrySpeed'),
        metric('Мин. скорость', 'km/h', 'minSpeed'), metric('Скорость выхода', 'km/h', 'exitSpeed'),
        metric('Время участка', 's', 'time'), metric('Мин. передача', '', 'minGear'), metric('Накат', 's', 'coastTime'),
      ],
    };
    const text = kind === 'csv' ? analysis_csv(doc) : analysis_json(doc);
    try {
      await support_bundle_save(analysis_file_name(sessionId, lapA.number, kind), new TextEncoder().encode(text), kind === 'csv' ? 'text/csv;charset=utf-8' : 'application/json');
      setMessage(null);
    } catch (error) {
      diagnostics_report('ERROR', 'analysis.export', error);
      setMessage('Не удалось сохранить файл');
    }
  };

  const zoom = (factor: number) => setCamera((c) => ({ ...c, zoom: Math.min(40, Math.max(1, c.zoom * factor)) }));
  return (
    <div className="trajectories">
      <div className="workspace-tools">
        <div role="group" aria-label={t('Вид')}>
          <button type="button" aria-pressed={mode === 'map'} onClick={() => setMode('map')}>{t('Карта')}</button>
          <button type="button" aria-pressed={mode === 'report'} onClick={() => setMode('report')}>{t('Отчёт')}</button>
        </div>
        <select aria-label={t('Слой')} value={layer} onChange={(e) => setLayer(e.target.value as Layer)}>
          {layers.map((l) => <option key={l.id} value={l.id}>{t(l.label)}</option>)}
        </select>
        <button type="button" onClick={() => zoom(1.4)}>{t('Приблизить')}</button>
        <button type="button" onClick={() => zoom(1 / 1.4)}>{t('Отдалить')}</button>
        <button type="button" onClick={() => setCamera(initialCamera)}>{t('Вся трасса')}</button>
        <button type="button" onClick={() => { setRotation((r) => rotation_step(r)); setCamera(initialCamera); }}>{t('Повернуть карту')}</button>
        <button type="button" onClick={() => { setRotation(0); setCamera(initialCamera); onSeek(0); }}>{t('Сбросить вид')}</button>
        <button type="button" onClick={() => exportMetrics('csv')}>CSV</button>
        <button type="button" onClick={() => exportMetrics('json')}>JSON</button>
      </div>
      {message && <p className="archive-error" role="alert">{t(message)}</p>}
      {mode === 'map' ? (
        <svg className="trajectory-map" viewBox={viewBox} data-rotation={rotation} data-zoom={camera.zoom} role="img" aria-label={t('Траектории')}
          onWheel={(e) => zoom(e.deltaY < 0 ? 1.15 : 1 / 1.15)}>
          {lapB && <g className="lap-b">{segments(lapB.trace.samples, true)}</g>}
          <g className="lap-a">{segments(lapA.trace.samples, false)}</g>
          {rows.map(({ turn }, i) => {
            const p = project(turn.world);
            return (
              <g key={turn.label} className="turn-marker" onClick={() => { setSelected(i); onSeek(turn.progress); }}>
                <circle cx={p.x} cy={p.y} r={2.2 / camera.zoom} fill="var(--panel)" stroke="var(--accent)" strokeWidth={0.4 / camera.zoom} />
                <text x={p.x} y={p.y + 0.9 / camera.zoom} fontSize={2.2 / camera.zoom} textAnchor="middle" fill="var(--text)">{turn.label}</text>
              </g>
            );
          })}
          <circle cx={head.x} cy={head.y} r={1.4 / camera.zoom} fill="var(--theme-accent, #35E3B4)" />
        </svg>
      ) : (
        <table className="turn-report">
          <thead><tr><th>{t('Поворот')}</th><th>A</th><th>B</th><th>Δ</th><th>{t('Мин. скорость')} A</th><th>{t('Мин. скорость')} B</th></tr></thead>
          <tbody>
            {rows.length === 0 && <tr><td colSpan={6}>{t('Повороты не определены')}</td></tr>}
            {rows.map((r, i) => (
              <tr key={r.turn.label} onClick={() => { setSelected(i); setMode('map'); onSeek(r.turn.progress); }}>
                <td>{r.turn.label}</td>
                <td>{r.a ? r.a.time.toFixed(2) : '--'}</td>
                <td>{r.b ? r.b.time.toFixed(2) : '--'}</td>
                <td className={r.delta !== null && r.delta < 0 ? 'gain' : ''}>{r.delta === null ? '--' : (r.delta >= 0 ? '+' : '') + r.delta.toFixed(2)}</td>
                <td>{r.a ? r.a.minSpeed.toFixed(0) : '--'}</td>
                <td>{r.b ? r.b.minSpeed.toFixed(0) : '--'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className="turn-panel">
        <button type="button" onClick={() => setSelected(null)} aria-pressed={selected === null}>{t('Весь круг')}</button>
        {rows.map((r, i) => <button type="button" key={r.turn.label} aria-pressed={selected === i} onClick={() => { setSelected(i); onSeek(r.turn.progress); }}>{r.turn.label}</button>)}
      </div>
      <p className="muted">A {formatLapTime(lapA.trace.duration)}{lapB ? ' · B ' + formatLapTime(lapB.trace.duration) : ''}</p>
    </div>
  );
}
