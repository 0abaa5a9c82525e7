// Opening a session on the sessions screen: the stand-in console drives a 10-lap and a 30-lap
// session (60 datagrams a second of game time, so each lap keeps its full telemetry) into the
// real service; then, while the console sends a live stream at 60 Hz, headless Chromium clicks
// each session's card and times click → lap table on screen (goals: 300 ms for 10 laps, 600 ms for
// 30, the wait for GET /api/runs/{id} included) and click → stint analysis drawn,
// and Chromium's performance timeline (CDP tracing) gives the page's longest main-thread task
// over the opens and, from the run's worker's mark, when the page had the answer's last byte (the
// browser's network timing has the transfer end well before the page has read it). Prints
// figures, asserts none.
//   node bench/frontend/open-session.mjs [--rounds N] [--dist DIR]... [--track NAME] [--trace DIR]
// --trace writes each front end's timeline, with the script samples, to DIR as a file the
// browser's performance panel opens (open-session-<n>.json).
// Each --dist is a built front end (default the build folder's own, <QUILL_BUILD_DIR>/frontend-dist);
// several are measured in turn against the same service and sessions, so their figures come from
// one run.
import { spawn } from 'node:child_process';
import { cpus, loadavg } from 'node:os';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { buildDir, distDir, driveConsole, freeUdpPort, launchBrowser, openPage, rendererMainTasks, startService, startStatic, stopAll, tempDir } from '../../frontend/tests/browser/harness.mjs';
import { until } from '../../frontend/tests/browser/until.mjs';

const args = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const rounds = Number(arg('--rounds', '5'));
const track = arg('--track', 'Brands Hatch Indy Circuit');
const dists = args.flatMap((a, i) => (a === '--dist' ? [resolve(args[i + 1])] : []));
if (!dists.length) dists.push(distDir);
const traceDir = arg('--trace', null);
const sizes = [10, 30];

const dataDir = tempDir('quill-bench-open-');
const service = await startService(dataDir, await freeUdpPort());
const api = async (path, init = {}) => {
  const r = await fetch(`http://127.0.0.1:${service.port}${path}`, { ...init, headers: { Authorization: 'Bearer ' + service.token, ...(init.headers ?? {}) } });
  if (!r.ok) throw new Error(`${path}: HTTP ${r.status}`);
  return r.json();
};
const listed = async () => (await api('/api/runs?summary=true&include_progress=false')).runs ?? [];

