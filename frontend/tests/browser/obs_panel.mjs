// What the OBS tab's browser tests share: the stand-in OBS, a relay that holds OBS's answers back,
// a read of an input's settings over OBS's own WebSocket protocol, and the auto-apply drive that
// the stand-in test and the real OBS Studio session both run.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createConnection, createServer } from 'node:net';
import { join } from 'node:path';
import { layoutDimensions } from '../../../native/src/obs/page/layout.mjs';
import { openPage, repoRoot } from './harness.mjs';
import { PATIENCE_MS } from './until.mjs';

// The stand-in OBS on loopback; its first output line is the port it bound.
export async function startObsStandin(logFile, extra = []) {
  const proc = spawn('/usr/bin/python3', [join(repoRoot, 'native/tests/obs/obs_standin.py'), '--log', logFile, ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((ok, fail) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) ok(Number(out.split('\n')[0]));
    });
    proc.on('exit', (code) => fail(new Error('stand-in OBS exited ' + code)));
  });
  return { port, log: logFile, stop: () => new Promise((ok) => { proc.once('exit', ok); proc.kill('SIGTERM'); }) };
}

export async function freeTcpPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

// A relay on 127.0.0.1 in front of an OBS port that hands on everything OBS sends `delayMs`
// later, in order, and the client's bytes at once: the real OBS answering as a slow one does.
export async function startSlowRelay(targetPort, delayMs) {
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = createConnection({ host: '127.0.0.1', port: targetPort });
    sockets.add(client).add(upstream);
    // Timers of one length fire in the order they were set, so OBS's bytes keep their order.
    upstream.on('data', (chunk) => setTimeout(() => { if (!client.destroyed) client.write(chunk); }, delayMs));
    client.on('data', (chunk) => upstream.write(chunk));
    upstream.on('close', () => setTimeout(() => client.destroy(), delayMs));
    client.on('close', () => upstream.destroy());
    upstream.on('error', () => {});
    client.on('error', () => {});
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    port: server.address().port,
    close: () => { for (const s of sockets) s.destroy(); return new Promise((ok) => server.close(ok)); },
  };
}

