// A track outline from trace points ({x, z}) in a 200 × 120 box, for the cards and panels that
// show where a session was driven.

// The SVG path of a track outline in a 200 × 120 box; null for fewer than two usable points.
export function outlinePath(points: any[]): string | null {
  const ok = (points ?? []).filter((p) => Number.isFinite(p?.x) && Number.isFinite(p?.z));
  if (ok.length < 2) return null;
  const xs = ok.map((p) => p.x);
  const zs = ok.map((p) => p.z);
  const [x0, x1, z0, z1] = [Math.min(...xs), Math.max(...xs), Math.min(...zs), Math.max(...zs)];
  const scale = Math.min(190 / (x1 - x0 || 1), 110 / (z1 - z0 || 1));
  return ok.map((p, i) => `${i ? 'L' : 'M'}${(5 + (p.x - x0) * scale).toFixed(1)},${(5 + (p.z - z0) * scale).toFixed(1)}`).join('');
}

// An empty box of the same size when there is nothing to draw, so cards keep their layout.
export function TrackPreview({ points, className, width, height, strokeWidth = 2 }: {
  points: unknown; className: string; width: number; height: number; strokeWidth?: number;
}) {
  const path = Array.isArray(points) ? outlinePath(points) : null;
  return (
    <svg className={className} viewBox="0 0 200 120" width={width} height={height} aria-hidden>
      {path && <path d={path} fill="none" stroke="var(--theme-accent, #35E3B4)" strokeWidth={strokeWidth} />}
    </svg>
  );
}
