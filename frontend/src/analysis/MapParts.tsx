// Pieces drawn alike on the trajectory page and in the workspace: a lap as coloured segments
// (none across a break), the legends of the speed and pedal colourings, and a chart's zero line.
import { useText } from '../i18n';
import { UnitSystem, unit_convert, unit_label } from '../prefs/units';
import type { LapTrace } from './lapModel';
import { pedalColours, type View } from './mapView';

// One segment per pair of points, coloured by the sample it ends on; sizes are divided by the
// map's scale so the lines keep their screen width.
export function LapLines({ trace, points, colour, width, dash, scale = 1 }: {
  trace: LapTrace; points: View[]; colour: (i: number) => string; width: number; dash?: [number, number]; scale?: number;
}) {
  return (
    <>
      {points.slice(1).map((q, k) => {
        const i = k + 1;
        if (trace.samples[i].trace_break === true) return null;
        const from = points[k];
        return <line key={i} x1={from.x} y1={from.y} x2={q.x} y2={q.y} stroke={colour(i)} strokeWidth={width / scale}
          strokeDasharray={dash ? `${dash[0] / scale} ${dash[1] / scale}` : undefined} strokeLinecap="round" />;
      })}
    </>
  );
}

export function SpeedLegend({ scale }: { scale: { min: number; max: number; gradient: string[] } }) {
  const units = UnitSystem.read();
  return (
    <div className="map-legend"><span className="legend-gradient" style={{ background: `linear-gradient(90deg, ${scale.gradient.join(', ')})` }} />
      {unit_convert(units, 'speed', scale.min).toFixed(0)}–{unit_convert(units, 'speed', scale.max).toFixed(0)} {unit_label(units, 'speed')}</div>
  );
}

export function PedalLegend() {
  const { t } = useText();
  return (
    <div className="map-legend"><i style={{ background: pedalColours.brake }} />{t('Тормоз')} <i style={{ background: pedalColours.coast }} />{t('Накат')} (&lt;3 %) <i style={{ background: pedalColours.throttle }} />{t('Газ')}</div>
  );
}

// The zero of a chart (1000 units wide) whose scale runs from below zero to above it, so a figure
// that changes sign shows on which side of zero it is; nothing otherwise.
export function ZeroLine({ low, high, y }: { low: number; high: number; y(v: number): number }) {
  if (!(low < 0 && high > 0)) return null;
  const at = y(0);
  return <line className="zero-line" x1={0} x2={1000} y1={at} y2={at} stroke="var(--muted)" strokeDasharray="4 3" vectorEffect="non-scaling-stroke" />;
}
