// Training figures: the reference candidates and the coaching history over 20 generated sessions
// of 30 laps of about 600 trace points each, in Node on one core; then the training screen's
// first result in Chromium with the same sessions in the real service, with the longest task
// of the page's main thread; and the sessions filter over 1,000 rows, in Node and as a search
// typed on the sessions screen. Prints figures, asserts none.
//   node bench/frontend/training.mjs [--rounds N] [--skip-browser]
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildDir, freeUdpPort, launchBrowser, openPage, startService, startStatic, tempDir } from '../../frontend/tests/browser/harness.mjs';
import { generatedSession, writeArchive } from '../../frontend/tests/browser/generated_laps.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, '../../frontend');

// One core: the figures are those of a single core whatever else the machine runs.
if (!process.env.QUILL_BENCH_ONE_CORE && spawnSync('taskset', ['--version']).status === 0) {
  const r = spawnSync('taskset', ['-c', '0', process.execPath, '--expose-gc', ...process.argv.slice(1)], {
    stdio: 'inherit', env: { ...process.env, QUILL_BENCH_ONE_CORE: '1' },
  });
  process.exit(r.status ?? 1);
}

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const rounds = Number(arg('--rounds', '3'));

// The front end's own modules, bundled for Node by the bundler Vite uses.
const { build } = await import(join(frontend, 'node_modules/esbuild/lib/main.js'));
const bundled = await build({
  stdin: {
    contents: "export { reference_candidates } from './src/training/training';\n" +
      "export { coachingHistory } from './src/analysis/lapRules';\n" +
      "export { filterSessions, defaultFilter } from './src/sessions/sessionList';\n",
    resolveDir: frontend, loader: 'ts',
  },
  bundle: true, format: 'esm', platform: 'neutral', write: false, logLevel: 'error',
});
const lib = await import('data:text/javascript;base64,' + Buffer.from(bundled.outputFiles[0].text).toString('base64'));

const sessions = Array.from({ length: 20 }, (_, i) => generatedSession('run-' + String(i + 1).padStart(2, '0'), {
  laps: 30, points: 600, seed: i + 1, slowCorner: 1, pace: 1 + (i % 5) * 0.004,
  startedAt: `2026-03-${String(i + 1).padStart(2, '0')}T10:00:00`,
}));
const selectedId = sessions[sessions.length - 1].session_id;
const points = sessions.reduce((n, s) => n + s.laps.reduce((m, l) => m + l.trace_points.length, 0), 0);

const measure = (f) => {
  const cpu = process.cpuUsage();
  const wall = performance.now();
  const result = f();
  const used = process.cpuUsage(cpu);
  return { result, wall: performance.now() - wall, cpu: (used.user + used.system) / 1000 };
};
// Each round reads the sessions as the page does, from their JSON text, so nothing is reused
// from the round before; the collector runs first when it may be called, so that the figures
// are the computation's rather than the clean-up of what the bench itself made.
const sessionsJson = JSON.stringify(sessions);
const fresh = () => {
  const runs = JSON.parse(sessionsJson);
  globalThis.gc?.();
  return runs;
};

const lines = [];
for (let round = 1; round <= rounds; round++) {
  const runs = fresh(); // new objects each round: nothing is reused from the round before
  const candidates = measure(() => lib.reference_candidates(runs, selectedId));
  const reference = candidates.result[0] ?? null;
  const history = measure(() => lib.coachingHistory(runs, selectedId, reference, new Set()));
  const turns = history.result?.current?.turns ?? [];
  lines.push(`  round ${round}: candidates ${candidates.wall.toFixed(0)} ms (cpu ${candidates.cpu.toFixed(0)}), coachingHistory ` +
    `${history.wall.toFixed(0)} ms (cpu ${history.cpu.toFixed(0)}), together ${(candidates.wall + history.wall).toFixed(0)} ms ` +
    `(cpu ${(candidates.cpu + history.cpu).toFixed(0)}); ${candidates.result.length} candidates, ${turns.length} sections, ` +
    `${turns.reduce((n, t) => n + t.rows.length, 0)} comparisons`);
}
console.log(`training computation in Node, 20 sessions x 30 laps, ${points} trace points (target < 1000 ms):`);
for (const l of lines) console.log(l);

// The sessions filter over 1,000 rows.
const rows = Array.from({ length: 1000 }, (_, i) => ({
  session_id: 'row-' + i, display_name: `Session ${i}`, track_name: ['Suzuka', 'Monza', 'Spa', 'Fuji'][i % 4],
  car_name: 'Car ' + (i % 37), car_category: ['GR3', 'GR4', 'GRN', 'GR1'][i % 4], started_at: `2026-01-01T00:00:${String(i % 60).padStart(2, '0')}`,
  recording_source: i % 7 ? 'live' : 'replay', is_favorite: i % 11 === 0, laps_count: 10,
}));
const filters = [
  { ...lib.defaultFilter, query: 'monza' }, { ...lib.defaultFilter, group: 'GR3' }, { ...lib.defaultFilter, source: 'replay' },
  { ...lib.defaultFilter, favourites: true }, { ...lib.defaultFilter, order: 'group' }, { ...lib.defaultFilter, query: 'car 3', group: 'GR4' },
];
const filterTimes = [];
for (let i = 0; i < 200; i++) {
  const f = filters[i % filters.length];
  filterTimes.push(measure(() => lib.filterSessions(rows, f)).wall);
}
filterTimes.sort((a, b) => a - b);
console.log(`sessions filter in Node over 1,000 rows: median ${filterTimes[100].toFixed(3)} ms, max ${filterTimes.at(-1).toFixed(3)} ms over 200 runs (target < 16 ms)`);

