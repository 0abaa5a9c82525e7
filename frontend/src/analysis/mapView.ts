// The trajectory map's view: the camera, the quarter-turn rotation, and one projection that
// rotates recorded points about the view's centre and fits them into the 160 × 100 view.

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
