// The workspace's values at the cursor: the channel widgets of A and B with their Δ, the steering
// wheel, the pedal meters, the tyre table, the list of every recorded channel, and the friction
// circle of both laps on one scale with the cursor's g pair.
import { useMemo, useState } from 'react';
import { useText } from '../i18n';
import { unit_label, type UnitSystemId } from '../prefs/units';
import {
  channel_list, cursorWidgets, friction_comparison, friction_point, frictionPhaseColours, frictionRings, reading, tyre_table, tyreWheels, widget_delta, widget_reading,
  type CursorWidget, type FrictionData,
} from './workspace';

type Values = Record<string, unknown> | null;

const widgetUnit = (w: CursorWidget, units: UnitSystemId, t: (s: string) => string) =>
  w.quantity ? unit_label(units, w.quantity) : w.key === 'rpm' ? t('об/мин') : w.key === 'steering' ? '°' : w.key.endsWith('_g') ? 'g' : w.meter ? '%' : '';

function Wheel({ angle }: { angle: number | null }) {
  return (
    <svg className="steering-wheel" viewBox="-12 -12 24 24" width={28} height={28} aria-hidden="true">
      <g transform={`rotate(${angle ?? 0})`} opacity={angle === null ? 0.35 : 1}>
        <circle r={10} fill="none" stroke="currentColor" strokeWidth={2} />
        <path d="M-10 0H10M0 0V10" stroke="currentColor" strokeWidth={2} />
        <circle cy={-10} r={1.6} fill="var(--accent)" />
      </g>
    </svg>
  );
}

export function CursorPanel({ va, vb, hasB, units }: { va: Values; vb: Values; hasB: boolean; units: UnitSystemId }) {
  const { t } = useText();
  const text = (v: number | null, d: number) => (v === null ? '--' : v.toFixed(d));
  const tyres = tyre_table(va, vb, units);
  // The list is built only while it is open: it has a hundred rows and more at every cursor step.
  const [listOpen, setListOpen] = useState(false);
  const channels = listOpen ? channel_list(va, hasB ? vb : null) : [];
  return (
    <div className="cursor-panel" data-testid="cursor-values">
      <dl className="cursor-values">
        {cursorWidgets.map((w) => {
          const x = widget_reading(va, w.key, w.quantity, units);
          const y = widget_reading(vb, w.key, w.quantity, units);
          const delta = hasB ? widget_delta(x, y, w.decimals) : null;
          return (
            <div className="cursor-value" key={w.key} data-widget={w.key}>
              <dt>{t(w.label)} <span className="muted">{widgetUnit(w, units, t)}</span></dt>
              <dd>
                {w.wheel && <Wheel angle={x} />}
                <span className="a">{text(x, w.decimals)}</span>{hasB && <span className="b">{text(y, w.decimals)}</span>}
                {delta !== null && <span className="d">Δ {delta}</span>}
              </dd>
              {w.meter && (
                <dd className="meters">
                  <meter className="a" min={0} max={100} value={x ?? 0} aria-label={'A ' + t(w.label)} />
                  {hasB && <meter className="b" min={0} max={100} value={y ?? 0} aria-label={'B ' + t(w.label)} />}
                </dd>
              )}
            </div>
          );
        })}
      </dl>
      <table className="tyre-table" data-testid="tyre-table">
        <caption>{t('Температура шин')} <span className="muted">{unit_label(units, 'temperature')}</span></caption>
        <thead><tr><th />{tyreWheels.map((w) => <th key={w}>{w.toUpperCase()}</th>)}</tr></thead>
        <tbody>
          <tr><th scope="row">A</th>{tyres.a.map((v, i) => <td key={i}>{text(v, 1)}</td>)}</tr>
          {hasB && <tr><th scope="row">B</th>{tyres.b.map((v, i) => <td key={i}>{text(v, 1)}</td>)}</tr>}
          {hasB && <tr className="delta-row"><th scope="row">Δ</th>{tyres.delta.map((v, i) => <td key={i}>{v ?? '--'}</td>)}</tr>}
        </tbody>
      </table>
      <details className="channel-list" data-testid="channel-list" onToggle={(e) => setListOpen(e.currentTarget.open)}>
        <summary>{t('Все каналы')}</summary>
        {listOpen && <table>
          <thead><tr><th /><th>A</th>{hasB && <th>B</th>}</tr></thead>
          <tbody>{channels.map((c) => <tr key={c.name}><th scope="row">{c.name}</th><td>{c.a}</td>{hasB && <td>{c.b}</td>}</tr>)}</tbody>
        </table>}
      </details>
    </div>
  );
}

