// Canvas helpers for the dashboard's fast plots: theme colours resolved once per theme (a plot
// drawn every frame must not read computed styles), and a cleared surface in CSS pixels.
import { useEffect, useLayoutEffect, useState, type RefObject } from 'react';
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

// The CSS size of an element laid out by its container, followed as it changes, so a plot is
// drawn to the box it is given. The element's size must come from the layout alone: a canvas
// whose backing store set its size would be measured anew after every redraw.
export function useBoxSize(ref: RefObject<HTMLElement | null>, fallback: { w: number; h: number }): { w: number; h: number } {
  const [size, setSize] = useState(fallback);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      const box = el.getBoundingClientRect();
      const w = Math.round(box.width);
      const h = Math.round(box.height);
      if (w > 0 && h > 0) setSize((old) => (old.w === w && old.h === h ? old : { w, h }));
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, [ref]);
  return size;
}
