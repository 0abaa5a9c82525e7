// The telemetry screen's synchronised view: lap A and lap B as stacked channel charts over
// distance or time, the coloured track map, the turn table, the values at the cursor with the
// friction circle, the losses by 5 % section, the coaching advice, and the exports of the visible
// channels (CSV, JSON, PNG) through the shell's save function.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react';
import { useText } from '../i18n';
import { UnitSystem, unit_label, type UnitSystemId } from '../prefs/units';
import { theme_current, theme_subscribe, theme_palettes, canvas_colour } from '../prefs/theme';
import { answer_read, service_fetch, api_path } from '../shell/connection';
import { answers } from '../shell/shapes';
import { support_bundle_save } from '../diagnostics/bundle';
import { diagnostics_report } from '../diagnostics/recorder';
import { compareWindow, pointAtProgress, progressAtTime, sectionLosses, type LapTrace, type Turn } from './lapModel';
import { formatLapTime, frictionCircle } from './lapRules';
import { full_telemetry_rows } from './pageRules';
import { ruler_layout, rulerLabelWidth, rulerRowHeight } from './playback';
import { useWidth } from './useWidth';
import { turn_rows } from './turnPanel';
import { ComparisonAdvice } from './Advice';
import { CursorPanel, FrictionCircle } from './CursorPanel';
import { WorkspaceMap } from './WorkspaceMap';
import { ZeroLine } from './MapParts';
import { SectionLosses, TurnTable } from './WorkspacePanels';
import {
  chartChannels, chart_path, channel_columns, channel_scale, channel_value, comparison_appearance, compared_position, compared_positions, cursor_values, has_pit_samples,
  defaultChannels, difference_strip, export_rows, fullWindow, has_breaks, introChannels, lap_b_style, telemetry_csv, theme_is_light, tyreSeries, value_y,
  window_shift, window_zoom_in, window_zoom_out, type ChartChannel, type StripSlice, type ChartWindow, type ComparisonAppearance, type LossSection,
} from './workspace';

export interface WorkspaceSide {
  trace: LapTrace;
  lapNumber: number;
  runId: string | null;
  archiveNumber: number | null;
  complete: boolean;
}

function useUnits(): UnitSystemId {
  const [system, setSystem] = useState(UnitSystem.read());
  useEffect(() => UnitSystem.subscribe(setSystem), []);
  return system;
}

function useAppearance(): ComparisonAppearance {
  const [value, setValue] = useState(comparison_appearance.read());
  useEffect(() => comparison_appearance.subscribe(setValue), []);
  return value;
}

// Full telemetry of one lap, cancelled when the lap changes; a failure leaves the lap model.
function useFullTelemetry(side: WorkspaceSide | null): { rows: Record<string, number | null>[] | null; failed: boolean } {
  const [state, setState] = useState<{ rows: Record<string, number | null>[] | null; failed: boolean }>({ rows: null, failed: false });
  const runId = side?.runId ?? null;
  const lap = side?.archiveNumber ?? null;
  useEffect(() => {
    setState({ rows: null, failed: false });
    if (!runId || lap === null) return;
    const abort = new AbortController();
    (async () => {
      try {
        const response = await service_fetch(api_path(['api', 'runs', runId, 'laps', lap, 'telemetry']), { signal: abort.signal });
        if (!response.ok) throw new Error('telemetry ' + response.status);
        const rows = full_telemetry_rows(answer_read(answers.lapTelemetry, await response.json(), 'GET /api/runs/:id/laps/:lap/telemetry'));
        if (!abort.signal.aborted) setState({ rows, failed: rows === null });
      } catch {
        if (!abort.signal.aborted) setState({ rows: null, failed: true });
      }
    })();
    return () => abort.abort();
  }, [runId, lap]);
  return state;
}

const unitText = (c: ChartChannel, units: UnitSystemId, t: (s: string) => string) =>
  c.unit === 'speed' ? unit_label(units, 'speed') : c.unit === 'temperature' ? unit_label(units, 'temperature') : c.unit ? t(c.unit) : '';