if (process.argv.includes('--skip-browser')) process.exit(0);

// The page's longest main-thread tasks, seen by the page itself.
function watchTasks() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
}

const web = await startStatic();
const browser = await launchBrowser();
const connection = (service) => ({ port: service.port, token: service.token, updatesConfigured: false });
try {
  // The training screen with the same sessions in the real service.
  const dataDir = tempDir('quill-bench-training-');
  writeArchive(buildDir, dataDir, sessions);
  const service = await startService(dataDir, await freeUdpPort());
  try {
    const { page } = await openPage(browser, web.url + '/index.html', { connection: connection(service) }, watchTasks);
    await page.locator('[data-screen="training"]').waitFor();
    const opened = await page.evaluate(() => {
      document.querySelector('[data-screen="training"]').click();
      return performance.now();
    });
    // The first result: the reference candidates and the proposed section are on screen.
    await page.waitForFunction(() => document.querySelector('input[name="training-reference"]') &&
      [...document.querySelectorAll('.training-task p')].some((p) => p.textContent.startsWith('Участок')), null, { timeout: 300000, polling: 50 });
    const shown = await page.evaluate(() => performance.now());
    await page.waitForTimeout(500);
    const tasks = await page.evaluate((from) => window.__longTasks.filter((t) => t.start + t.duration >= from), opened);
    const longest = tasks.reduce((m, t) => Math.max(m, t.duration), 0);
    console.log(`training screen first result in Chromium: ${(shown - opened).toFixed(0)} ms from the click (20 runs loaded from the service); ` +
      `longest main-thread task ${longest.toFixed(0)} ms, ${tasks.filter((t) => t.duration > 200).length} tasks over 200 ms (target: none over 200 ms)`);
    await page.close();
  } finally {
    await service.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }

  // The sessions screen: a search typed over 1,000 rows.
  const listDir = tempDir('quill-bench-sessions-');
  const small = (i) => ({ ...generatedSession('list-' + String(i).padStart(4, '0'), { laps: 1, points: 24, seed: i + 1, startedAt: `2026-02-01T10:${String(i % 60).padStart(2, '0')}:00` }),
    display_name: `Session ${i}`, track_name: ['Suzuka', 'Monza', 'Spa', 'Fuji'][i % 4] });
  writeArchive(buildDir, listDir, Array.from({ length: 1000 }, (_, i) => small(i)));
  const service2 = await startService(listDir, await freeUdpPort());
  try {
    const { page } = await openPage(browser, web.url + '/index.html', { connection: connection(service2) });
    await page.locator('[data-screen="sessions"]').click();
    await page.locator('.session-card').first().waitFor({ timeout: 60000 });
    // The list draws only the cards in view; each card carries the number of rows listed.
    const total = await page.evaluate(() => Number(document.querySelector('.session-card')?.getAttribute('aria-setsize') ?? 0));
    // Each keystroke is made at the start of a frame. Its own work (the input's handler and
    // the render it causes at once) must fit in that frame, so the typed text is drawn in it:
    // the frames that follow then start on time, one interval apart. A keystroke at any other
    // moment adds only the wait for the display's next frame, which no page can shorten. The
    // filtered list follows in later frames.
    const times = await page.evaluate(async (expected) => {
      const listed = () => Number(document.querySelector('.session-card')?.getAttribute('aria-setsize') ?? 0);
      const box = document.querySelector('input[type="search"]');
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const frame = () => new Promise((ok) => requestAnimationFrame(ok));
      const out = [];
      for (const [text, cards] of expected) {
        for (let k = 0; k < 3; k++) await frame();
        const at = await frame();
        const started = performance.now();
        setter.call(box, text);
        box.dispatchEvent(new Event('input', { bubbles: true }));
        const work = performance.now() - started;
        const drawn = await frame();
        const after = await frame();
        let shown = after;
        while (listed() !== cards && shown - started < 10000) shown = await frame();
        out.push({ text, work, late: Math.max(drawn - at, after - drawn), listed: shown - started, cards: listed() });
      }
      return out;
    }, [['m', 250], ['mo', 250], ['mon', 250], ['monz', 250], ['monza', 250], ['', 1000], ['spa', 250], ['', 1000], ['session 9', 111], ['', 1000]]);
    const interval = await page.evaluate(async () => {
      const frame = () => new Promise((ok) => requestAnimationFrame(ok));
      const first = await frame();
      let last = first;
      for (let k = 0; k < 30; k++) last = await frame();
      return (last - first) / 30;
    });
    const median = (key) => [...times].map((t) => t[key]).sort((a, b) => a - b)[times.length >> 1];
    const max = (key) => Math.max(...times.map((t) => t[key]));
    const missed = times.filter((t) => t.late > interval * 1.5).length;
    console.log(`sessions search in Chromium over ${total} listed rows: a keystroke's own work median ${median('work').toFixed(1)} ms, ` +
      `max ${max('work').toFixed(1)} ms (target < 16 ms, the typed text in the next frame); typed text later than the next frame ` +
      `${missed} of ${times.length} (longest frame ${max('late').toFixed(1)} ms, one frame ${interval.toFixed(1)} ms); to the filtered list ` +
      `on screen median ${median('listed').toFixed(1)} ms, max ${max('listed').toFixed(1)} ms ` +
      `(${times.map((t) => `"${t.text}"→${t.cards}`).join(', ')})`);
    await page.close();
  } finally {
    await service2.stop();
    rmSync(listDir, { recursive: true, force: true });
  }
} finally {
  await browser.close();
  await web.close();
}
