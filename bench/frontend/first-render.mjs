// Front-end figures against the real service: time to the first dashboard render, the runs poll
// time (p50, p99) and the gzip size of what the page loads first. Prints figures, asserts none.
//   node bench/frontend/first-render.mjs [--data-dir DIR] [--renders N] [--polls N]
// DIR may hold an archive of generated sessions; without it a fresh data folder is used.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { distDir, freeUdpPort, launchBrowser, openPage, startService, startStatic, tempDir } from '../../frontend/tests/browser/harness.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const renders = Number(arg('--renders', '5'));
const polls = Number(arg('--polls', '200'));
const dataDir = arg('--data-dir', tempDir('quill-bench-fe-'));

const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

// What index.html loads before any dynamic import: itself, its scripts, styles and preloads.
const html = readFileSync(join(distDir, 'index.html'), 'utf8');
const firstFiles = ['index.html', ...[...html.matchAll(/(?:src|href)="\.\/([^"]+\.(?:js|css))"/g)].map((m) => m[1])];
const firstGzip = firstFiles.reduce((sum, f) => sum + gzipSync(readFileSync(join(distDir, f))).length, 0);

const service = await startService(dataDir, await freeUdpPort());
const web = await startStatic();
const browser = await launchBrowser();
try {
  const times = [];
  for (let i = 0; i < renders; i++) {
    const started = performance.now();
    const { page } = await openPage(browser, web.url + '/index.html', {
      connection: { port: service.port, token: service.token, updatesConfigured: false },
    });
    await page.locator('.side-bar').waitFor();
    await page.locator('.dashboard').waitFor();
    times.push(performance.now() - started);
    await page.close();
  }
  const pollTimes = [];
  let status = 0;
  for (let i = 0; i < polls; i++) {
    const started = performance.now();
    const r = await fetch(`http://127.0.0.1:${service.port}/api/runs?summary=true&include_progress=false`, {
      headers: { Authorization: 'Bearer ' + service.token },
    });
    await r.arrayBuffer();
    status = r.status;
    pollTimes.push(performance.now() - started);
  }
  console.log(`first dashboard render: median ${percentile(times, 50).toFixed(0)} ms, max ${Math.max(...times).toFixed(0)} ms over ${renders} page loads (target < 1000 ms)`);
  console.log(`runs poll (HTTP ${status}): p50 ${percentile(pollTimes, 50).toFixed(2)} ms, p99 ${percentile(pollTimes, 99).toFixed(2)} ms over ${polls} requests (target p99 < 250 ms)`);
  console.log(`loaded first: ${(firstGzip / 1024).toFixed(1)} KiB gzip in ${firstFiles.join(', ')} (target < 350 KiB)`);
} finally {
  await browser.close();
  await web.close();
  await service.stop();
}