// Brightness of the difference strip's eight levels.
const stripOpacity = (level: number) => 0.42 + 0.08 * level;

export function ComparisonWorkspace({ a, b, sourceName, intro, clock, onSeekTime, lossAllowed, sameCar, turns = [], selected = null, onTurn, onSection, transport, outline, follow = false }: {
  a: WorkspaceSide; b: WorkspaceSide | null; sourceName: string; intro?: boolean; clock: number; onSeekTime: (seconds: number) => void;
  lossAllowed: boolean; sameCar: boolean; turns?: Turn[]; selected?: number | null; onTurn?: (index: number) => void; onSection?: () => void; transport?: ReactNode;
  // The lap whose path places the map (the page's reference outline), and whether the map follows A.
  outline?: LapTrace; follow?: boolean;
}) {
  const { t } = useText();
  const units = useUnits();
  const appearance = useAppearance();
  const [light, setLight] = useState(theme_is_light(theme_current()));
  useEffect(() => theme_subscribe((th) => setLight(theme_is_light(th))), []);
  const breaks = has_breaks(a.trace, b?.trace ?? null);
  const [axisChoice, setAxis] = useState<'distance' | 'time'>('distance');
  const axis = breaks ? 'time' : axisChoice;
  const [window, setWindow] = useState<ChartWindow>(fullWindow);
  const [visible, setVisible] = useState<string[]>(intro ? introChannels : defaultChannels);
  const [message, setMessage] = useState<string | null>(null);
  const fullA = useFullTelemetry(a);
  const fullB = useFullTelemetry(b);

  useEffect(() => setWindow(fullWindow), [axis, a.trace, b?.trace]);
  // The cursor as a share of the axis: of A's distance, or of A's lap time.
  const cursor = axis === 'time' ? Math.min(1, Math.max(0, clock / Math.max(1e-9, a.trace.duration))) : progressAtTime(a.trace, clock);
  const onSeek = (share: number) => onSeekTime(axis === 'time' ? share * a.trace.duration : pointAtProgress(a.trace, share).time);
  // A turn's position and window on the axis.
  const axisShare = (share: number) => (axis === 'time' ? pointAtProgress(a.trace, share).time / Math.max(1e-9, a.trace.duration) : share);
  const turnShares = useMemo(() => turns.map((t) => axisShare(t.progress)), [turns, axis, a.trace]);
  // The loss section highlighted on the map.
  const [highlight, setHighlight] = useState<{ start: number; end: number } | null>(null);
  useEffect(() => setHighlight(null), [a.trace, b?.trace]);
  const chooseTurn = (index: number) => {
    const turn = turns[index];
    if (!turn) return;
    setHighlight(null);
    onTurn?.(index);
    setWindow({ start: axisShare(turn.start), end: axisShare(turn.end) });
  };

  // Fullscreen of the workspace; a refusal is reported.
  const root = useRef<HTMLElement>(null);
  const [fullscreen, setFullscreen] = useState(false);
  useEffect(() => {
    const sync = () => setFullscreen(document.fullscreenElement === root.current && !!root.current);
    document.addEventListener('fullscreenchange', sync);
    return () => document.removeEventListener('fullscreenchange', sync);
  }, []);
  const toggleFullscreen = async () => {
    try {
      if (document.fullscreenElement) { await document.exitFullscreen(); return; }
      if (!root.current?.requestFullscreen) throw new Error('fullscreen unsupported');
      await root.current.requestFullscreen();
      setMessage(null);
    } catch (error) {
      diagnostics_report('WARNING', 'analysis.fullscreen', error);
      setMessage('Полноэкранный режим недоступен');
    }
  };
  const [rulerRef, rulerWidth] = useWidth<HTMLDivElement>(800);
  const ruler = ruler_layout(turnShares, window, rulerWidth);
  const rulerRows = ruler.reduce((m, l) => Math.max(m, l.row + 1), 0);

  const positions = useMemo(() => compared_positions(a.trace, b?.trace ?? null, window, axis), [a.trace, b?.trace, window, axis]);
  const xs = useMemo(() => positions.map((_, i) => (i / (positions.length - 1)) * 1000), [positions]);
  const segA = useMemo(() => positions.map((p) => p.a.segment), [positions]);
  const segB = useMemo(() => positions.map((p) => p.b?.segment ?? 0), [positions]);
  const charts = useMemo(() => chartChannels.filter((c) => visible.includes(c.id)).map((c) => {
    const ids = c.id === 'tyres' ? tyreSeries.map((s) => s.id) : [c.id];
    const seriesA = ids.map((id) => positions.map((p) => channel_value(id, p.a, p.b, units)));
    const seriesB = c.id === 'delta' || !b ? [] : ids.map((id) => positions.map((p) => channel_value(id, p.b, p.a, units)));
    const all = [...seriesA.flat(), ...seriesB.flat()].filter((v): v is number => v !== null);
    const scale = channel_scale(c.id, all);
    const strip = appearance.differences && b && c.id !== 'delta' ? difference_strip(seriesA, seriesB, segA, segB, scale) : [];
    return { c, ids, seriesA, seriesB, scale, empty: all.length === 0, strip };
  }), [positions, visible, units, !!b, appearance.differences, segA, segB]);
  // The lines' paths, built once per window and channel set: a cursor step moves only the cursor.
  const paths = useMemo(() => charts.map(({ c, seriesA, seriesB, scale }) => {
    const step = c.id === 'gear' || c.id === 'coasting';
    const line = (ys: (number | null)[]) => chart_path(xs, ys.map((v) => (v === null ? null : value_y(v, scale))), segA, step);
    return { a: seriesA.map(line), b: seriesB.map(line) };
  }), [charts, xs, segA]);

  const cursorInWindow = Math.min(window.end, Math.max(window.start, cursor));
  const cursorX = ((cursorInWindow - window.start) / Math.max(1e-9, window.end - window.start)) * 1000;
  const seekFromPointer = (e: PointerEvent<SVGSVGElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (e.clientX - r.left) / Math.max(1, r.width)));
    onSeek(window.start + f * (window.end - window.start));
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    const step = (window.end - window.start) / 200;
    onSeek(Math.min(window.end, Math.max(window.start, cursor + (e.key === 'ArrowRight' ? step : -step))));
  };

  const fileBase = 'telemetry-' + a.lapNumber;
  const exportRows = () => export_rows(positions, visible, units);
  const save = async (name: string, bytes: Uint8Array, type: string, failure: string) => {
    try {
      await support_bundle_save(name, bytes, type);
      setMessage(null);
    } catch (error) {
      diagnostics_report('ERROR', 'analysis.export', error);
      setMessage(failure);
    }
  };
  const exportCsv = () => save(fileBase + '-' + (b ? b.lapNumber : 'single') + '.csv',
    new TextEncoder().encode(telemetry_csv(exportRows(), channel_columns(visible))), 'text/csv;charset=utf-8', 'Не удалось сохранить файл');
  const exportJson = () => save(fileBase + '-' + (b ? b.lapNumber : 'single') + '.json', new TextEncoder().encode(JSON.stringify({
    session: sourceName, lapA: a.lapNumber, lapB: b?.lapNumber ?? null, axis, window,
    estimatedTiming: a.trace.estimatedTime || !!b?.trace.estimatedTime, rows: exportRows(),
  }, null, 2)), 'application/json', 'Не удалось сохранить файл');
  const exportPng = async () => {
    let bytes: Uint8Array;
    try {
      bytes = await drawPng(charts, xs, segA, { title: sourceName + ' · A ' + a.lapNumber + ' / B ' + (b ? b.lapNumber : '—'), window, axis, estimated: a.trace.estimatedTime, appearance, light, t, units });
    } catch (error) {
      diagnostics_report('ERROR', 'analysis.export', error);
      setMessage('Не удалось создать изображение');
      return;
    }
    await save(fileBase + '.png', bytes, 'image/png', 'Не удалось сохранить изображение');
  };

  // Points at the cursor, paired as the charts pair them.
  const { a: pointA, b: pointB } = compared_position(a.trace, b?.trace ?? null, cursor, axis);
  const va = cursor_values(a.trace, pointA, fullA.rows);
  const vb = b && pointB ? cursor_values(b.trace, pointB, fullB.rows) : null;
  const frictionA = useMemo(() => frictionCircle(fullA.rows ?? a.trace.samples), [fullA.rows, a.trace]);
  const frictionB = useMemo(() => (b ? frictionCircle(fullB.rows ?? b.trace.samples) : null), [fullB.rows, b?.trace]);

  const rows = useMemo(() => turn_rows(turns, a.trace, b?.trace ?? null), [turns, a.trace, b?.trace]);
  const losses = useMemo(() => (lossAllowed && b ? sectionLosses(a.trace, b.trace) : null), [lossAllowed, a.trace, b?.trace]);
  const chooseSection = (l: LossSection) => {
    onSection?.();
    setWindow({ start: axisShare(l.start), end: axisShare(l.end) });
    onSeek(axisShare((l.start + l.end) / 2));
    setHighlight({ start: l.start, end: l.end });
  };
  const turnRow = selected !== null ? rows[selected] ?? null : null;
  const comparison = useMemo(() => (b ? (turnRow ? turnRow.comparison : compareWindow(a.trace, b.trace, 0, 1)) : null), [a.trace, b?.trace, turnRow]);
  const pit = has_pit_samples(a.trace) || has_pit_samples(b?.trace ?? null);

  return (
    <section className={'workspace' + (fullscreen ? ' fullscreen' : '')} aria-label={t('Телеметрия')} ref={root}>
      <div className="workspace-tools">
        <div role="group" aria-label={t('Ось')}>
          <button type="button" aria-pressed={axis === 'distance'} disabled={breaks} onClick={() => setAxis('distance')}>{t('Дистанция')}</button>
          <button type="button" aria-pressed={axis === 'time'} onClick={() => setAxis('time')}>{t('Время A')}</button>
        </div>
        <button type="button" onClick={() => setWindow((w) => window_zoom_in(w, cursor))}>{t('Приблизить графики')}</button>
        <button type="button" onClick={() => setWindow((w) => window_zoom_out(w, cursor))}>{t('Отдалить графики')}</button>
        <button type="button" onClick={() => setWindow(fullWindow)}>{t('Весь диапазон')}</button>
        <button type="button" aria-label={t('Назад')} onClick={() => setWindow((w) => window_shift(w, -1))}>‹</button>
        <button type="button" aria-label={t('Вперёд')} onClick={() => setWindow((w) => window_shift(w, 1))}>›</button>
        <button type="button" onClick={() => setVisible(intro ? introChannels : defaultChannels)}>{t('Восстановить каналы')}</button>
        <button type="button" onClick={exportCsv}>CSV</button>
        <button type="button" onClick={exportJson}>JSON</button>
        <button type="button" onClick={exportPng}>PNG</button>
        <button type="button" aria-pressed={fullscreen} onClick={toggleFullscreen}>{t('Во весь экран')}</button>
        <span className="muted window-bounds" data-testid="chart-window">{(window.start * 100).toFixed(1)}–{(window.end * 100).toFixed(1)} %</span>
      </div>
      {message && <p className="archive-error" role="alert">{t(message)}</p>}
      <p className="muted source-line">
        A: {fullA.rows ? '~60 Hz' : t('Траектория')}{fullA.failed && a.runId ? ' · ' + t('Ошибка загрузки') : ''}
        {b && <> · B: {fullB.rows ? '~60 Hz' : t('Траектория')}{fullB.failed && b.runId ? ' · ' + t('Ошибка загрузки') : ''}</>}
      </p>
      {breaks && <p className="muted">{t('Разрыв траектории: переход исключён из разбора. Сравнение метрик — по времени.')}</p>}
      {pit && <p className="muted" data-testid="pit-note">{t('Круг с пит-стопом: обслуживание исключено из разбора поворотов.')}</p>}
      <div className="workspace-overview">
        <WorkspaceMap a={a.trace} b={b?.trace ?? null} outline={outline ?? a.trace} headA={pointA} headB={pointB} follow={follow}
          turn={selected !== null ? turns[selected] ?? null : null} highlight={highlight} onSeekTime={onSeekTime} />
        <FrictionCircle a={frictionA} b={frictionB} va={va} vb={vb} />
      </div>
      {transport}
      <div className="turn-ruler" ref={rulerRef} data-testid="turn-ruler" style={{ height: Math.max(1, rulerRows) * rulerRowHeight }}>
        {ruler.map((l) => (
          <button type="button" key={turns[l.index].label} className="ruler-label" aria-pressed={selected === l.index}
            style={{ left: l.left, top: l.row * rulerRowHeight, width: rulerLabelWidth }} onClick={() => chooseTurn(l.index)}>{turns[l.index].label}</button>
        ))}
      </div>
      <div className="charts" tabIndex={0} onKeyDown={onKey} aria-label={t('Графики')}>
        {charts.map(({ c, seriesA, seriesB, empty, strip, scale }, n) => {
          const style = lap_b_style(appearance.preset, light, c);
          return (
            <figure key={c.id} className="chart" data-channel={c.id}>
              <figcaption>{t(c.label)} <span className="muted">{unitText(c, units, t)}</span>
                <button type="button" className="chart-hide" aria-label={t('Скрыть')} onClick={() => setVisible((v) => v.filter((x) => x !== c.id))}>×</button>
              </figcaption>
              {c.id === 'delta' && !b ? (
                <p className="muted chart-note">{t('Выберите второй круг (B) для отображения дельты времени.')}</p>
              ) : empty ? (
                <p className="muted chart-note">{t('Нет канала в записи')}</p>
              ) : (
                <svg viewBox="0 0 1000 100" preserveAspectRatio="none" className="chart-svg" onPointerDown={seekFromPointer}
                  onPointerMove={seekFromPointer}>
                  <ZeroLine low={scale.low} high={scale.high} y={(v) => value_y(v, scale)} />
                  {seriesB.map((_, i) => (
                    <g key={'b' + i}>
                      {style.underlay && <path d={paths[n].b[i]} fill="none" stroke="var(--bg)" strokeWidth={style.widthB + 2} />}
                      <path className="line-b" d={paths[n].b[i]} fill="none"
                        stroke={c.id === 'tyres' ? tyreSeries[i].colour : style.colour} strokeWidth={style.widthB} strokeDasharray={style.dash} vectorEffect="non-scaling-stroke" />
                    </g>
                  ))}
                  {seriesA.map((_, i) => (
                    <path key={'a' + i} className="line-a" d={paths[n].a[i]} fill="none"
                      stroke={c.id === 'tyres' ? tyreSeries[i].colour : c.colour} strokeWidth={style.widthA} vectorEffect="non-scaling-stroke" />
                  ))}
                  {strip.length > 0 && (
                    <g className="difference-strip">
                      {strip.map((sl) => (
                        <rect key={sl.from} x={xs[sl.from]} y={94} width={Math.max(0.5, xs[sl.from + 1] - xs[sl.from])} height={6}
                          fill={style.colour} opacity={stripOpacity(sl.level)} data-level={sl.level} />
                      ))}
                    </g>
                  )}
                  <line x1={cursorX} x2={cursorX} y1={0} y2={100} stroke="var(--text)" strokeWidth={1} vectorEffect="non-scaling-stroke" />
                </svg>
              )}
            </figure>
          );
        })}
      </div>
      <CursorPanel va={va} vb={vb} hasB={!!b} units={units} />
      <TurnTable rows={rows} selected={selected} onChoose={chooseTurn} units={units} />
      <SectionLosses a={a.trace} b={b?.trace ?? null} lapA={a.lapNumber} lapB={b?.lapNumber ?? null} lossAllowed={lossAllowed} losses={losses}
        sameCar={sameCar} units={units} onSelect={chooseSection} />
      <section className="review" data-testid="workspace-review">
        <h3>{t('РАЗБОР')} · {turnRow ? turnRow.turn.label : t('Весь круг')}</h3>
        <ComparisonAdvice comparison={lossAllowed ? comparison : null} wholeLap={!turnRow} sameCar={sameCar}
          names={{ a: 'A · ' + t('Круг') + ' ' + a.lapNumber, b: b ? 'B · ' + t('Круг') + ' ' + b.lapNumber : '' }} />
      </section>
      <p className="muted">A {formatLapTime(a.trace.duration)}{b ? ' · B ' + formatLapTime(b.trace.duration) : ''}</p>
    </section>
  );
}

