// The trajectory map's view: the camera, the quarter-turn rotation, and one projection that
// rotates recorded points about the view's centre and fits them into the 160 × 100 view; and the
// drawing pieces both maps share (colours, nearest point, road ribbon, view boxes).
import { line, curveCatmullRom, curveCatmullRomClosed } from 'd3-shape';

export interface MapCamera { x: number; y: number; zoom: number }
export const initialCamera: MapCamera = { x: 80, y: 50, zoom: 1 };

export function rotation_step(rotation: number): number {
  return (rotation + 90) % 360;
}

type XZ = { x: number; z: number } | Record<string, any>;

export function map_rotate(points: XZ[], rotation: number): (p: XZ) => { x: number; y: number } {
  const turn = (((rotation % 360) + 360) % 360) / 90;
  const rot = (p: XZ) => {
    switch (turn) {
      case 1: return { x: -p.z, y: p.x };
      case 2: return { x: -p.x, y: -p.z };
      case 3: return { x: p.z, y: -p.x };
      default: return { x: p.x, y: p.z };
    }
  };
  const rotated = points.filter((p) => Number.isFinite(p.x) && Number.isFinite(p.z)).map(rot);
  if (!rotated.length) return () => ({ x: 80, y: 50 });
  const xs = rotated.map((p) => p.x), ys = rotated.map((p) => p.y);
  const minX = Math.min(...xs), maxX = Math.max(...xs), minY = Math.min(...ys), maxY = Math.max(...ys);
  const scale = Math.min(148 / Math.max(1e-6, maxX - minX), 88 / Math.max(1e-6, maxY - minY));
  const midX = (minX + maxX) / 2, midY = (minY + maxY) / 2;
  return (p) => {
    const r = rot(p);
    return { x: 80 + (r.x - midX) * scale, y: 50 + (r.y - midY) * scale };
  };
}

// --- Drawing shared by the trajectory map and the workspace's map ---

export type View = { x: number; y: number };

export const pedalColours = {
  brake: 'var(--theme-negative, #ff596a)', coast: 'var(--theme-yellow, #e9ce71)', throttle: 'var(--theme-positive, #39dbc0)', missing: 'var(--theme-muted, #8c9ea4)',
};
export const mapColourA = 'var(--accent)';
export const mapColourB = 'var(--comparison-reference, #d9e5ec)';
export const mapMuted = 'var(--theme-muted, #8c9ea4)';

// The view point nearest to v (index −1 for an empty list) and its squared distance.
export function nearest_index(points: View[], v: View): { index: number; d: number } {
  let index = -1, d = Infinity;
  points.forEach((q, i) => {
    const e = (q.x - v.x) ** 2 + (q.y - v.y) ** 2;
    if (e < d) { d = e; index = i; }
  });
  return { index, d };
}

// The road ribbon: a smooth curve through the outline's view points, in pieces at its breaks
// (closed when the lap is).
export function road_ribbon(samples: { trace_break?: unknown }[], points: View[], closed: boolean): string[] {
  const pieces: View[][] = [[]];
  samples.forEach((s, i) => {
    if (s.trace_break === true && pieces[pieces.length - 1].length) pieces.push([]);
    pieces[pieces.length - 1].push(points[i]);
  });
  return pieces.filter((x) => x.length > 1)
    .map((pts) => line<View>().x((v) => v.x).y((v) => v.y).curve(closed ? curveCatmullRomClosed : curveCatmullRom)(pts) ?? '');
}

// A view box {x, y, w, h} in the 160 × 100 map.
export interface ViewBox { x: number; y: number; w: number; h: number }
export const wholeView: ViewBox = { x: 0, y: 0, w: 160, h: 100 };

// Following: a 64 × 40 view centred on the marker.
export function follow_view(head: View): ViewBox {
  return { x: head.x - 32, y: head.y - 20, w: 64, h: 40 };
}

// The smallest 16 : 10 view that holds the points with a margin (at least 16 × 10); the whole map
// when there are none.
export function fit_view(points: View[], margin = 4): ViewBox {
  const ok = points.filter((p) => Number.isFinite(p.x) && Number.isFinite(p.y));
  if (!ok.length) return wholeView;
  const xs = ok.map((p) => p.x), ys = ok.map((p) => p.y);
  const minX = Math.min(...xs), maxX = Math.max(...xs), minY = Math.min(...ys), maxY = Math.max(...ys);
  const w = Math.max(16, maxX - minX + 2 * margin, ((maxY - minY + 2 * margin) * 160) / 100);
  const h = (w * 100) / 160;
  return { x: (minX + maxX) / 2 - w / 2, y: (minY + maxY) / 2 - h / 2, w, h };
}
