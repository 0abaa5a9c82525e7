// The "Траектории" screen: the recorded paths of laps A and B on a zoomable, rotatable map with
// layers, event and turn markers and playheads; the two-lane overview; the turn report; the turn
// panel with the metrics of the focus window, the window chart and the review; and the export of
// the focus window's metrics.
import { useMemo, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode, type WheelEvent } from 'react';
import { useText } from '../i18n';
import { UnitSystem, fixed_text, unit_convert, unit_label, type Quantity } from '../prefs/units';
import { support_bundle_save } from '../diagnostics/bundle';
import { diagnostics_report } from '../diagnostics/recorder';
import { compareWindow, pointAtProgress, sectionColour, sectionLosses, turnMetrics, type LapTrace, type Turn } from './lapModel';
import { formatLapTime, laneOffset, pedalState, speedColourScale, zoomAt } from './lapRules';
import { analysis_csv, analysis_file_name, analysis_json, type AnalysisExport, type LapOption } from './pageRules';
import {
  map_rotate, mapColourA as colourA, mapColourB as colourB, mapMuted as muted, nearest_index, pedalColours, road_ribbon, rotation_step,
  initialCamera, type MapCamera, type View,
} from './mapView';
import { LapLines, PedalLegend, SpeedLegend, ZeroLine } from './MapParts';
import { chart_path, signed_text } from './workspace';
import type { Playheads, SyncMode } from './playback';
import {
  lateral_colour, layer_unavailable, layers, metric_rows, sample_colour, slip_colour, turn_events, turn_rows, window_chart,
  window_offsets, window_samples, type Layer, type MetricRow, type MetricUnit, type WindowQuantity,
} from './turnPanel';
import { ComparisonAdvice } from './Advice';

const quantityOf: Partial<Record<MetricUnit, Quantity>> = { distance: 'distance', speed: 'speed' };

// A turn metric's figure in the driver's units, "--" without a value.
export function metric_text(row: MetricRow, value: number | null, units: ReturnType<typeof UnitSystem.read>): string {
  if (value === null) return '--';
  const q = quantityOf[row.unit];
  if (q) return fixed_text(unit_convert(units, q, value), 1);
  return fixed_text(value, row.unit === 's' || row.unit === 'g' ? 2 : 0);
}

function unitText(unit: MetricUnit, units: ReturnType<typeof UnitSystem.read>, t: (s: string) => string): string {
  const q = quantityOf[unit];
  if (q) return unit_label(units, q);
  return unit === 's' ? t('с') : unit;
}

