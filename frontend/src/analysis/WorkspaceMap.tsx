// The workspace's track map: lap A (and B dashed) coloured by one chosen quantity, both laps'
// markers at the cursor, the highlighted loss section; a press seeks to A's nearest sample. The
// camera follows A's marker, shows the selected turn, or the whole track.
import { useMemo, useState, type PointerEvent } from 'react';
import { useText } from '../i18n';
import type { LapTrace, TracePoint, Turn } from './lapModel';
import { speedColourScale } from './lapRules';
import {
  fit_view, follow_view, map_rotate, mapColourA, mapColourB, nearest_index, road_ribbon, wholeView, type View, type ViewBox,
} from './mapView';
import { LapLines, PedalLegend, SpeedLegend } from './MapParts';
import { sample_colour } from './turnPanel';
import { delta_ahead, window_points, workspace_layer_unavailable, workspaceLayers, type WorkspaceLayer } from './workspace';

const ahead = 'var(--theme-positive, #39dbc0)';
const behind = 'var(--theme-orange, #f6bd60)';

export function WorkspaceMap({ a, b, outline, headA, headB, follow, turn, highlight, onSeekTime }: {
  a: LapTrace; b: LapTrace | null; outline: LapTrace; headA: TracePoint; headB: TracePoint | null; follow: boolean;
  turn: Turn | null; highlight: { start: number; end: number } | null; onSeekTime(seconds: number): void;
}) {
  const { t } = useText();
  const [layerChoice, setLayer] = useState<WorkspaceLayer>('plain');
  const [cameraMode, setCameraMode] = useState<'whole' | 'turn'>('whole');
  // A colouring that became unavailable falls back to the plain lines.
  const layer: WorkspaceLayer = workspace_layer_unavailable(layerChoice, a, b) ? 'plain' : layerChoice;

  const project = useMemo(() => map_rotate([...outline.samples], 0), [outline]);
  const viewA = useMemo(() => a.samples.map(project), [a, project]);
  const viewB = useMemo(() => (b ? b.samples.map(project) : []), [b, project]);
  const ribbon = useMemo(() => road_ribbon(outline.samples, outline.samples.map(project), outline.closed), [outline, project]);
  const speedScale = useMemo(() => speedColourScale([...a.samples.map((s) => s.speed), ...(b?.samples.map((s) => s.speed) ?? [])]), [a, b]);
  const aheadA = useMemo(() => (layer === 'delta' && b ? delta_ahead(a, b) : null), [layer, a, b]);

  const head = project(headA);
  const view: ViewBox = follow ? follow_view(head)
    : cameraMode === 'turn' && turn ? fit_view(window_points(a, turn.start, turn.end).map(project)) : wholeView;
  const viewMode = follow ? 'follow' : cameraMode === 'turn' && turn ? 'turn' : 'whole';
  const scale = 160 / view.w;

  const lines = useMemo(() => {
    const colour = (trace: LapTrace, isB: boolean) => (i: number): string => {
      if (layer === 'speed' || layer === 'pedals' || layer === 'gear') return sample_colour(layer, trace.samples[i], speedScale.colour);
      if (layer === 'delta' && !isB && aheadA) return aheadA[i] ? ahead : behind;
      return isB ? mapColourB : mapColourA;
    };
    return (
      <>
        {b && <g className="lap-b"><LapLines trace={b} points={viewB} colour={colour(b, true)} width={0.6} dash={[2, 1.2]} scale={scale} /></g>}
        <g className="lap-a"><LapLines trace={a} points={viewA} colour={colour(a, false)} width={0.9} scale={scale} /></g>
      </>
    );
  }, [a, b, viewA, viewB, layer, speedScale, aheadA, scale]);

  const highlighted = useMemo(() => (highlight ? window_points(a, highlight.start, highlight.end).map(project) : null), [a, highlight?.start, highlight?.end, project]);

  const onPress = (e: PointerEvent<SVGSVGElement>) => {
    const svg = e.currentTarget;
    const matrix = svg.getScreenCTM?.();
    let v: View;
    if (matrix && svg.createSVGPoint) {
      const pt = svg.createSVGPoint();
      pt.x = e.clientX;
      pt.y = e.clientY;
      const q = pt.matrixTransform(matrix.inverse());
      v = { x: q.x, y: q.y };
    } else {
      const r = svg.getBoundingClientRect();
      v = { x: view.x + ((e.clientX - r.left) / Math.max(1, r.width)) * view.w, y: view.y + ((e.clientY - r.top) / Math.max(1, r.height)) * view.h };
    }
    const n = nearest_index(viewA, v);
    if (n.index >= 0) onSeekTime(a.time[n.index]);
  };

  const markerB = headB && !headB.trace_break ? project(headB) : null;
  return (
    <section className="workspace-map" data-testid="workspace-map">
      <div className="workspace-tools">
        <select aria-label={t('Слой')} value={layer} onChange={(e) => setLayer(e.target.value as WorkspaceLayer)}>
          {workspaceLayers.map((l) => {
            const reason = workspace_layer_unavailable(l.id, a, b);
            return <option key={l.id} value={l.id} disabled={!!reason} title={reason ? t(reason) : undefined}>{t(l.label)}</option>;
          })}
        </select>
        <button type="button" aria-pressed={viewMode === 'turn'} disabled={!turn} onClick={() => setCameraMode('turn')}>{t('Масштаб выбранного поворота')}</button>
        <button type="button" aria-pressed={viewMode === 'whole'} onClick={() => setCameraMode('whole')}>{t('Вся трасса')}</button>
      </div>
      {layer === 'speed' ? <SpeedLegend scale={speedScale} /> : layer === 'pedals' ? <PedalLegend /> : null}
      <svg className="workspace-map-svg" viewBox={`${view.x} ${view.y} ${view.w} ${view.h}`} data-layer={layer} data-view={viewMode}
        role="img" aria-label={t('Карта')} onPointerDown={onPress}>
        {ribbon.map((d, i) => <path key={i} className="road-ribbon" d={d} fill="none" stroke="var(--panel-2, #1b2124)" strokeWidth={5 / Math.sqrt(scale)} strokeLinejoin="round" />)}
        {lines}
        {highlighted && <polyline className="section-highlight" points={highlighted.map((p) => `${p.x},${p.y}`).join(' ')} fill="none"
          stroke="var(--theme-negative, #ff596a)" strokeWidth={2.2 / scale} strokeOpacity={0.55} strokeLinecap="round" />}
        {markerB && <circle className="playhead-b" cx={markerB.x} cy={markerB.y} r={1.2 / scale} fill={mapColourB} />}
        {!headA.trace_break && <circle className="playhead-a" cx={head.x} cy={head.y} r={1.4 / scale} fill="var(--theme-accent, #35E3B4)" />}
      </svg>
    </section>
  );
}
