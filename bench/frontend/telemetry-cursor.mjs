// The telemetry screen under the arrow keys: two archived laps of 7,200 samples each (two minutes
// at 60 Hz, every channel of the charts recorded), both charted with their full telemetry loaded,
// and the cursor stepped with the arrow keys. A step's time runs from the key's arrival to the end
// of the layout that follows React's update (the page forces it), so it measures the work, not the
// wait for the next display frame. Prints figures, asserts nothing.
//   node bench/frontend/telemetry-cursor.mjs [--steps N]   (after `make build`; uses build/ or
//   QUILL_BUILD_DIR; needs bin/quillstep-op)
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { cpus, loadavg } from 'node:os';
import { buildDir, freeUdpPort, launchBrowser, openPage, startService, startStatic, stopAll, tempDir } from '../../frontend/tests/browser/harness.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const steps = Number(arg('--steps', '300'));
const rows = 7200;
const rate = 60;

const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
};

// One lap of a closed circuit with four corners: the car brakes into each, turns through it and
// accelerates out. `pace` scales the speed, so the second lap is a little faster.
function lapSamples(lapNumber, pace, startMs, packetStart) {
  const radiusX = 520, radiusZ = 300;
  const samples = [];
  let angle = 0;
  let distance = 0;
  for (let i = 0; i < rows; i++) {
    const t = i / rate;
    const phase = (i / rows) * 4 * 2 * Math.PI;
    const corner = Math.max(0, Math.cos(phase)); // 1 in the middle of each corner
    const speed = pace * (175 - 95 * corner ** 2);
    const braking = Math.max(0, Math.sin(phase)) < 0.35 && Math.cos(phase) > 0.2 && Math.cos(phase) < 0.95;
    const throttle = braking ? 0 : Math.min(100, 35 + 65 * (1 - corner));
    const brake = braking ? 60 + 30 * corner : 0;
    const gear = Math.max(2, Math.min(6, Math.round(speed / 32)));
    const rpm = 3000 + ((speed % 32) / 32) * 4500;
    const x = radiusX * Math.cos(angle);
    const z = radiusZ * Math.sin(angle);
    const step = speed / 3.6 / rate;
    distance += step;
    angle = ((2 * Math.PI) * distance) / 2650;
    const tyre = (k) => 78 + 9 * corner + k + 2 * Math.sin(phase / 3);
    samples.push({
      timestamp: new Date(startMs + i * (1000 / rate)).toISOString().replace('Z', '000Z'),
      session_id: 'bench-cursor',
      lap_number: lapNumber,
      lap_distance_m: distance,
      speed_kph: speed,
      rpm,
      throttle,
      brake,
      gear,
      steering: 0.4 * corner * Math.sign(Math.sin(phase / 2)),
      pos_x: x,
      pos_y: 12,
      pos_z: z,
      extras: {
        packet_id: packetStart + i,
        lap_elapsed_s: t,
        steering_available: true,
        lateral_g: 1.6 * corner * Math.sign(Math.sin(phase / 2)),
        longitudinal_g: braking ? -1.2 : throttle / 100 * 0.5,
        vertical_g: 1 + 0.05 * Math.sin(phase * 7),
        slip: 0.02 + 0.04 * corner,
        fuel_level: 40 - (lapNumber - 1) * 1.9 - (1.9 * i) / rows,
        tyre_temp_fl: tyre(0), tyre_temp_fr: tyre(1), tyre_temp_rl: tyre(-2), tyre_temp_rr: tyre(-1),
      },
    });
  }
  return samples;
}

