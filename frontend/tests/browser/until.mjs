// Waiting in a browser test for a condition, never for time: the condition is asked again until
// it holds, within an overall limit so far beyond what it takes on a busy machine that only a
// fault reaches it.
export const PATIENCE_MS = 60_000;

// The first truthy answer of `condition` (which may be async); throws `what` once the limit passed.
export async function until(condition, what = 'the condition', limit = PATIENCE_MS) {
  const end = Date.now() + limit;
  for (;;) {
    const answer = await condition();
    if (answer) return answer;
    if (Date.now() > end) throw new Error(`${what} did not come within ${limit} ms`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

// Waits for the next `count` answers to the run-list poll of `page`: once the second has come,
// the list has taken in the first.
export async function runListPolls(page, count = 2) {
  for (let i = 0; i < count; i++) {
    await page.waitForResponse((r) => r.url().includes('/api/runs?summary=true'), { timeout: PATIENCE_MS });
  }
}