// The settings OBS holds for one input, asked over OBS's WebSocket protocol from a page of the
// static server (a secure context, so the password's digests are at hand): its icon, which runs no
// script of its own.
export async function obsInputSettings(browser, web, { port, password }, inputName) {
  const page = await browser.context.newPage();
  try {
    await page.goto(web.url + '/icon.svg');
    return await page.evaluate(async ({ port, password, inputName }) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}`);
      const queue = [];
      const waiting = [];
      ws.onmessage = (e) => (waiting.length ? waiting.shift().ok(JSON.parse(e.data)) : queue.push(JSON.parse(e.data)));
      ws.onclose = (e) => waiting.splice(0).forEach((w) => w.fail(new Error('OBS closed the probe: ' + e.code)));
      const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((ok, fail) => waiting.push({ ok, fail })));
      const hello = await next();
      const identify = { rpcVersion: 1, eventSubscriptions: 0 };
      const challenge = hello.d.authentication;
      if (challenge) {
        const sha = async (text) => btoa(String.fromCharCode(...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)))));
        identify.authentication = await sha((await sha(password + challenge.salt)) + challenge.challenge);
      }
      ws.send(JSON.stringify({ op: 1, d: identify }));
      await next();
      ws.send(JSON.stringify({ op: 6, d: { requestType: 'GetInputSettings', requestId: 'probe', requestData: { inputName } } }));
      const answer = await next();
      ws.close();
      return answer.d.responseData?.inputSettings ?? null;
    }, { port, password: password ?? '', inputName });
  } finally {
    await page.close();
  }
}

// Runs in the page ahead of its scripts: every OBS control request's start and end (with the
// source size it sent) and every change of the "applied" notice (with the source size the panel
// shows then), in one ordered log; and `__obsSetWidgetSize`, which moves the layout editor's
// "Widget size" slider as a drag does.
function recordObsControl(appliedText) {
  const log = [];
  window.__obsLog = log;
  window.__obsSetWidgetSize = (value) => {
    const label = [...document.querySelectorAll('.obs-editor .obs-slider')].find((l) => l.textContent.includes('Widget size'));
    const input = label.querySelector('input');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, String(value));
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const pageFetch = window.fetch;
  window.fetch = async (input, init) => {
    const action = /\/api\/obs\/control\/(\w+)/.exec(String(input?.url ?? input))?.[1];
    if (!action) return pageFetch(input, init);
    let sent = null;
    try { sent = JSON.parse(init?.body ?? 'null'); } catch { /* not JSON */ }
    const size = sent && typeof sent.width === 'number' ? `${sent.width} × ${sent.height} px` : null;
    log.push({ at: 'start', action, size });
    try {
      const answer = await pageFetch(input, init);
      log.push({ at: 'end', action, size, ok: answer.ok });
      return answer;
    } catch (e) {
      log.push({ at: 'end', action, size, ok: false });
      throw e;
    }
  };
  let last = '';
  new MutationObserver(() => {
    const shown = [...document.querySelectorAll('.obs-control [role="status"]')].some((e) => e.textContent === appliedText);
    const size = document.querySelector('[data-testid="obs-source-size"]')?.textContent ?? null;
    const now = JSON.stringify([shown, size]);
    if (now !== last) log.push({ at: 'notice', shown, size });
    last = now;
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const sourceSize = (scale) => {
  const d = layoutDimensions({ width: 240, height: 120 }, 'speed', 'compact', { scale });
  return { width: d.sourceWidth, height: d.sourceHeight, text: `${d.sourceWidth} × ${d.sourceHeight} px` };
};

// The OBS tab with the speed widget's source in OBS's current scene selected and auto-apply on:
// a size changed while an apply of an earlier one runs reaches OBS once that apply ends, with no
// scene refresh in between, and "Changes applied in OBS." shows only while the panel's size is the
// one OBS holds. `obs` names the OBS port the panel connects to, `probe` the one read back, and
// the speed widget source `input`; the service's overlay must be on.
export async function autoApplyDuringApply({ browser, web, service, obs, probe, input, password = '', remember = false }) {
  const { page, errors } = await openPage(browser, web.url + '/index.html', {
    connection: { port: service.port, token: service.token, updatesConfigured: false }, language: 'en',
  }, { content: `(${recordObsControl})(${JSON.stringify('Changes applied in OBS.')});` });
  await page.locator('[data-screen="settings"]').click();
  await page.getByRole('tab', { name: 'OBS' }).click();
  await page.getByTestId('obs-badge').getByText('Ready to connect').waitFor({ timeout: PATIENCE_MS });
  const control = page.locator('.obs-control');
  await control.getByLabel('Port', { exact: true }).fill(String(obs.port));
  if (password) await control.getByLabel('Password', { exact: true }).fill(password);
  if (remember) await control.getByLabel('Remember password on this device').check();
  await control.getByRole('button', { name: 'Connect' }).click();
  await control.getByLabel('Scene', { exact: true }).waitFor({ timeout: PATIENCE_MS });
  await page.waitForFunction((name) => document.querySelector('.obs-control select[aria-label="Existing widget in this scene"]')
    ?.selectedOptions[0]?.textContent === name, input, { timeout: PATIENCE_MS });
  await control.getByLabel('Automatically apply changes to the selected widget').check();

  const log = () => page.evaluate(() => window.__obsLog);
  // Rounds of two sizes; a round whose second apply a timed scene refresh happened to precede
  // shows nothing, and the next round tries again.
  let clean = null;
  for (const [first, second] of [[120, 150], [130, 160], [140, 170]]) {
    const a = sourceSize(first);
    const b = sourceSize(second);
    await page.evaluate((v) => window.__obsSetWidgetSize(v), first);
    await page.waitForFunction((size) => window.__obsLog.some((e) => e.at === 'start' && e.action === 'apply' && e.size === size),
      a.text, { timeout: PATIENCE_MS });
    // The second size is set only while the first one's apply is still under way.
    const during = await page.evaluate(({ size, value }) => {
      const log = window.__obsLog;
      const start = log.findLastIndex((e) => e.at === 'start' && e.action === 'apply' && e.size === size);
      const running = !log.slice(start + 1).some((e) => e.at === 'end');
      if (running) window.__obsSetWidgetSize(value);
      return running;
    }, { size: a.text, value: second });
    assert.ok(during, `the apply of ${first} % ended before the change to ${second} %: the drive needs a slower OBS`);
    // The second size confirmed by OBS, and held there.
    await page.waitForFunction((size) => window.__obsLog.some((e) => e.at === 'end' && e.action === 'apply' && e.ok && e.size === size),
      b.text, { timeout: PATIENCE_MS });
    const held = await obsInputSettings(browser, web, probe, input);
    assert.deepEqual([held?.width, held?.height], [b.width, b.height]);
    assert.match(held.url, new RegExp(`[#&]scale=${second}(&|$)`));
    const entries = await log();
    const firstStart = entries.findLastIndex((e) => e.at === 'start' && e.action === 'apply' && e.size === a.text);
    const firstEnd = entries.findIndex((e, i) => i > firstStart && e.at === 'end');
    const secondStart = entries.findIndex((e) => e.at === 'start' && e.action === 'apply' && e.size === b.text);
    assert.ok(firstEnd > firstStart && secondStart > firstEnd, JSON.stringify(entries));
    if (entries.slice(firstEnd, secondStart).some((e) => e.at === 'start')) continue;
    // Once OBS held it, the notice said so (a timed refresh may clear it soon after).
    await page.waitForFunction(({ size, from }) => window.__obsLog.slice(from).some((e) => e.at === 'notice' && e.shown && e.size === size),
      { size: b.text, from: secondStart }, { timeout: PATIENCE_MS });
    clean = { first, second };
    break;
  }
  assert.ok(clean, 'in every round the second size reached OBS only after a scene refresh');

  // The notice spoke only of what OBS held: each time it showed, the panel's size was that of the
  // last apply OBS had confirmed.
  let confirmed = null;
  for (const e of await log()) {
    if (e.at === 'end' && e.action === 'apply' && e.ok) confirmed = e.size;
    if (e.at === 'notice' && e.shown) assert.equal(e.size, confirmed, 'the notice showed "Changes applied in OBS." over a size OBS did not hold');
  }
  assert.deepEqual(errors, []);
  return page;
}