type Chart = { c: ChartChannel; seriesA: (number | null)[][]; seriesB: (number | null)[][]; scale: { low: number; high: number }; empty: boolean; strip: StripSlice[] };

// The visible charts on a 1,500 px wide canvas: a 75 px header and 120 px per chart.
async function drawPng(charts: Chart[], xs: number[], segments: number[], o: {
  title: string; window: ChartWindow; axis: string; estimated: boolean; appearance: ComparisonAppearance; light: boolean; t: (s: string) => string; units: UnitSystemId;
}): Promise<Uint8Array> {
  const width = 1500;
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = 75 + 120 * charts.length;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('no canvas');
  const palette = theme_palettes[theme_current()];
  const bg = palette?.bg ?? '#090a0d';
  const fg = palette?.text ?? '#dce4e5';
  ctx.fillStyle = bg;
  ctx.fillRect(0, 0, width, canvas.height);
  ctx.fillStyle = fg;
  ctx.font = '18px sans-serif';
  ctx.fillText(o.title, 16, 30);
  ctx.font = '12px sans-serif';
  ctx.fillText((o.window.start * 100).toFixed(1) + '–' + (o.window.end * 100).toFixed(1) + ' %' + (o.estimated ? ' ' + o.t('· Время ≈') : ''), 16, 54);
  charts.forEach((chart, n) => {
    const top = 75 + 120 * n;
    ctx.fillStyle = fg;
    ctx.fillText(o.t(chart.c.label) + ' ' + unitText(chart.c, o.units, o.t), 16, top + 14);
    ctx.strokeStyle = canvas_colour('var(--theme-line, #30383b)');
    for (const f of [0.25, 0.5, 0.75]) {
      ctx.beginPath();
      ctx.moveTo(0, top + 20 + f * 96);
      ctx.lineTo(width, top + 20 + f * 96);
      ctx.stroke();
    }
    const draw = (ys: (number | null)[], colour: string, dash: number[]) => {
      ctx.strokeStyle = canvas_colour(colour);
      ctx.setLineDash(dash);
      ctx.beginPath();
      let open = false;
      ys.forEach((v, i) => {
        if (v === null || (open && segments[i] !== segments[i - 1])) { open = false; if (v === null) return; }
        const x = (xs[i] / 1000) * width;
        const y = top + 20 + (value_y(v, chart.scale) / 100) * 96;
        if (!open) ctx.moveTo(x, y); else ctx.lineTo(x, y);
        open = true;
      });
      ctx.stroke();
      ctx.setLineDash([]);
    };
    const style = lap_b_style(o.appearance.preset, o.light, chart.c);
    chart.seriesB.forEach((ys, i) => draw(ys, chart.c.id === 'tyres' ? tyreSeries[i].colour : style.colour, style.dash.split(' ').map(Number)));
    chart.seriesA.forEach((ys, i) => draw(ys, chart.c.id === 'tyres' ? tyreSeries[i].colour : chart.c.colour, []));
    ctx.fillStyle = canvas_colour(style.colour);
    for (const slice of chart.strip) {
      ctx.globalAlpha = stripOpacity(slice.level);
      const x0 = (xs[slice.from] / 1000) * width;
      const x1 = (xs[slice.from + 1] / 1000) * width;
      ctx.fillRect(x0, top + 112, Math.max(1, x1 - x0), 6);
    }
    ctx.globalAlpha = 1;
  });
  const blob: Blob | null = await new Promise((ok) => canvas.toBlob(ok, 'image/png'));
  if (!blob) throw new Error('no image');
  return new Uint8Array(await blob.arrayBuffer());
}
