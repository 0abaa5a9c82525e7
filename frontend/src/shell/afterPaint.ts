// Runs `work` once the page has drawn what it shows now: at the second frame from here, or after
// `fallbackMs` where no frames come (a hidden window). Answers a function that calls it off.
export function after_paint(work: () => void, fallbackMs = 500): () => void {
  let over = false;
  let frame: number | null = null;
  const stop = () => {
    over = true;
    if (frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
  const run = () => {
    if (over) return;
    stop();
    work();
  };
  const timer = setTimeout(run, fallbackMs);
  if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(() => { frame = requestAnimationFrame(run); });
  return stop;
}