export function TrajectoryView(p: {
  lapA: LapOption; lapB: LapOption | null; outline: LapTrace; turns: Turn[]; clock: number; sync: SyncMode; heads: Playheads;
  playing: boolean; follow: boolean; selected: number | null; onTurn(index: number | null): void; onSeekTime(seconds: number): void;
  onReset(): void; sessionId: string | null; comparisonId: string | null; lossAllowed: boolean; sameCar: boolean;
  names: { a: string; b: string }; transport: ReactNode;
}) {
  const { t } = useText();
  const units = UnitSystem.read();
  const a = p.lapA.trace;
  const b = p.lapB?.trace ?? null;
  const [rotation, setRotation] = useState(0);
  const [camera, setCamera] = useState<MapCamera>(initialCamera);
  const [layerChoice, setLayer] = useState<Layer>('plain');
  const [mode, setMode] = useState<'map' | 'overview' | 'report'>('map');
  const [quantity, setQuantity] = useState<WindowQuantity>('speed');
  const [showEvents, setShowEvents] = useState(true);
  const [showTurns, setShowTurns] = useState(true);
  const [allTurns, setAllTurns] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [hover, setHover] = useState<number | null>(null);
  const drag = useRef<{ x: number; y: number; camera: MapCamera; moved: boolean } | null>(null);

  const breaks = a.breaks.length > 0 || (b?.breaks.length ?? 0) > 0;
  const lossPair = p.lossAllowed && !!b && !breaks;
  const layerReason = (l: Layer) => layer_unavailable(l, a, lossPair);
  // A layer that became unavailable falls back to plain.
  const layer: Layer = layerReason(layerChoice) ? 'plain' : layerChoice;

  const rows = useMemo(() => turn_rows(p.turns, a, b), [p.turns, a, b]);
  const sections = useMemo(() => (lossPair && b ? sectionLosses(a, b)?.sections ?? null : null), [lossPair, a, b]);
  const project = useMemo(() => map_rotate([...p.outline.samples], rotation), [p.outline, rotation]);
  const speedScale = useMemo(() => speedColourScale([...a.samples.map((s) => s.speed), ...(b?.samples.map((s) => s.speed) ?? [])]), [a, b]);

  // Focus window: the selected turn's window or the whole lap.
  const turn = p.selected !== null ? rows[p.selected] ?? null : null;
  const focus = turn ? { start: turn.turn.start, end: turn.turn.end } : { start: 0, end: 1 };
  const comparison = useMemo(() => (b ? (turn ? turn.comparison : compareWindow(a, b, 0, 1)) : null), [a, b, turn]);
  const metricsA = turn ? turn.a : comparison?.current ?? turnMetrics(a, 0, 1);
  const metricsB = comparison?.baseline ?? null;
  const mapped = comparison ? { start: comparison.referenceStart, end: comparison.referenceEnd } : null;
  const offsets = useMemo(() => window_offsets(a, b, focus, metricsA, metricsB, mapped), [a, b, focus.start, focus.end, metricsA, metricsB]);
  const estimated = a.estimatedTime || !!b?.estimatedTime;
  const metricList = metric_rows(metricsA, metricsB, offsets, estimated);

  // Colour of the segment ending at sample i of a lap.
  const segmentColour = (trace: LapTrace, i: number, isB: boolean): string => {
    const s = trace.samples[i];
    switch (layer) {
      case 'speed': case 'pedals': case 'gear': return sample_colour(layer, s, speedScale.colour);
      case 'coast': return pedalState(s) === 'coast' ? pedalColours.coast : muted;
      case 'lateral': return lateral_colour(s.lateral_g) ?? muted;
      case 'slip': return slip_colour(s.slip) ?? muted;
      case 'delta': {
        if (!sections) return muted;
        const share = trace.distance[i] / trace.length;
        const section = isB ? sections.find((x) => share >= x.referenceStart && share <= x.referenceEnd) : sections[Math.min(19, Math.floor(share * 20))];
        return section ? sectionColour(isB ? -section.delta : section.delta) : muted;
      }
      default: return isB ? colourB : colourA;
    }
  };
  // Marker and line sizes are divided by the current zoom so they keep their screen size.
  const scale = p.follow ? Math.max(2.5, camera.zoom) : camera.zoom;
  const lapLines = (trace: LapTrace, isB: boolean, points: View[]) => (
    <LapLines trace={trace} points={points} colour={(i) => segmentColour(trace, i, isB)} width={isB ? 0.6 : 0.8} scale={scale}
      dash={isB && layer === 'plain' ? [2, 1.2] : undefined} />
  );
  const viewA = useMemo(() => a.samples.map(project), [a, project]);
  const viewB = useMemo(() => (b ? b.samples.map(project) : []), [b, project]);
  const outlineView = useMemo(() => p.outline.samples.map(project), [p.outline, project]);

  // The road ribbon: a smooth curve through the outline, in pieces at breaks.
  const ribbon = useMemo(() => road_ribbon(p.outline.samples, outlineView, p.outline.closed), [p.outline, outlineView]);

  // The overview's two lanes, ±2 units from the outline (plain when a lap has breaks).
  const lanes = useMemo(() => {
    if (mode !== 'overview') return null;
    const step = Math.max(1, Math.ceil(outlineView.length / 400));
    const guide = outlineView.filter((_, i) => i % step === 0).map((v) => ({ x: v.x, z: v.y }));
    const offset = (pts: View[], trace: LapTrace, amount: number): View[] => {
      if (trace.breaks.length || guide.length < 2) return pts;
      try {
        return laneOffset(pts.map((v) => ({ x: v.x, z: v.y })), guide, amount).map((v) => ({ x: v.x, y: v.z }));
      } catch {
        return pts;
      }
    };
    return { a: offset(viewA, a, 2), b: b ? offset(viewB, b, -2) : [] };
  }, [mode, outlineView, viewA, viewB, a, b]);

  // The laps' lines change with the layer, the view and the zoom, not with the playhead.
  const lines = useMemo(() => {
    const [pa, pb] = mode === 'overview' && lanes ? [lanes.a, lanes.b] : [viewA, viewB];
    return (
      <>
        {b && <g className="lap-b">{lapLines(b, true, pb)}</g>}
        <g className="lap-a">{lapLines(a, false, pa)}</g>
      </>
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [mode, lanes, viewA, viewB, a, b, layer, scale, sections, speedScale]);

  const headA = project(p.heads.a);
  const headB = p.heads.b ? project(p.heads.b) : null;
  // Following keeps A's playhead centred with zoom at least 2.5.
  const cam = p.follow ? { x: headA.x, y: headA.y, zoom: scale } : camera;
  const viewW = 160 / cam.zoom, viewH = 100 / cam.zoom;
  const viewBox = `${cam.x - viewW / 2} ${cam.y - viewH / 2} ${viewW} ${viewH}`;

  const toView = (e: { clientX: number; clientY: number; currentTarget: Element }): View => {
    const r = e.currentTarget.getBoundingClientRect();
    return { x: cam.x - viewW / 2 + ((e.clientX - r.left) / Math.max(1, r.width)) * viewW, y: cam.y - viewH / 2 + ((e.clientY - r.top) / Math.max(1, r.height)) * viewH };
  };
  const seekNear = (v: View) => {
    if (mode === 'overview' && lanes) {
      const na = nearest_index(lanes.a, v), nb = b ? nearest_index(lanes.b, v) : { index: -1, d: Infinity };
      if (nb.d < na.d && b) { p.onSeekTime(b.time[nb.index]); return; }
      if (na.index >= 0) p.onSeekTime(a.time[na.index]);
      return;
    }
    const n = nearest_index(viewA, v);
    if (n.index >= 0) p.onSeekTime(a.time[n.index]);
  };
  const onWheel = (e: WheelEvent<SVGSVGElement>) => {
    const anchor = toView(e);
    setCamera(zoomAt(cam, e.deltaY < 0 ? 1.15 : 1 / 1.15, anchor));
  };
  const onDown = (e: PointerEvent<SVGSVGElement>) => {
    drag.current = { x: e.clientX, y: e.clientY, camera: cam, moved: false };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: PointerEvent<SVGSVGElement>) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x, dy = e.clientY - d.y;
    if (!d.moved && Math.hypot(dx, dy) <= 4) return;
    d.moved = true;
    const r = e.currentTarget.getBoundingClientRect();
    const k = 160 / d.camera.zoom / Math.max(1, r.width);
    setCamera({ ...d.camera, x: d.camera.x - dx * k, y: d.camera.y - dy * k });
  };
  const onUp = (e: PointerEvent<SVGSVGElement>) => {
    const d = drag.current;
    drag.current = null;
    if (d && !d.moved) seekNear(toView(e));
  };
  const zoomBy = (factor: number) => setCamera({ ...cam, zoom: Math.min(40, Math.max(1, cam.zoom * factor)) });
  const selectTurn = (index: number | null, centre = false) => {
    p.onTurn(index);
    if (centre && index !== null && rows[index]) {
      const v = project(rows[index].turn.world);
      setCamera({ x: v.x, y: v.y, zoom: 3 });
    }
  };

  const exportMetrics = async (kind: 'csv' | 'json') => {
    const doc: AnalysisExport = {
      session: p.sessionId ?? 'session', ...(p.lapB && p.comparisonId ? { comparisonSession: p.comparisonId } : {}),
      lapA: p.lapA.number, lapB: p.lapB?.number ?? null, scope: turn ? turn.turn.label : 'lap', estimatedTiming: estimated,
      metrics: metricList.filter((m) => !m.unavailable).map((m) => {
        const convert = (v: number | null) => { const q = quantityOf[m.unit]; return v === null || !q ? v : unit_convert(units, q, v); };
        return { name: t(m.label), unit: unitText(m.unit, units, t), a: convert(m.a), b: convert(m.b) };
      }),
    };
    const text = kind === 'csv' ? analysis_csv(doc) : analysis_json(doc);
    try {
      await support_bundle_save(analysis_file_name(p.sessionId, p.lapA.number, kind), new TextEncoder().encode(text), kind === 'csv' ? 'text/csv;charset=utf-8' : 'application/json');
      setMessage(null);
    } catch (error) {
      diagnostics_report('ERROR', 'analysis.export', error);
      setMessage('Не удалось сохранить файл');
    }
  };

  // Event markers of every turn (and of the whole lap's window when none is found).
  const events = showEvents ? rows.flatMap((r) => [
    ...turn_events(a, r.a).map((e) => ({ ...e, lap: 'a' as const, turn: r.turn.label })),
    ...(b && r.b ? turn_events(b, r.b).map((e) => ({ ...e, lap: 'b' as const, turn: r.turn.label })) : []),
  ]) : [];
  const eventTitle = (kind: string, value: number | null) => {
    if (kind === 'apex') return t({ key: 'Минимальная скорость {{value0}}', values: [value === null ? '--' : unit_convert(units, 'speed', value).toFixed(0) + ' ' + unit_label(units, 'speed')] });
    if (kind === 'brake') return t({ key: 'Торможение за {{value0}} до минимума скорости', values: [value === null ? '--' : unit_convert(units, 'distance', value).toFixed(0) + ' ' + unit_label(units, 'distance')] });
    return t('Открытие газа');
  };

  const legend = layer === 'speed' ? <SpeedLegend scale={speedScale} /> : layer === 'pedals' || layer === 'coast' ? <PedalLegend /> : layer === 'delta' ? (
    <div className="map-legend"><i style={{ background: sectionColour(-1) }} />{t('Быстрее на участке')} <i style={{ background: sectionColour(1) }} />{t('Медленнее на участке')}</div>
  ) : null;

  // Window chart over the focus window.
  const samples = useMemo(() => window_samples(a, b, focus, mapped), [a, b, focus.start, focus.end, mapped?.start, mapped?.end]);
  const chart = window_chart(samples, quantity, a, b);
  const inputs = quantity === 'inputs' ? window_chart(samples, 'inputs', a, b) : null;
  const chartX = (i: number) => (i / (samples.length - 1)) * 1000;
  const headIndex = Math.round(((p.heads.share - focus.start) / Math.max(1e-9, focus.end - focus.start)) * (samples.length - 1));
  const chartSeek = (e: PointerEvent<SVGSVGElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (e.clientX - r.left) / Math.max(1, r.width)));
    p.onSeekTime(pointAtProgress(a, focus.start + f * (focus.end - focus.start)).time);
  };
  const chartHover = (e: PointerEvent<SVGSVGElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    setHover(Math.round(Math.min(1, Math.max(0, (e.clientX - r.left) / Math.max(1, r.width))) * (samples.length - 1)));
    if (e.buttons) chartSeek(e);
  };
  const chartKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    const step = (focus.end - focus.start) / 100;
    const share = Math.min(focus.end, Math.max(focus.start, p.heads.share + (e.key === 'ArrowRight' ? step : -step)));
    p.onSeekTime(pointAtProgress(a, share).time);
  };
  // The chart names its figure and unit above it; the Δ chart marks its zero.
  const drawChart = (c: NonNullable<ReturnType<typeof window_chart>>, label: string, unit: string) => {
    const y = (v: number) => 92 - ((v - c.low) / Math.max(1e-9, c.high - c.low)) * 84;
    return (
      <figure className="window-figure">
        <figcaption>{label} <span className="muted">{unit}</span></figcaption>
        <svg className="window-chart-svg" viewBox="0 0 1000 100" preserveAspectRatio="none" aria-label={label + ', ' + unit}
          onPointerDown={chartSeek} onPointerMove={chartHover} onPointerLeave={() => setHover(null)}>
          <ZeroLine low={c.low} high={c.high} y={y} />
          {c.series.map((s) => {
            const ys = s.values.map((v) => (v === null ? null : y(v)));
            const colour = s.key === 'throttle' ? pedalColours.throttle : s.key === 'brake' ? pedalColours.brake : s.lap === 'b' ? colourB : colourA;
            return <path key={s.key + s.lap} className={'window-line-' + s.lap} d={chart_path(samples.map((_, i) => chartX(i)), ys, s.segments)} fill="none" stroke={colour}
              strokeWidth={s.lap === 'b' ? 1.4 : 1.8} strokeDasharray={s.lap === 'b' ? '6 4' : undefined} vectorEffect="non-scaling-stroke" />;
          })}
          {headIndex >= 0 && headIndex < samples.length && <line x1={chartX(headIndex)} x2={chartX(headIndex)} y1={0} y2={100} stroke="var(--text)" vectorEffect="non-scaling-stroke" />}
        </svg>
      </figure>
    );
  };
  const hoverSample = hover !== null ? samples[hover] : null;

  const mapSvg = (
    <svg className="trajectory-map" viewBox={viewBox} data-rotation={rotation} data-zoom={cam.zoom} data-mode={mode} role="img" aria-label={t('Траектории')}
      onWheel={onWheel} onPointerDown={onDown} onPointerMove={onMove} onPointerUp={onUp}>
      {ribbon.map((d, i) => <path key={i} className="road-ribbon" d={d} fill="none" stroke="var(--panel-2, #1b2124)" strokeWidth={5 / Math.sqrt(scale)} strokeLinejoin="round" />)}
      {lines}
      {mode === 'map' && events.map((e, i) => {
        const v = project(e);
        return (
          <circle key={i} className={`event-marker event-${e.kind} lap-${e.lap}`} cx={v.x} cy={v.y} r={0.9 / scale}
            fill={e.kind === 'brake' ? pedalColours.brake : e.kind === 'throttle' ? pedalColours.throttle : 'var(--theme-yellow, #e9ce71)'}
            stroke={e.lap === 'b' ? colourB : 'none'} strokeWidth={0.25 / scale}>
            <title>{e.turn} · {e.lap.toUpperCase()} · {eventTitle(e.kind, e.value)}</title>
          </circle>
        );
      })}
      {showTurns && rows.map(({ turn: tr }, i) => {
        const v = project(tr.world);
        return (
          <g key={tr.label} className={'turn-marker' + (p.selected === i ? ' selected' : '')} onPointerUp={(e) => { e.stopPropagation(); drag.current = null; selectTurn(i, true); }}>
            <circle cx={v.x} cy={v.y} r={2.2 / scale} fill="var(--panel)" stroke="var(--accent)" strokeWidth={0.4 / scale} />
            <text x={v.x} y={v.y + 0.8 / scale} fontSize={2.2 / scale} textAnchor="middle" fill="var(--text)">{tr.label}</text>
          </g>
        );
      })}
      {headB && <circle className="playhead-b" cx={headB.x} cy={headB.y} r={1.2 / scale} fill={colourB} />}
      <circle className="playhead-a" cx={headA.x} cy={headA.y} r={1.4 / scale} fill="var(--theme-accent, #35E3B4)" />
    </svg>
  );

  return (
    <div className="trajectories">
      <div className="workspace-tools">
        <div role="group" aria-label={t('Вид')}>
          <button type="button" aria-pressed={mode === 'map'} onClick={() => setMode('map')}>{t('Карта')}</button>
          <button type="button" aria-pressed={mode === 'overview'} onClick={() => setMode('overview')}>{t('Два трека')}</button>
          <button type="button" aria-pressed={mode === 'report'} onClick={() => setMode('report')}>{t('Отчёт')}</button>
        </div>
        <select aria-label={t('Слой')} value={layer} onChange={(e) => setLayer(e.target.value as Layer)}>
          {layers.map((l) => {
            const reason = layerReason(l.id);
            return <option key={l.id} value={l.id} disabled={!!reason} title={reason ? t(reason) : undefined}>{t(l.label)}</option>;
          })}
        </select>
        <button type="button" aria-pressed={showEvents} onClick={() => setShowEvents(!showEvents)}>{t('События')}</button>
        <button type="button" aria-pressed={showTurns} onClick={() => setShowTurns(!showTurns)}>{t('Повороты')}</button>
        <button type="button" onClick={() => zoomBy(1.4)}>{t('Приблизить')}</button>
        <button type="button" onClick={() => zoomBy(1 / 1.4)}>{t('Отдалить')}</button>
        <button type="button" onClick={() => setCamera(initialCamera)}>{t('Вся трасса')}</button>
        <button type="button" onClick={() => { setRotation((r) => rotation_step(r)); setCamera(initialCamera); }}>{t('Повернуть карту')}</button>
        <button type="button" onClick={() => { setRotation(0); setCamera(initialCamera); p.onReset(); }}>{t('Сбросить вид')}</button>
        <button type="button" onClick={() => exportMetrics('csv')}>CSV</button>
        <button type="button" onClick={() => exportMetrics('json')}>JSON</button>
      </div>
      {message && <p className="archive-error" role="alert">{t(message)}</p>}
      {legend}
      {mode === 'report' ? (
        <table className="turn-report">
          <thead><tr><th>{t('Поворот')}</th><th>A</th><th>B</th><th>Δ A − B</th><th>{t('Мин. скорость')} A</th><th>{t('Мин. скорость')} B</th></tr></thead>
          <tbody>
            {rows.length === 0 && <tr><td colSpan={6}>{t('Повороты не определены')}</td></tr>}
            {rows.map((r, i) => (
              <tr key={r.turn.label} onClick={() => { setMode('map'); selectTurn(i, true); }}>
                <td>{r.turn.label}</td>
                <td>{r.a ? r.a.time.toFixed(2) : '--'}</td>
                <td>{r.b ? r.b.time.toFixed(2) : '--'}</td>
                <td className={r.delta !== null && r.delta < 0 ? 'gain' : ''}>{signed_text(r.delta, 2)}</td>
                <td>{r.a ? unit_convert(units, 'speed', r.a.minSpeed).toFixed(0) : '--'}</td>
                <td>{r.b ? unit_convert(units, 'speed', r.b.minSpeed).toFixed(0) : '--'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <div className="map-frame">
          {mapSvg}
          {mode === 'overview' && <p className="muted map-note">{t('Треки разнесены для наглядности. Точные траектории — в режиме «Карта».')}</p>}
          {cam.zoom > 1 && !p.follow && (
            <button type="button" className="map-inset" aria-label={t('Вся трасса')} onClick={() => setCamera(initialCamera)}>
              <svg viewBox="0 0 160 100">{ribbon.map((d, i) => <path key={i} d={d} fill="none" stroke="var(--muted)" strokeWidth={3} />)}
                <rect x={cam.x - viewW / 2} y={cam.y - viewH / 2} width={viewW} height={viewH} fill="none" stroke="var(--accent)" strokeWidth={1.5} /></svg>
            </button>
          )}
        </div>
      )}
      {p.transport}
      <div className="turn-panel" data-testid="turn-panel">
        <button type="button" aria-label={t('Предыдущий поворот')} disabled={!rows.length}
          onClick={() => selectTurn(p.selected === null ? rows.length - 1 : (p.selected - 1 + rows.length) % rows.length, true)}>‹</button>
        <button type="button" onClick={() => p.onTurn(null)} aria-pressed={p.selected === null}>{t('Весь круг')}</button>
        {rows.map((r, i) => <button type="button" key={r.turn.label} aria-pressed={p.selected === i} onClick={() => selectTurn(i, true)}>{r.turn.label}</button>)}
        <button type="button" aria-label={t('Следующий поворот')} disabled={!rows.length}
          onClick={() => selectTurn(p.selected === null ? 0 : (p.selected + 1) % rows.length, true)}>›</button>
      </div>
      <div className="turn-details">
        <table className="turn-metrics" data-testid="turn-metrics">
          <thead><tr><th>{turn ? turn.turn.label : t('Весь круг')}</th><th>A</th>{b && <th>B</th>}<th /></tr></thead>
          <tbody>
            {metricList.map((m) => (
              <tr key={m.label} className={m.unavailable ? 'unavailable' : ''} title={m.unavailable ? t(m.unavailable) : m.estimated ? t('Оценка по скорости и дистанции; исходные временные метки отсутствуют') : undefined}>
                <th scope="row">{t(m.label)}</th>
                {m.unavailable ? <td colSpan={b ? 3 : 2} className="muted">{t(m.unavailable)}</td> : (
                  <>
                    <td>{metric_text(m, m.a, units)}</td>
                    {b && <td>{metric_text(m, m.b, units)}</td>}
                    <td className="muted">{unitText(m.unit, units, t)}{m.estimated ? ' ≈' : ''}</td>
                  </>
                )}
              </tr>
            ))}
          </tbody>
        </table>
        <section className="window-chart" data-testid="window-chart">
          <header>
            <h3>{t('ТЕЛЕМЕТРИЯ УЧАСТКА')}</h3>
            <div role="group" aria-label={t('Величина')}>
              <button type="button" aria-pressed={quantity === 'speed'} onClick={() => setQuantity('speed')}>{t('Скорость')}</button>
              <button type="button" aria-pressed={quantity === 'inputs'} onClick={() => setQuantity('inputs')}>{t('Педали')}</button>
              <button type="button" aria-pressed={quantity === 'delta'} onClick={() => setQuantity('delta')}>{t('Δ времени')}</button>
            </div>
          </header>
          <div tabIndex={0} onKeyDown={chartKey} className="window-chart-body">
            {quantity === 'inputs' && inputs ? drawChart(inputs, t('Педали'), '%')
              : chart ? (quantity === 'delta' ? drawChart(chart, t('Δ времени'), t('с')) : drawChart(chart, t('Скорость'), unit_label(units, 'speed')))
              : <p className="muted chart-note">{t(b ? 'Разрыв траектории: переход исключён из разбора. Сравнение метрик — по времени.' : 'Выберите второй круг (B) для отображения дельты времени.')}</p>}
          </div>
          {hoverSample && (
            <p className="muted window-hover">
              {unit_convert(units, 'distance', hoverSample.a.distance).toFixed(0)} {unit_label(units, 'distance')} · A {unit_convert(units, 'speed', hoverSample.a.speed).toFixed(0)} {unit_label(units, 'speed')}
              {' '}{t('Газ')} {hoverSample.a.throttle.toFixed(0)} % {t('Тормоз')} {hoverSample.a.brake.toFixed(0)} %
              {hoverSample.b && <> · B {unit_convert(units, 'speed', hoverSample.b.speed).toFixed(0)} {unit_label(units, 'speed')} {t('Газ')} {hoverSample.b.throttle.toFixed(0)} % {t('Тормоз')} {hoverSample.b.brake.toFixed(0)} %
                {!breaks && <> · Δ {(hoverSample.a.time - hoverSample.b.time).toFixed(3)} {t('с')}</>}</>}
            </p>
          )}
        </section>
        <section className="review" data-testid="review">
          <header>
            <h3>{t('РАЗБОР')}</h3>
            <button type="button" aria-pressed={allTurns} onClick={() => setAllTurns(!allTurns)}>{t('Все повороты')}</button>
          </header>
          {allTurns ? (
            rows.length === 0 ? <p className="muted">{t('Повороты не определены')}</p> : (
              <ul className="review-turns">
                {rows.map((r, i) => (
                  <li key={r.turn.label}><button type="button" onClick={() => { setAllTurns(false); selectTurn(i, true); }}>{r.turn.label}</button>
                    {' '}{unit_convert(units, 'distance', r.turn.progress * a.length).toFixed(0)} {unit_label(units, 'distance')}</li>
                ))}
              </ul>
            )
          ) : (
            <ComparisonAdvice comparison={p.lossAllowed ? comparison : null} wholeLap={!turn} sameCar={p.sameCar} names={p.names} />
          )}
        </section>
      </div>
      <p className="muted">A {formatLapTime(a.duration)}{b ? ' · B ' + formatLapTime(b.duration) : ''}</p>
    </div>
  );
}
