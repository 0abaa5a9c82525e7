// The dashboard under a live drive: the stand-in console sends at 60 Hz into the real service
// while headless Chromium shows the dashboard; Chromium's performance timeline (CDP tracing)
// gives dropped frames, long tasks and the main thread's busy share. Prints figures, asserts
// nothing. QUILL_BENCH_SECONDS sets the drive's length (default 120).
//   node bench/frontend/live-dashboard.mjs   (after `make build`; uses build/ or QUILL_BUILD_DIR)
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { cpus, loadavg } from 'node:os';
import { buildDir, freeUdpPort, launchBrowser, openPage, rendererMainTasks, startService, startStatic, stopAll, tempDir } from '../../frontend/tests/browser/harness.mjs';

const seconds = Number(process.env.QUILL_BENCH_SECONDS ?? 120);
const dataDir = tempDir('quill-bench-');
const service = await startService(dataDir, await freeUdpPort());
const web = await startStatic();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: { port: service.port, token: service.token, updatesConfigured: false } });
  // The live socket is open: waiting, or (on a slow start) no telemetry once the receiver's first
  // status has passed.
  await page.locator('.live-status').getByText(/^PS5: (ожидание телеметрии|нет телеметрии)$/).waitFor({ timeout: 20000 });
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
  const finished = new Promise((ok) => cdp.once('Tracing.tracingComplete', ok));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'toplevel'] },
  });
  const started = Date.now();
  const sender = spawn(join(buildDir, 'bin/quillstep-console'), ['--send', String(service.udpPort), '--count', String(seconds * 60), '--rate', '60'], { stdio: 'ignore' });
  await page.locator('.live-status').getByText('PS5: телеметрия поступает').waitFor({ timeout: 20000 });
  await new Promise((ok) => sender.on('exit', ok));
  const wallMs = Date.now() - started;
  await cdp.send('Tracing.end');
  await finished;

  const { onMain, tasks } = rendererMainTasks(events);
  const busyMs = tasks.reduce((s, e) => s + (e.dur ?? 0), 0) / 1000;
  const longest = tasks.reduce((m, e) => Math.max(m, (e.dur ?? 0) / 1000), 0);
  const longTasks = tasks.filter((e) => (e.dur ?? 0) > 50_000).length;
  // The same in the thread's own CPU time: on a loaded machine a task's wall time also holds the
  // time the thread waited for a core.
  const cpuMs = tasks.reduce((s, e) => s + (e.tdur ?? 0), 0) / 1000;
  const longestCpu = tasks.reduce((m, e) => Math.max(m, (e.tdur ?? 0) / 1000), 0);
  const longCpuTasks = tasks.filter((e) => (e.tdur ?? 0) > 50_000).length;
  const [load1] = loadavg();
  const drawn = events.filter((e) => e.name === 'DrawFrame').length;
  const dropped = events.filter((e) => e.name === 'DroppedFrame').length;
  const frames = drawn + dropped;
  process.stdout.write([
    `live dashboard, ${seconds} s at 60 Hz (wall ${(wallMs / 1000).toFixed(1)} s)`,
    `frames: ${drawn} drawn, ${dropped} dropped (${frames ? ((100 * dropped) / frames).toFixed(2) : 'n/a'} %)`,
    `main thread: ${tasks.length} tasks, ${longTasks} over 50 ms, longest ${longest.toFixed(1)} ms, busy ${((100 * busyMs) / wallMs).toFixed(1)} %`,
    `main thread CPU time: ${longCpuTasks} tasks over 50 ms, longest ${longestCpu.toFixed(1)} ms, busy ${((100 * cpuMs) / wallMs).toFixed(1)} %`,
    `machine: load average ${load1.toFixed(1)} on ${cpus().length} cores at the end (targets: dropped < 1 %, no task > 50 ms, busy < 25 %)`,
  ].join('\n') + '\n');
  // Where the main thread's time went (complete events by name, nested ones included).
  const byName = new Map();
  for (const e of events) if (onMain(e) && e.ph === 'X' && !tasks.includes(e)) byName.set(e.name, (byName.get(e.name) ?? 0) + (e.dur ?? 0) / 1000);
  const top = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([n, ms]) => `${n} ${ms.toFixed(0)} ms`).join(', ');
  process.stdout.write(`main thread by event: ${top}\n`);
  await page.close();
} finally {
  await stopAll({ browser, web, service, dataDir });
}
