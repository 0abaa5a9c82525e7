// The dashboard's live grip plot: lateral and longitudinal g of the last three seconds, fading
// from oldest to newest, on a scale that grows in half-g steps.
import { memo, useEffect, useRef, useState } from 'react';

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

const phaseColours = { gas: 'var(--theme-positive, #39dbc0)', brake: 'var(--theme-negative, #ff596a)', coast: 'var(--theme-muted, #8c9ea4)' };

export const LiveFrictionCircle = memo(function LiveFrictionCircle({ available, sessionId, lat, lon, throttle, brake }: {
  available: boolean; sessionId: string; lat: number; lon: number; throttle: number; brake: number;
}) {
  const [entries, setEntries] = useState<GripEntry[]>([]);
  const session = useRef(sessionId);
  useEffect(() => {
    if (!available || session.current !== sessionId) {
      session.current = sessionId;
      setEntries([]);
      if (!available) return;
    }
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) return;
    const phase = brake >= 3 ? 'brake' : throttle >= 3 ? 'gas' : 'coast';
    setEntries((list) => grip_trim([...list, { lat, lon, at: Date.now(), phase }], Date.now()));
  }, [available, sessionId, lat, lon, throttle, brake]);
  useEffect(() => {
    const timer = setInterval(() => setEntries((list) => (list.length ? grip_trim(list, Date.now()) : list)), 100);
    return () => clearInterval(timer);
  }, []);
  const scale = grip_scale(entries);
  const rings = [];
  for (let r = 0.5; r <= scale + 1e-9; r += 0.5) rings.push(r);
  const at = (v: number) => 50 + (Math.max(-scale, Math.min(scale, v)) / scale) * 46;
  return (
    <figure className="grip-plot">
      <svg viewBox="0 0 100 100" width={150} height={150} role="img" aria-label="g">
        {rings.map((r) => <circle key={r} cx={50} cy={50} r={(r / scale) * 46} fill="none" stroke="var(--theme-line, #30383b)" strokeWidth={0.6} />)}
        {available && entries.map((e, i) => (
          <circle key={i} cx={at(e.lat)} cy={at(-e.lon)} r={i === entries.length - 1 ? 3 : 1.6} fill={phaseColours[e.phase]}
            opacity={entries.length > 1 ? 0.15 + (0.65 * i) / (entries.length - 1) : 0.8} />
        ))}
      </svg>
      <figcaption>{'±' + scale + ' g · 3 s'}</figcaption>
    </figure>
  );
});
