// A small line chart of one value per lap (or per session), with an optional second series:
// its title and unit above it, grid lines at the bottom, middle and top values, a zero line
// where the values change sign, dashed bridges over gaps and a cross for a missing value. Points
// are selectable by click, Enter or Space.
import { useEffect, useRef, useState } from 'react';
import { useText } from '../i18n';

export interface TrendPoint {
  key: string;
  position: number;
  value: number | null;
  label: string;
  group?: number | string;
  gap?: boolean;
}

export interface TrendSeries {
  name: string;
  colour: string;
  points: TrendPoint[];
}

export const chartHeight = 210;
const plotTop = 18;
const plotBottom = 170;
const plotLeft = 80;

export function valueSpan(values: number[], digits: number): { min: number; max: number } | null {
  if (!values.length) return null;
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const pad = Math.max((hi - lo) * 0.1, Math.abs(hi) * 0.0001, 10 ** -digits);
  return { min: lo - pad, max: hi + pad };
}

export function labelStep(count: number, width: number): number {
  return Math.ceil(count / Math.max(2, Math.floor((width - 105) / 90)));
}

export function chartGeometry(series: TrendSeries[], measured: number, digits: number) {
  const width = Math.max(300, measured || 800);
  const right = width - 25;
  const values = series.flatMap((s) => s.points.map((p) => p.value).filter((v): v is number => v !== null && Number.isFinite(v)));
  const span = valueSpan(values, digits);
  const positions = series.flatMap((s) => s.points.map((p) => p.position));
  const pMin = positions.length ? Math.min(...positions) : 0;
  const pMax = positions.length ? Math.max(...positions) : 0;
  const x = (p: number) => (pMax === pMin ? (plotLeft + right) / 2 : plotLeft + ((p - pMin) / (pMax - pMin)) * (right - plotLeft));
  const y = (v: number) => (span ? plotBottom - ((v - span.min) / (span.max - span.min)) * (plotBottom - plotTop) : (plotTop + plotBottom) / 2);
  const grid = span ? [span.min, (span.min + span.max) / 2, span.max] : [];
  const zero = span && span.min < 0 && span.max > 0 ? y(0) : null;
  const lines = series.map((s) => {
    const solid: string[] = [];
    const bridges: string[] = [];
    let previous: { p: TrendPoint; index: number; x: number; y: number } | null = null;
    s.points.forEach((p, index) => {
      if (p.value === null || !Number.isFinite(p.value)) return;
      const here = { p, index, x: x(p.position), y: y(p.value) };
      if (previous) {
        // Neighbours in the list, of one group and not across a gap are joined; anything else is
        // bridged, never interpolated.
        const joined = !p.gap && previous.p.group === p.group && index === previous.index + 1;
        (joined ? solid : bridges).push(`M${previous.x.toFixed(1)},${previous.y.toFixed(1)}L${here.x.toFixed(1)},${here.y.toFixed(1)}`);
      }
      previous = here;
    });
    return { solid: solid.join(''), bridges: bridges.join('') };
  });
  return { width, right, x, y, grid, zero, lines, span };
}

export function TrendChart({ series, digits = 3, format, selected, onSelect, title, unit }: {
  series: TrendSeries[];
  digits?: number;
  format(value: number): string;
  selected?: string | null;
  onSelect?(key: string): void;
  title: string;
  // The unit of the values, shown beside the title.
  unit?: string;
}) {
  const { t } = useText();
  const box = useRef<HTMLElement>(null);
  const [measured, setMeasured] = useState(800);
  useEffect(() => {
    const element = box.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(([entry]) => setMeasured(Math.round(entry.contentRect.width) || 800));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  const g = chartGeometry(series, measured, digits);
  const first = series[0]?.points ?? [];
  const step = labelStep(first.length, g.width);
  const bridged = g.lines.some((l) => l.bridges);
  const named = unit ? title + ', ' + unit : title;
  // The zero line is labelled unless a grid label already stands there.
  const zeroLabelled = g.zero !== null && g.grid.every((v) => Math.abs(g.y(v) - (g.zero as number)) > 12);
  return (
    <figure className="trend-chart" ref={box}>
      <figcaption className="trend-chart-title">{title}{unit && <span className="trend-chart-unit">, {unit}</span>}</figcaption>
      <svg viewBox={`0 0 ${g.width} ${chartHeight}`} width="100%" height={chartHeight} role="img" aria-label={named}>
        {g.grid.map((v, i) => (
          <g key={i}>
            <line x1={plotLeft} x2={g.right} y1={g.y(v)} y2={g.y(v)} stroke="var(--theme-line, #2b3a40)" />
            <text x={plotLeft - 6} y={g.y(v) + 4} textAnchor="end" fontSize={11} fill="var(--theme-muted, #8c9ea4)">{format(v)}</text>
          </g>
        ))}
        {g.zero !== null && (
          <g className="trend-zero">
            <line x1={plotLeft} x2={g.right} y1={g.zero} y2={g.zero} stroke="var(--theme-muted, #8c9ea4)" strokeWidth={1.5} />
            {zeroLabelled && <text x={plotLeft - 6} y={g.zero + 4} textAnchor="end" fontSize={11} fill="var(--theme-muted, #8c9ea4)">{format(0)}</text>}
          </g>
        )}
        {series.map((s, si) => (
          <g key={s.name}>
            <path d={g.lines[si].solid} fill="none" stroke={s.colour} strokeWidth={2} />
            <path d={g.lines[si].bridges} fill="none" stroke={s.colour} strokeWidth={1} strokeDasharray="4 4" />
            {s.points.map((p) => {
              const px = g.x(p.position);
              if (p.value === null || !Number.isFinite(p.value)) {
                return <text key={p.key} x={px} y={plotBottom} textAnchor="middle" fontSize={12} fill={s.colour}>×</text>;
              }
              const py = g.y(p.value);
              return (
                <circle key={p.key} cx={px} cy={py} r={selected === p.key ? 6 : 4} fill={s.colour} tabIndex={onSelect ? 0 : undefined}
                  role={onSelect ? 'button' : undefined} aria-label={p.label + ': ' + format(p.value)}
                  onClick={() => onSelect?.(p.key)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' || e.key === ' ') {
                      e.preventDefault();
                      onSelect?.(p.key);
                    }
                  }} />
              );
            })}
          </g>
        ))}
        {first.map((p, i) => (i === 0 || i === first.length - 1 || i % step === 0) && (
          <text key={'x' + p.key} x={g.x(p.position)} y={chartHeight - 18} textAnchor="middle" fontSize={11} fill="var(--theme-muted, #8c9ea4)">{p.label}</text>
        ))}
      </svg>
      {bridged && <p className="muted small">{t('Пропущенные значения не интерполируются')}</p>}
    </figure>
  );
}
