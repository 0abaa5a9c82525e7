// The dashboard map's rules: which lap is the last full one, when it closes into a loop, which
// outline is drawn, and how a lap is thinned for drawing.
import type { PathPoint } from '../frame/live';

function pathLength(points: { x: number; z: number }[]): number {
  let total = 0;
  for (let i = 1; i < points.length; i++) total += Math.hypot(points[i].x - points[i - 1].x, points[i].z - points[i - 1].z);
  return total;
}

// The highest lap number below the current one among the driven points.
export function last_full_lap(path: PathPoint[], currentLap: number): PathPoint[] {
  let best = -Infinity;
  for (const p of path) if (p.lapNumber < currentLap && p.lapNumber > best) best = p.lapNumber;
  return best === -Infinity ? [] : path.filter((p) => p.lapNumber === best);
}

export function lap_is_loop(points: { x: number; z: number }[]): boolean {
  if (points.length < 16) return false;
  const length = pathLength(points);
  const first = points[0];
  const last = points[points.length - 1];
  return length > 0 && Math.hypot(first.x - last.x, first.z - last.z) < 0.025 * length;
}

export function map_outline(signature: { x: number; z: number }[], lastLap: PathPoint[]): { x: number; z: number }[] | null {
  if (signature.length >= 16) return signature;
  return lap_is_loop(lastLap) ? lastLap : null;
}

// Every ceil(n/400)-th point and the last.
export function thin_path<T>(points: T[]): T[] {
  if (points.length <= 401) return points;
  const step = Math.ceil(points.length / 400);
  const kept = points.filter((_, i) => i % step === 0);
  if (kept[kept.length - 1] !== points[points.length - 1]) kept.push(points[points.length - 1]);
  return kept;
}

export function input_colour(p: { throttle: number; brake: number }): string {
  if (p.brake >= 10) return 'var(--theme-negative, #ff596a)';
  if (p.throttle >= 20) return 'var(--theme-positive, #39dbc0)';
  return 'var(--theme-muted, #8c9ea4)';
}

// Fits points into a w × h box with a margin, keeping the aspect.
export function fit_points(points: { x: number; z: number }[], w: number, h: number, margin = 6) {
  const xs = points.map((p) => p.x);
  const zs = points.map((p) => p.z);
  const minX = Math.min(...xs), maxX = Math.max(...xs), minZ = Math.min(...zs), maxZ = Math.max(...zs);
  const scale = Math.min((w - 2 * margin) / Math.max(1e-6, maxX - minX), (h - 2 * margin) / Math.max(1e-6, maxZ - minZ));
  const ox = (w - (maxX - minX) * scale) / 2;
  const oz = (h - (maxZ - minZ) * scale) / 2;
  return (p: { x: number; z: number }) => ({ x: ox + (p.x - minX) * scale, y: oz + (p.z - minZ) * scale });
}
