// Canvas helpers for the dashboard's fast plots: theme colours resolved once per theme (a plot
// drawn every frame must not read computed styles), and a cleared surface in CSS pixels.
import { useEffect, useState } from 'react';
import { canvas_colour, theme_subscribe } from '../prefs/theme';

export interface CanvasColours {
  // The resolved colours, in the order asked for.
  current: string[];
  // Called after a theme change has resolved the colours again.
  subscribe(listener: () => void): () => void;
}

export function useCanvasColours(colours: readonly string[]): CanvasColours {
  const [store] = useState(() => {
    const listeners = new Set<() => void>();
    const resolve = () => colours.map(canvas_colour);
    const s = {
      current: resolve(),
      subscribe(listener: () => void) {
        listeners.add(listener);
        return () => {
          listeners.delete(listener);
        };
      },
      refresh() {
        s.current = resolve();
        for (const l of [...listeners]) l();
      },
    };
    return s;
  });
  useEffect(() => theme_subscribe(() => store.refresh()), [store]);
  return store;
}

// The canvas's 2D context, cleared, drawing in a w × h box of CSS pixels at the display's pixel
// density. The backing store is resized only when the density changes.
export function canvasSurface(canvas: HTMLCanvasElement | null, w: number, h: number): CanvasRenderingContext2D | null {
  if (!canvas) return null;
  const ratio = typeof window !== 'undefined' && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
  const width = Math.round(w * ratio);
  const height = Math.round(h * ratio);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.setTransform(width / w, 0, 0, height / h, 0, 0);
  return ctx;
}
