// Rows of the fast figures: their text changes every display frame but their height does not.
// Holding the measured height with size and layout containment lets a changed figure lay out its
// row alone instead of the screen's nested grids.
import { useLayoutEffect, useRef } from 'react';

// Measured again when `shape` changes (a line that comes or goes), when the row is first shown
// (a hidden row measures nothing) and when its width changes.
export function useSteadyRow<T extends HTMLElement>(shape: unknown = null) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let width = -1;
    const hold = () => {
      el.style.contain = '';
      el.style.height = '';
      const box = el.getBoundingClientRect();
      width = box.width;
      if (box.height > 0) {
        el.style.height = box.height + 'px';
        el.style.contain = 'size layout';
      }
    };
    hold();
    if (typeof ResizeObserver === 'undefined') return;
    // Held again in the next frame, never inside the observer's callback: a row whose held height
    // changes there resizes what the observer is delivering, and the browser reports the loop.
    let frame = 0;
    const watch = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const box = el.getBoundingClientRect();
        if (box.width !== width || (box.height > 0 && el.style.contain === '')) hold();
      });
    });
    watch.observe(el);
    return () => {
      cancelAnimationFrame(frame);
      watch.disconnect();
    };
  }, [shape]);
  return ref;
}
