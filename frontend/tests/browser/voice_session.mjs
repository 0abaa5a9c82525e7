// Drives the voice engineer in headless Chromium against the real service and the speech worker,
// and exits non-zero on the first failed check. The caller runs us in network and mount
// namespaces of our own: only loopback exists, and /etc/hosts there sends the built-in
// manifest's download and model hosts to 127.0.0.1, where the HTTPS stand-in listens on 443
// with a certificate of a CA made here.
//   node voice_session.mjs WORK_DIR
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, cpSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, driveConsole, freeUdpPort, launchBrowser, openPage, repoRoot, startService, startStatic } from './harness.mjs';

const work = process.argv[2];
const pki = join(work, 'pki');
const hosts = ['downloads.quillstep.invalid', 'models.quillstep.invalid'];
const step = (text) => console.log('voice check: ' + text);

function ssl(...args) {
  const r = spawnSync('/usr/bin/openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  assert.equal(r.status, 0, String(r.stderr));
}
mkdirSync(pki, { recursive: true });
ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Voice Test CA', '-keyout', `${pki}/ca.key`, '-out', `${pki}/ca.pem`);
ssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${hosts[0]}`, '-keyout', `${pki}/server.key`, '-out', `${pki}/server.csr`);
writeFileSync(`${pki}/ext.cnf`, 'subjectAltName=' + hosts.map((h) => 'DNS:' + h).join(',') + '\n');
ssl('x509', '-req', '-in', `${pki}/server.csr`, '-CA', `${pki}/ca.pem`, '-CAkey', `${pki}/ca.key`, '-CAcreateserial', '-days', '2',
  '-extfile', `${pki}/ext.cnf`, '-out', `${pki}/server.pem`);

// The stand-in serves the build's own component archives and model files by their names.
const www = join(work, 'www');
cpSync(join(buildDir, 'bin/VoiceComponents'), www, { recursive: true });
const standin = spawn('/usr/bin/python3', [join(repoRoot, 'tools/voice_https_standin.py'), www, `${pki}/server.pem`, `${pki}/server.key`, '443'],
  { stdio: ['pipe', 'pipe', 'inherit'] });
await new Promise((ok) => standin.stdout.once('data', ok));

// A copy of the application without the bundled components beside it: every component comes
// from the stand-in.
const program = join(work, 'app/quillstep');
mkdirSync(join(work, 'app'));
copyFileSync(join(buildDir, 'bin/quillstep'), program);
const dataDir = join(work, 'data');
mkdirSync(dataDir);
const service = await startService(dataDir, await freeUdpPort(), { program, env: { ...process.env, QUILLSTEP_VOICE_CA_FILE: `${pki}/ca.pem` } });
const web = await startStatic();
process.env.QUILL_BROWSER_LOCALE = 'en-US';
const browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
const api = async (path) => (await fetch(`http://127.0.0.1:${service.port}${path}`, { headers: { Authorization: 'Bearer ' + service.token } })).json();

// What the page asks the service to say and what it plays, recorded beside the real calls.
function recordSpeech() {
  const log = { speak: [], sources: [], contexts: [] };
  window.__voiceLog = log;
  const realFetch = window.fetch;
  window.fetch = async (input, init) => {
    const url = String(input?.url ?? input);
    if (!url.includes('/api/engineer/speak')) return realFetch(input, init);
    const body = JSON.parse(init?.body ?? '{}');
    const entry = { kind: body.kind, context: body.context ?? null, status: null, text: null };
    log.speak.push(entry);
    const response = await realFetch(input, init);
    entry.status = response.status;
    entry.text = response.headers.get('X-Engineer-Text');
    return response;
  };
  const RealContext = window.AudioContext;
  window.AudioContext = class extends RealContext {
    constructor(...args) {
      super(...args);
      log.contexts.push(this);
    }
  };
  const proto = AudioBufferSourceNode.prototype;
  const start = proto.start;
  const stop = proto.stop;
  proto.start = function (...args) {
    const record = { started: performance.now(), stopped: false, ended: false };
    log.sources.push(record);
    this.__record = record;
    this.addEventListener('ended', () => { record.ended = true; });
    return start.apply(this, args);
  };
  proto.stop = function (...args) {
    if (this.__record) this.__record.stopped = true;
    return stop.apply(this, args);
  };
}

let failed = false;
try {
  const { page } = await openPage(browser, web.url + '/index.html', {
    connection: { port: service.port, token: service.token, updatesConfigured: false }, language: 'en',
  }, recordSpeech);
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('#settings-tab-engineer').click();
  const panel = page.locator('section.voice-engineer');

  // The package's size and licence before the download.
  const size = panel.getByTestId('voice-package-size');
  await size.waitFor({ timeout: 20000 });
  const en = (await api('/api/engineer/voices')).packages.en;
  assert.equal(en.status, 'missing');
  assert.equal(await size.innerText(), `${Math.ceil(en.bytes / 1_000_000)} MB · ${en.license}`);
  assert.ok(en.license.length > 0);
  step('size and licence shown');

  // Progress shows while the package downloads, then the ready text.
  await page.evaluate(() => {
    window.__progressSeen = false;
    new MutationObserver(() => {
      if (document.querySelector('section.voice-engineer progress')) window.__progressSeen = true;
    }).observe(document.body, { subtree: true, childList: true });
  });
  await panel.getByRole('button', { name: 'Download voices' }).click();
  await panel.getByTestId('voice-status').getByText('Voice package installed').waitFor({ timeout: 180000 });
  assert.equal(await page.evaluate(() => window.__progressSeen), true);
  step('download progress and "Voice package installed" shown');

  // The test call-out plays through a running audio context, with its caption.
  await panel.getByRole('button', { name: 'Test voice' }).click();
  await page.waitForFunction(() => window.__voiceLog.sources.length > 0, null, { timeout: 60000 });
  const test = await page.evaluate(() => ({
    speak: window.__voiceLog.speak.map((s) => ({ ...s })), state: window.__voiceLog.contexts.map((c) => c.state),
  }));
  assert.deepEqual(test.state, ['running']);
  assert.equal(test.speak[0].kind, 'test');
  assert.equal(test.speak[0].status, 200);
  const testCaption = decodeURIComponent(test.speak[0].text);
  assert.ok(testCaption.length > 0);
  await panel.getByTestId('voice-caption').getByText(testCaption, { exact: true }).waitFor();
  step('test voice played with its caption');

  // The engineer on, then a drive from the grid: the start call-out, then the first lap's.
  await panel.getByRole('switch', { name: 'Enable engineer' }).check();
  await page.waitForFunction(() => !window.__voiceLog.sources.some((s) => !s.ended && !s.stopped), null, { timeout: 30000 });
  const driven = driveConsole(service, ['--laps', '3', '--rate', '180']);
  const kinds = () => page.evaluate(() => window.__voiceLog.speak.map((s) => s.kind));
  await page.waitForFunction(() => window.__voiceLog.speak.some((s) => s.kind === 'race_start' && s.status === 200), null, { timeout: 30000 });
  const startText = decodeURIComponent(await page.evaluate(() => window.__voiceLog.speak.find((s) => s.kind === 'race_start').text));
  await panel.getByTestId('voice-caption').getByText(startText, { exact: true }).waitFor({ timeout: 30000 });
  // The dashboard's radio card reads the engineer's last caption, and offers no unlock once the
  // audio runs; the settings stay mounted behind it.
  await page.locator('[data-screen="dashboard"]').click();
  await page.waitForFunction(() => {
    const caption = document.querySelector('[data-testid="voice-caption"]')?.textContent;
    return caption && document.querySelector('[data-testid="radio-line"]')?.textContent === caption;
  }, null, { timeout: 30000 });
  assert.equal(await page.locator('.radio-unlock').count(), 0);
  await page.locator('[data-screen="settings"]').click();
  await page.locator('#settings-tab-engineer').click();
  step('the radio card shows the caption');
  await page.waitForFunction(() => window.__voiceLog.speak.some((s) => s.kind === 'lap' && s.status === 200), null, { timeout: 60000 });
  const spoken = await kinds();
  assert.ok(spoken.indexOf('race_start') < spoken.indexOf('lap'), JSON.stringify(spoken));
  // The lap's sentence plays with its caption; switching off in the middle of it stops it.
  await page.waitForFunction(() => {
    const log = window.__voiceLog;
    const lap = log.speak.find((s) => s.kind === 'lap');
    return lap && document.querySelector('[data-testid="voice-caption"]')?.textContent === decodeURIComponent(lap.text) &&
      log.sources.some((s) => !s.ended && !s.stopped);
  }, null, { timeout: 30000 });
  step('race_start then lap spoken, captions shown: ' + JSON.stringify(spoken));
  const before = await page.evaluate(() => window.__voiceLog.speak.length);
  await panel.getByRole('switch', { name: 'Enable engineer' }).uncheck();
  await page.waitForFunction(() => window.__voiceLog.sources.every((s) => s.ended || s.stopped), null, { timeout: 60000 });
  const playing = await page.evaluate(() => window.__voiceLog.sources.at(-1));
  assert.equal(playing.stopped, true);
  assert.equal(await panel.getByTestId('voice-caption').innerText(), '');
  // Nothing that was waiting is spoken afterwards while the drive goes on.
  await Promise.race([driven, new Promise((ok) => setTimeout(ok, 3000))]);
  assert.equal(await page.evaluate(() => window.__voiceLog.speak.length), before);
  step('switching off stopped the sound and nothing queued was spoken');
  await driven;
  await page.close();
} catch (error) {
  failed = true;
  console.error(error);
  console.error(service.stderr().slice(-4000));
} finally {
  await browser.close();
  await web.close();
  await service.stop();
  standin.stdin.end();
}
process.exit(failed ? 1 : 0);
