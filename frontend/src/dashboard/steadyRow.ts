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
    const watch = new ResizeObserver(() => {
      const box = el.getBoundingClientRect();
      if (box.width !== width || (box.height > 0 && el.style.contain === '')) hold();
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, [shape]);
  return ref;
}