const browser = await launchBrowser();
const webs = [];
let live = null;
try {
  // The sessions: each drive begins on the grid, so the second is a session of its own. Each is
  // named after its lap count, so the page can tell which one it shows.
  const names = {};
  for (const laps of sizes) {
    const before = new Set((await listed()).map((r) => r.session_id));
    await driveConsole(service, ['--laps', String(laps), '--track', track, '--rate', '3000']);
    const row = await until(async () => (await listed()).find((r) => !before.has(r.session_id) && (r.laps_completed ?? 0) >= laps),
      `the ${laps}-lap session in the archive`, 300_000);
    names[laps] = { id: row.session_id, name: `Bench ${laps} laps` };
    await api('/api/runs/' + encodeURIComponent(row.session_id), {
      method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ display_name: names[laps].name }),
    });
  }
  const answers = {};
  const timedRead = async (laps) => {
    const started = performance.now();
    const r = await fetch(`http://127.0.0.1:${service.port}/api/runs/${encodeURIComponent(names[laps].id)}`, { headers: { Authorization: 'Bearer ' + service.token } });
    const text = await r.text();
    return { text, ms: performance.now() - started };
  };
  for (const laps of sizes) {
    // The first read after the rename, then one with nothing changed since.
    const { text, ms } = await timedRead(laps);
    const again = await timedRead(laps);
    const run = JSON.parse(text).run;
    answers[laps] = { bytes: text.length, ms, unchangedMs: again.ms, laps: run.laps.length,
      points: run.laps.reduce((n, l) => n + (l.trace_points?.length ?? 0), 0), full: run.laps.reduce((n, l) => n + (l.full_sample_count ?? 0), 0) };
  }
  for (const laps of sizes) {
    const a = answers[laps];
    console.log(`${laps}-lap session (${track}): GET /api/runs/{id} ${(a.bytes / 1e6).toFixed(1)} MB in ${a.ms.toFixed(0)} ms, ` +
      `${a.unchangedMs.toFixed(0)} ms again with nothing changed; ${a.laps} laps, ${a.points} trace points, ${a.full} full-telemetry samples`);
  }

  // The live stream: a plain drive at 60 Hz for as long as the opens take.
  const stream = spawn(join(buildDir, 'bin/quillstep-console'), ['--send', String(service.udpPort), '--count', String(60 * 3600), '--rate', '60'], { stdio: 'ignore' });
  live = stream;

  for (const dist of dists) {
    const web = await startStatic(dist);
    webs.push(web);
    const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: { port: service.port, token: service.token, updatesConfigured: false } });
    await page.setViewportSize({ width: 1600, height: 1000 });
    await page.locator('.live-status').getByText('PS5: телеметрия поступает').waitFor({ timeout: 60000 });
    await page.locator('[data-screen="sessions"]').click();
    for (const laps of sizes) await page.locator(`[data-session-id="${names[laps].id}"]`).waitFor({ timeout: 60000 });

    const cdp = await page.context().newCDPSession(page);
    const events = [];
    cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
    const finished = new Promise((ok) => cdp.once('Tracing.tracingComplete', ok));
    const categories = ['toplevel', 'devtools.timeline', 'blink.user_timing'];
    if (traceDir) categories.push('disabled-by-default-devtools.timeline', 'v8.execute', 'disabled-by-default-v8.cpu_profiler');
    await cdp.send('Tracing.start', { transferMode: 'ReportEvents', traceConfig: { includedCategories: categories } });

    const times = Object.fromEntries(sizes.map((n) => [n, { table: [], analysis: [], answer: [], ownTable: [], ownAnalysis: [] }]));
    for (let round = 0; round < rounds; round++) {
      for (const laps of sizes) {
        // Another session first, wholly loaded (its rows' analysis buttons no longer wait for the
        // trace points), so the click loads this one afresh.
        const other = names[sizes.find((n) => n !== laps)];
        await page.locator(`[data-session-id="${other.id}"] .session-card-main`).click();
        await page.waitForFunction((name) => document.querySelector('.session-head h2')?.textContent === name &&
          document.querySelectorAll('.lap-table tbody tr').length > 0 &&
          document.querySelectorAll('.lap-table tbody .icon-action[aria-label="Анализ"]:not([disabled])').length > 0, other.name, { timeout: 120000 });
        await page.waitForTimeout(300);
        // The answer's own time (the service and the transfer), from the browser's network timing.
        const answered = page.waitForEvent('requestfinished', { predicate: (r) => r.url().endsWith('/api/runs/' + encodeURIComponent(names[laps].id)), timeout: 120000 });
        const measured = await page.evaluate(({ id, name, count }) => new Promise((done, fail) => {
          const card = document.querySelector(`[data-session-id="${id}"] .session-card-main`);
          const at = {};
          // The moment a state is on screen: after the frame that follows the change.
          const painted = (key) => requestAnimationFrame(() => setTimeout(() => {
            at[key] = performance.now() - started;
            performance.mark(`${count} laps: ${key}`);
            if (at.table !== undefined && at.analysis !== undefined) { observer.disconnect(); done(at); }
          }));
          const seen = {};
          const check = () => {
            if (document.querySelector('.session-head h2')?.textContent !== name) return;
            if (!seen.table && document.querySelectorAll('.lap-table tbody tr[data-lap]').length === count) {
              seen.table = true;
              painted('table');
            }
            const stint = document.querySelector('.stint-analysis');
            if (!seen.analysis && stint && stint.querySelectorAll('.lap-strip li').length === count &&
                stint.querySelectorAll('.trend-chart svg circle').length > 0) {
              seen.analysis = true;
              painted('analysis');
            }
          };
          const observer = new MutationObserver(check);
          observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
          setTimeout(() => { observer.disconnect(); fail(new Error('not shown within 120 s: ' + JSON.stringify(at))); }, 120000);
          const started = performance.now();
          performance.mark(`${count} laps: click`);
          card.click();
        }), { id: names[laps].id, name: names[laps].name, count: answers[laps].laps });
        const timing = (await answered).timing();
        const waited = timing.responseEnd - timing.requestStart;
        times[laps].table.push(measured.table);
        times[laps].analysis.push(measured.analysis);
        times[laps].answer.push(waited);
        times[laps].ownTable.push(measured.table - waited);
        times[laps].ownAnalysis.push(measured.analysis - waited);
      }
    }
    await page.waitForTimeout(1000);
    await cdp.send('Tracing.end');
    await finished;
    if (traceDir) {
      mkdirSync(traceDir, { recursive: true });
      writeFileSync(join(traceDir, `open-session-${dists.indexOf(dist)}.json`), JSON.stringify({ traceEvents: events }));
    }

    // Each open's click and lap table (the page's marks) and the moment the run's worker had read
    // the answer's last byte (its mark): the part before is the service's answer and its way into
    // the page, the part after the front end's own work.
    const marks = events.filter((e) => e.cat?.includes('blink.user_timing') && e.ph !== 'e').sort((a, b) => a.ts - b.ts);
    const read = Object.fromEntries(sizes.map((n) => [n, { toByte: [], fromByte: [] }]));
    for (const click of marks.filter((m) => / laps: click$/.test(m.name))) {
      const laps = Number(click.name.split(' ')[0]);
      const table = marks.find((m) => m.ts > click.ts && m.name === `${laps} laps: table`);
      const byte = table && marks.findLast((m) => m.ts > click.ts && m.ts < table.ts && m.name === 'run answer read');
      if (!byte) continue;
      read[laps].toByte.push((byte.ts - click.ts) / 1000);
      read[laps].fromByte.push((table.ts - byte.ts) / 1000);
    }
    const { tasks } = rendererMainTasks(events);
    const longest = tasks.reduce((m, e) => Math.max(m, (e.dur ?? 0) / 1000), 0);
    // What the longest task did: its largest pieces of work.
    const top = tasks.reduce((best, e) => (!best || (e.dur ?? 0) > (best.dur ?? 0) ? e : best), null);
    const pieces = top ? events.filter((e) => e.ph === 'X' && e !== top && e.pid === top.pid && e.tid === top.tid && e.ts >= top.ts &&
      e.ts + (e.dur ?? 0) <= top.ts + top.dur && !/RunTask/.test(e.name)).sort((a, b) => b.dur - a.dur).slice(0, 4)
      .map((e) => `${e.name}${e.args?.data?.functionName ? ' ' + e.args.data.functionName : ''} ${(e.dur / 1000).toFixed(0)} ms`) : [];
    const longestCpu = tasks.reduce((m, e) => Math.max(m, (e.tdur ?? 0) / 1000), 0);
    const over = tasks.filter((e) => (e.dur ?? 0) > 100_000).length;

    const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
    console.log(`front end ${dist}:`);
    for (const laps of sizes) {
      const t = times[laps];
      // The goals for click → lap table, the wait for the answer included.
      const goal = laps <= 10 ? 300 : 600;
      console.log(`  ${laps} laps: click → lap table median ${median(t.table).toFixed(0)} ms (max ${Math.max(...t.table).toFixed(0)}; goal ${goal} ms), ` +
        `click → analysis drawn median ${median(t.analysis).toFixed(0)} ms (max ${Math.max(...t.analysis).toFixed(0)}) over ${rounds} opens`);
      console.log(`           of which the answer (request sent → last byte in) median ${median(t.answer).toFixed(0)} ms; the rest, the front end's own: ` +
        `to the lap table ${median(t.ownTable).toFixed(0)} ms (max ${Math.max(...t.ownTable).toFixed(0)}), to the analysis ${median(t.ownAnalysis).toFixed(0)} ms ` +
        `(max ${Math.max(...t.ownAnalysis).toFixed(0)})`);
      const r = read[laps];
      if (r.fromByte.length) {
        console.log(`           as the page sees it: click → the answer's last byte read in the run's worker median ${median(r.toByte).toFixed(0)} ms; ` +
          `from there to the lap table median ${median(r.fromByte).toFixed(0)} ms (max ${Math.max(...r.fromByte).toFixed(0)})`);
      }
    }
    console.log(`  main thread over the opens with the live stream running: longest task ${longest.toFixed(0)} ms ` +
      `(its own CPU time ${longestCpu.toFixed(0)} ms: ${pieces.join(', ')}), ${over} tasks over 100 ms (target: none over 100 ms)`);
    if (errors.length) console.log('  page errors: ' + errors.join(' | '));
    await page.close();
  }
  const [load1] = loadavg();
  console.log(`machine: load average ${load1.toFixed(1)} on ${cpus().length} cores at the end`);
} finally {
  live?.kill();
  for (const web of webs) await web.close();
  await stopAll({ browser, service, dataDir });
}