export function FrictionCircle({ a, b, va, vb }: { a: FrictionData; b: FrictionData | null; va: Values; vb: Values }) {
  const { t } = useText();
  const plot = useMemo(() => friction_comparison(a, b), [a, b]);
  const cursor = (v: Values) => {
    const lat = reading(v, 'lateral_g'), lon = reading(v, 'longitudinal_g');
    return lat === null || lon === null ? null : friction_point(lat, lon, plot.scale);
  };
  const ca = cursor(va), cb = b ? cursor(vb) : null;
  // The dots change with the laps only, not with the cursor.
  const dots = useMemo(() => {
    const dot = (p: { x: number; y: number; clipped: boolean; phase: string }, i: number, lap: 'a' | 'b') => {
      const colour = frictionPhaseColours[p.phase];
      if (!colour) return null;
      // A pair beyond the scale sits on the rim with a short outward mark.
      if (p.clipped) {
        const dx = (p.x - 50) / 46, dy = (p.y - 50) / 46;
        return <line key={lap + i} className={'clipped lap-' + lap} x1={p.x - dx * 1.5} y1={p.y - dy * 1.5} x2={p.x + dx * 1.5} y2={p.y + dy * 1.5} stroke={colour} strokeWidth={1} />;
      }
      return lap === 'a' ? <circle key={lap + i} className="dot lap-a" cx={p.x} cy={p.y} r={0.9} fill={colour} opacity={0.55} />
        : <circle key={lap + i} className="dot lap-b" cx={p.x} cy={p.y} r={0.9} fill="none" stroke={colour} strokeWidth={0.35} opacity={0.6} />;
    };
    return <>{plot.b.map((p, i) => dot(p, i, 'b'))}{plot.a.map((p, i) => dot(p, i, 'a'))}</>;
  }, [plot]);
  return (
    <figure className="friction-circle" data-testid="friction-circle">
      <figcaption>{t('Перегрузки')} <span className="friction-scale">±{plot.scale} g</span>
        {plot.over && <span className="friction-over" title={t({ key: 'Пик {{value0}} g', values: [plot.peak.toFixed(2)] })}>↗</span>}</figcaption>
      <svg viewBox="0 0 100 100" width={180} height={180} role="img" aria-label={t('Перегрузки')}>
        <line x1={4} x2={96} y1={50} y2={50} stroke="var(--theme-line, #30383b)" strokeWidth={0.4} />
        <line y1={4} y2={96} x1={50} x2={50} stroke="var(--theme-line, #30383b)" strokeWidth={0.4} />
        {frictionRings.map((f) => <circle key={f} className="ring" cx={50} cy={50} r={f * 46} fill="none" stroke="var(--theme-line, #30383b)" strokeWidth={f === 1 ? 0.8 : 0.5} />)}
        {dots}
        {cb && <circle className="cursor-g lap-b" cx={cb.x} cy={cb.y} r={2.6} fill="none" stroke="var(--comparison-reference, #d9e5ec)" strokeWidth={1} />}
        {ca && <circle className="cursor-g lap-a" cx={ca.x} cy={ca.y} r={2.4} fill="var(--theme-accent, #35E3B4)" stroke="var(--bg, #090a0d)" strokeWidth={0.5} />}
      </svg>
    </figure>
  );
}