// Runs the operations through quillstep-op, one request a line; answers in order.
async function operations(requests) {
  const proc = spawn(join(buildDir, 'bin/quillstep-op'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  const done = new Promise((ok) => proc.on('exit', ok));
  proc.stdin.end(requests.map((r) => JSON.stringify(r)).join('\n') + '\n');
  await done;
  return out.trim().split('\n').map((line) => JSON.parse(line));
}

const dataDir = tempDir('quill-bench-cursor-');
const started = Date.UTC(2026, 0, 10, 12, 0, 0);
const lapTimes = [rows / rate, rows / rate];
const made = await operations([1, 2].map((n) => ({
  op: 'run_completed_lap', samples: lapSamples(n, n === 1 ? 1 : 1.01, started + (n - 1) * 120_000, (n - 1) * rows),
  lap_number: n, lap_time_s: lapTimes[n - 1], telemetry_complete: true, sectors: [40, 40, 40],
})));
const laps = made.map((answer, i) => {
  if (!answer?.lap) throw new Error('run_completed_lap: ' + JSON.stringify(answer).slice(0, 200));
  return { ...answer.lap, lap_number: i + 1, lap_time_s: lapTimes[i] - i * 0.8 };
});
const startedAt = new Date(started).toISOString().slice(0, 19);
const saved = await operations([{
  op: 'save_archive', path: join(dataDir, 'player_runs.sqlite3'), staged_full: null,
  rows: [{
    session_id: 'bench-cursor', display_name: 'Cursor bench', track_name: 'Bench Circuit', car_id: 3400, car_name: 'Bench Car',
    car_category: 'Gr.3', started_at: startedAt, updated_at: startedAt, status: 'completed', laps_count: 2, laps_completed: 2,
    recording_source: 'live', is_favorite: false, laps,
  }],
}]);
if (saved[0] && typeof saved[0] === 'object' && 'error' in saved[0]) throw new Error('save_archive: ' + saved[0].error);

const service = await startService(dataDir, await freeUdpPort());
const web = await startStatic();
const browser = await launchBrowser();
try {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: { port: service.port, token: service.token, updatesConfigured: false } });
  await page.getByRole('button', { name: 'Телеметрия' }).click();
  await page.locator('.chart[data-channel="speed"] path.line-a').first().waitFor({ state: 'attached', timeout: 30000 });
  if (!(await page.locator('.chart[data-channel="speed"] path.line-b').count())) {
    await page.getByRole('button', { name: 'Круг B' }).click();
    await page.locator('[role="option"]:not([aria-disabled="true"]):not([aria-selected="true"])').first().click();
    await page.locator('.chart[data-channel="speed"] path.line-b').first().waitFor({ state: 'attached', timeout: 30000 });
  }
  // Both laps' full telemetry is loaded before the keys are pressed.
  await page.waitForFunction(() => (document.querySelector('.source-line')?.textContent ?? '').split('~60 Hz').length === 3, null, { timeout: 60000 });
  const charts = await page.locator('.chart svg.chart-svg').count();
  const series = await page.locator('.chart svg.chart-svg path.line-a, .chart svg.chart-svg path.line-b').count();

  await page.evaluate(() => {
    const w = window;
    w.__steps = [];
    w.__paints = [];
    let begun = 0;
    window.addEventListener('keydown', () => { begun = performance.now(); }, true);
    window.addEventListener('keydown', () => {
      // After React's own handling (its update is flushed in a microtask queued before this one).
      queueMicrotask(() => {
        void document.body.getBoundingClientRect();
        void document.querySelector('.charts')?.scrollHeight;
        w.__steps.push(performance.now() - begun);
      });
    });
    // Chromium's own view (event timing, in 8 ms steps): from the key to the next paint, the wait
    // for the display frame included. It reports only presses of 16 ms or more.
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name === 'keydown') w.__paints.push(e.duration);
    }).observe({ type: 'event', durationThreshold: 16 });
  });
  await page.locator('.charts').focus();
  for (let i = 0; i < steps; i++) {
    await page.keyboard.press(i < steps / 2 ? 'ArrowRight' : 'ArrowLeft');
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));
  }
  const times = await page.evaluate(() => window.__steps);
  const paints = await page.evaluate(() => window.__paints);
  const cursor = await page.getByTestId('chart-window').innerText();
  console.log(`telemetry screen: ${charts} charts (${series} lap lines) over two laps of ${rows} rows, window ${cursor}`);
  console.log(`cursor step: p50 ${percentile(times, 50).toFixed(2)} ms, p95 ${percentile(times, 95).toFixed(2)} ms, max ${Math.max(...times).toFixed(2)} ms over ${times.length} arrow-key steps (target p95 < 16 ms)`);
  console.log(`key to next paint (event timing): ${times.length - paints.length} of ${times.length} presses under 16 ms` +
    (paints.length ? `; the others p50 ${percentile(paints, 50)} ms, p95 ${percentile(paints, 95)} ms` : ''));
  console.log(`machine: load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores at the end`);
  if (errors.length) console.log('page errors: ' + errors.join('; '));
  await page.close();
} finally {
  await stopAll({ browser, web, service, dataDir });
}
