// The dashboard's live grip plot: lateral and longitudinal g of the last three seconds, fading
// from oldest to newest, on a scale that grows in half-g steps. Drawn on a canvas straight from
// the kept entries: only the caption goes through a render, when the scale changes.
import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { canvasSurface, useCanvasColours } from './canvas';

export interface GripEntry { lat: number; lon: number; at: number; phase: 'gas' | 'brake' | 'coast' }

const windowMs = 3000;
const maxEntries = 120;

export function grip_scale(entries: { lat: number; lon: number }[]): number {
  const largest = entries.reduce((m, e) => Math.max(m, Math.abs(e.lat), Math.abs(e.lon)), 0);
  return Math.ceil(2 * Math.max(1.5, largest)) / 2;
}

export function grip_trim(entries: GripEntry[], now: number): GripEntry[] {
  return entries.filter((e) => now - e.at <= windowMs).slice(-maxEntries);
}

// Ring line, then the gas, brake and coast dots.
const gripColours = ['var(--theme-line, #30383b)', 'var(--theme-positive, #39dbc0)', 'var(--theme-negative, #ff596a)', 'var(--theme-muted, #8c9ea4)'];
const phaseIndex = { gas: 1, brake: 2, coast: 3 };

export const LiveFrictionCircle = memo(function LiveFrictionCircle({ available, sessionId, lat, lon, throttle, brake }: {
  available: boolean; sessionId: string; lat: number; lon: number; throttle: number; brake: number;
}) {
  const entries = useRef<GripEntry[]>([]);
  const canvas = useRef<HTMLCanvasElement>(null);
  const shown = useRef(available);
  shown.current = available;
  const [scale, setScale] = useState(() => grip_scale([]));
  const colours = useCanvasColours(gripColours);

  // The plot in a 100 × 100 box shown at 150 × 150.
  const draw = useCallback(() => {
    const list = entries.current;
    const scale = grip_scale(list);
    setScale(scale);
    const ctx = canvasSurface(canvas.current, 150, 150);
    if (!ctx) return;
    ctx.scale(1.5, 1.5);
    const c = colours.current;
    ctx.strokeStyle = c[0];
    ctx.lineWidth = 0.6;
    for (let r = 0.5; r <= scale + 1e-9; r += 0.5) {
      ctx.beginPath();
      ctx.arc(50, 50, (r / scale) * 46, 0, 2 * Math.PI);
      ctx.stroke();
    }
    if (!shown.current) return;
    const at = (v: number) => 50 + (Math.max(-scale, Math.min(scale, v)) / scale) * 46;
    list.forEach((e, i) => {
      ctx.globalAlpha = list.length > 1 ? 0.15 + (0.65 * i) / (list.length - 1) : 0.8;
      ctx.fillStyle = c[phaseIndex[e.phase]];
      ctx.beginPath();
      ctx.arc(at(e.lat), at(-e.lon), i === list.length - 1 ? 3 : 1.6, 0, 2 * Math.PI);
      ctx.fill();
    });
    ctx.globalAlpha = 1;
  }, [colours]);

  const session = useRef(sessionId);
  useEffect(() => {
    if (!available || session.current !== sessionId) {
      session.current = sessionId;
      entries.current = [];
    }
    if (available && Number.isFinite(lat) && Number.isFinite(lon)) {
      const phase = brake >= 3 ? 'brake' : throttle >= 3 ? 'gas' : 'coast';
      entries.current = grip_trim([...entries.current, { lat, lon, at: Date.now(), phase }], Date.now());
    }
    draw();
  }, [available, sessionId, lat, lon, throttle, brake, draw]);
  useEffect(() => {
    const timer = setInterval(() => {
      const list = entries.current;
      if (!list.length) return;
      const kept = grip_trim(list, Date.now());
      if (kept.length === list.length) return;
      entries.current = kept;
      draw();
    }, 100);
    const leaveTheme = colours.subscribe(draw);
    return () => {
      clearInterval(timer);
      leaveTheme();
    };
  }, [draw, colours]);
  return (
    <figure className="grip-plot">
      <canvas ref={canvas} width={150} height={150} style={{ width: 150, height: 150 }} role="img" aria-label="g" />
      <figcaption>{'±' + scale + ' g · 3 s'}</figcaption>
    </figure>
  );
});
