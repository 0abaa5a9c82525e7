// The OBS settings tab against the real service and the stand-in OBS Studio WebSocket server:
// switching the overlay on, copying a widget link, the preview frame's demo widget, connecting,
// the scene list, adding a widget source to a scene, auto-apply against a slow OBS (the stand-in
// and, in a namespace of its own, the real OBS Studio), the saved password; and every widget page
// in every language inside its box.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { freeUdpPort, launchBrowser, openPage, runUnshared, startService, startStatic, tempDir } from './harness.mjs';
import { autoApplyDuringApply, freeTcpPort, startObsStandin } from './obs_panel.mjs';
import { PATIENCE_MS, until } from './until.mjs';

let service, web, browser, dataDir, obs;
const here = import.meta.dirname;

before(async () => {
  dataDir = tempDir('quill-fe-data-');
  // A remembered OBS password is protected with a key of the user's configuration folder: this
  // run's own.
  mkdirSync(join(dataDir, 'config'));
  service = await startService(dataDir, await freeUdpPort(), { env: { ...process.env, XDG_CONFIG_HOME: join(dataDir, 'config') } });
  web = await startStatic();
  browser = await launchBrowser();
  obs = await startObsStandin(join(dataDir, 'obs-standin.jsonl'));
});

after(async () => {
  await obs?.stop();
  await browser?.close();
  await web?.close();
  await service?.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

const api = async (method, path, body) => {
  const r = await fetch(`http://127.0.0.1:${service.port}${path}`, {
    method, headers: { Authorization: 'Bearer ' + service.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return r.json();
};

// The overlay on, on a free port, so that a busy default port cannot decide the outcome.
async function overlayOn() {
  const status = await api('POST', '/api/obs', { port: await freeTcpPort(), enabled: true });
  assert.equal(status.active, true, JSON.stringify(status));
  return status;
}

test('the OBS tab: widgets on, a link copied, the demo preview, scenes listed and a widget added', async () => {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web.url });
  const { page, errors } = await openPage(browser, web.url + '/index.html', {
    connection: { port: service.port, token: service.token, updatesConfigured: false }, language: 'en',
  });
  await page.locator('[data-screen="settings"]').click();
  await page.getByRole('tab', { name: 'OBS' }).click();
  const panel = page.locator('.obs-panel');
  const toggle = panel.getByRole('switch');
  await page.waitForFunction(() => !document.querySelector('.obs-panel [role="switch"]')?.disabled);
  assert.equal(await page.getByTestId('obs-badge').innerText(), 'Disabled');

  // A free overlay port first, so that a busy default port cannot decide the outcome.
  await panel.getByText('Connection and security').click();
  await panel.getByLabel('Local port').fill(String(await freeTcpPort()));
  await panel.getByRole('button', { name: 'Apply port' }).click();
  await page.waitForFunction(() => !document.querySelector('.obs-panel [role="switch"]')?.disabled);
  await toggle.click();
  await page.getByTestId('obs-badge').getByText('Ready to connect').waitFor({ timeout: 15000 });

  // "Copy link" puts the keyed widget link on the clipboard.
  await panel.locator('.obs-editor').getByRole('button', { name: 'Copy link' }).click();
  await panel.getByText('Link copied', { exact: false }).waitFor();
  const link = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/overlay#/);
  assert.match(link, /[#&]key=[A-Za-z0-9_-]{43}(&|$)/);

  // The preview frame plays the demo widget.
  const preview = page.frameLocator('iframe.obs-preview');
  await preview.locator('#widget.demo').waitFor({ state: 'attached', timeout: 15000 });

  // Connect to the stand-in: its scenes are listed, and the widget is added to the chosen scene.
  const control = page.locator('.obs-control');
  await control.getByLabel('Port', { exact: true }).fill(String(obs.port));
  await control.getByRole('button', { name: 'Connect' }).click();
  const scene = control.getByLabel('Scene', { exact: true });
  await scene.waitFor({ timeout: 20000 });
  assert.deepEqual(await scene.locator('option').allInnerTexts(), ['Main', 'Pit wall']);
  await control.getByRole('button', { name: 'Add widget to scene' }).click();
  await control.getByText('Widget added to the selected scene.').waitFor({ timeout: 20000 });
  const created = readFileSync(obs.log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((m) => JSON.stringify(m).includes('CreateInput'));
  assert.ok(created.length > 0, 'OBS was asked to create the widget source');
  assert.match(JSON.stringify(created[0]), /key=[A-Za-z0-9_-]{43}/);
  assert.deepEqual(errors, []);
  await page.close();
});

const obsPassword = 'pit-wall-9481';

test('auto-apply against a slow OBS: a size changed during an apply follows it; the saved password and its box', async () => {
  await overlayOn();
  await api('POST', '/api/obs/control/disconnect', {});
  // Every answer of this stand-in comes 700 ms late, so an apply takes several seconds.
  const slow = await startObsStandin(join(dataDir, 'obs-slow.jsonl'), ['--delay-ms', '700', '--password', obsPassword]);
  try {
    const page = await autoApplyDuringApply({
      browser, web, service, obs: { port: slow.port }, probe: { port: slow.port, password: obsPassword },
      input: 'Speed old', password: obsPassword, remember: true,
    });
    const control = page.locator('.obs-control');
    await control.getByRole('button', { name: 'Disconnect' }).click();
    await control.getByRole('button', { name: 'Connect' }).waitFor({ timeout: PATIENCE_MS });

    // In every language the field shows its whole "saved" placeholder and the forget button is as
    // wide as its text, not the panel.
    const findings = [];
    for (const lang of ['ru', 'en', 'de', 'fr', 'es', 'it', 'pt', 'pl', 'nl', 'ja', 'uk']) {
      await page.evaluate((l) => localStorage.setItem('gt7.language', l), lang);
      await page.reload();
      await page.locator('[data-screen="settings"]').click();
      await page.locator('#settings-tab-obs').click();
      await page.waitForFunction(() => document.querySelector('.obs-control input[type="password"]')?.placeholder, null, { timeout: PATIENCE_MS });
      const m = await page.evaluate(() => {
        const ctx = document.createElement('canvas').getContext('2d');
        const width = (el, text) => { ctx.font = getComputedStyle(el).font; return ctx.measureText(text).width; };
        const edges = (el) => { const c = getComputedStyle(el); return ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth'].reduce((a, k) => a + parseFloat(c[k]), 0); };
        const field = document.querySelector('.obs-control input[type="password"]');
        const forget = document.querySelector('.obs-control .obs-forget');
        return {
          placeholder: field.placeholder, text: width(field, field.placeholder), room: field.getBoundingClientRect().width - edges(field),
          forget: forget.textContent, forgetWidth: forget.getBoundingClientRect().width, forgetNeeds: width(forget, forget.textContent) + edges(forget),
          panel: document.querySelector('.obs-control').getBoundingClientRect().width,
        };
      });
      if (m.text > m.room + 0.5) findings.push(`${lang}: "${m.placeholder}" needs ${m.text.toFixed(1)} px in a field of ${m.room.toFixed(1)} px`);
      if (m.forgetWidth > m.forgetNeeds + 2 || m.forgetWidth >= m.panel) findings.push(`${lang}: "${m.forget}" is ${m.forgetWidth.toFixed(1)} px wide for ${m.forgetNeeds.toFixed(1)} px of text`);
    }
    assert.deepEqual(findings, []);

    // Forgetting the password unticks "remember": the next connect with a typed password saves
    // nothing.
    await page.evaluate(() => localStorage.setItem('gt7.language', 'en'));
    await page.reload();
    await page.locator('[data-screen="settings"]').click();
    await page.locator('#settings-tab-obs').click();
    const remember = control.getByLabel('Remember password on this device');
    await until(() => remember.isChecked(), 'the remember box taking the saved password');
    await control.getByRole('button', { name: 'Forget saved password' }).click();
    await control.getByRole('button', { name: 'Forget saved password' }).waitFor({ state: 'detached', timeout: PATIENCE_MS });
    assert.equal(await remember.isChecked(), false, 'forgetting the password left "remember" ticked');
    await control.getByLabel('Password', { exact: true }).fill(obsPassword);
    await control.getByRole('button', { name: 'Connect' }).click();
    await control.getByLabel('Scene', { exact: true }).waitFor({ timeout: PATIENCE_MS });
    assert.equal((await api('GET', '/api/obs/control')).saved_password, false);
    await control.getByRole('button', { name: 'Disconnect' }).click();
    await control.getByRole('button', { name: 'Connect' }).waitFor({ timeout: PATIENCE_MS });
    await page.close();
  } finally {
    await slow.stop();
  }
});

test('auto-apply against the real OBS Studio answering slowly', async (t) => {
  if (process.getuid?.() !== 0 || !existsSync('/usr/bin/unshare') || !existsSync('/usr/bin/obs') || !existsSync('/usr/bin/xvfb-run')) {
    t.skip('OBS Studio, Xvfb or the rights for a network namespace are missing');
    return;
  }
  const work = tempDir('quill-fe-obs-studio-');
  try {
    // OBS, the service, the browser and the relay in a namespace that holds only loopback: OBS
    // asks the internet for service lists at start.
    const inner = `ip link set lo up && exec ${process.execPath} ${join(here, 'obs_studio_session.mjs')} ${work}`;
    const { code, out } = await runUnshared(t, ['--net'], inner, 'obs check: ', 600);
    assert.equal(code, 0, out);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

const languages = ['en', 'ru', 'de', 'fr', 'es', 'it', 'pt', 'pl', 'nl', 'ja', 'uk'];
const sizes = { base: { scale: 100, font: 100, chart: 100, wheel: 100 }, largest: { scale: 200, font: 150, chart: 180, wheel: 160 } };
// Figures at the widest a drive gives them, so that no moment of the demo decides the outcome.
const widestFigures = {
  speed: '388', gear: '10', rpm: '10000', throttle: '100', brake: '100', steer: '+450°', temp0: '120.5', temp1: '120.5',
  temp2: '120.5', temp3: '120.5', lap: '88', current: '9:59.999', delta: '+9.999', last: '9:59.999', best: '9:59.999',
  fuel: '100.0', range: '88.8', consumption: '12.34', count: '88',
};

// In the page: with the widest figures and then each text a field can show in turn, what leaves
// the box, leaves the panel or overlaps another text.
function widgetFit({ texts, figures, box }) {
  const root = document.getElementById('widget');
  for (const [f, text] of Object.entries(figures)) document.querySelectorAll(`#content [data-f="${f}"]`).forEach((e) => { e.textContent = text; });
  const findings = new Set();
  const check = (label) => {
    const body = document.body.getBoundingClientRect();
    const panel = root.getBoundingClientRect();
    const k = body.width / box.width;
    if (panel.right > body.right + 0.5 || panel.bottom > body.bottom + 0.5 || panel.left < body.left - 0.5 || panel.top < body.top - 0.5)
      findings.add(`${label}: the panel reaches ${((panel.right - body.left) / k).toFixed(1)} × ${((panel.bottom - body.top) / k).toFixed(1)}`);
    const boxes = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || el.closest('[hidden]')) continue;
      const cs = getComputedStyle(el);
      if (cs.display === 'none' || cs.visibility === 'hidden') continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (r.width > 0 && r.height > 0) boxes.push({ text: n.textContent.trim(), l: r.left, r: r.right, t: r.top, b: r.bottom });
    }
    for (const a of boxes) {
      if (a.l < panel.left - 0.5 || a.t < panel.top - 0.5 || a.r > panel.right + 0.5 || a.b > panel.bottom + 0.5) findings.add(`${label}: "${a.text}" leaves the panel`);
    }
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i];
        const b = boxes[j];
        const x = Math.min(a.r, b.r) - Math.max(a.l, b.l);
        const y = Math.min(a.b, b.b) - Math.max(a.t, b.t);
        if (x > 1 && y > 1) findings.add(`${label}: "${a.text}" overlaps "${b.text}" (${x.toFixed(1)} × ${y.toFixed(1)} px of the source)`);
      }
    }
  };
  check('figures');
  // The combined chart draws in the page's own pixels, so its labels take the text size. (It is
  // measured once, so a steering angle that later widens the wheel's column narrows it a little.)
  const chart = root.querySelector('.chart-combined');
  if (chart) {
    const k = document.body.getBoundingClientRect().width / box.width;
    const drawn = chart.getBoundingClientRect();
    const view = chart.viewBox.baseVal;
    if (Math.abs(view.width / (drawn.width / k) - 1) > 0.05 || Math.abs(view.height / (drawn.height / k) - 1) > 0.05)
      findings.add(`the chart's view box is ${view.width.toFixed(1)} × ${view.height.toFixed(1)} for ${(drawn.width / k).toFixed(1)} × ${(drawn.height / k).toFixed(1)} px`);
  }
  for (const [field, list] of Object.entries(texts)) {
    const el = field === 'status' ? document.getElementById('status') : document.querySelector(`#content [data-f="${field}"]`);
    if (!el) continue;
    const shown = el.textContent;
    for (const text of list) {
      el.textContent = text;
      check(`${field} "${text}"`);
    }
    el.textContent = shown;
  }
  return [...findings];
}

test('every widget, card and compact, at its base and largest size, in every language: inside its box, no text out of the panel or over another', async () => {
  const base = new URL((await overlayOn()).url);
  const page_ = join(here, '../../../native/src/obs/page');
  const { widgets, compactSizes, textsFor } = await import(join(page_, 'overlay.mjs'));
  const { layoutDimensions } = await import(join(page_, 'layout.mjs'));
  const page = await browser.context.newPage();
  const findings = [];
  for (const lang of languages) {
    const { page: p, forecast: f } = textsFor(lang);
    // Every text the status line, the delta's verdict and the forecast's note can show.
    const texts = {
      status: ['waiting', 'lost', 'revoked', 'demo', 'paused', 'replay', 'menu', 'ready', 'noDemo'].map((k) => p[k]),
      caption: [p.waiting, f.waiting, f.equal, f.faster, f.slower],
      note: [p.waiting, f.learning, f.critical, f.low, f.early, f.estimate],
    };
    for (const style of ['card', 'compact']) {
      for (const [widget, size] of Object.entries(style === 'card' ? widgets : compactSizes)) {
        for (const [sizeName, layout] of Object.entries(sizes)) {
          const box = layoutDimensions(size, widget, style, layout);
          const what = `${lang} ${style} ${widget} ${sizeName} ${box.width}×${box.height}`;
          // The browser source's own size, as OBS shows it.
          await page.setViewportSize({ width: box.sourceWidth, height: box.sourceHeight });
          const options = new URLSearchParams({ demo: '1', widget, style, lang, layout: '1', ...Object.fromEntries(Object.entries(layout).map(([k, v]) => [k, String(v)])) });
          await page.goto(`${base.origin}/overlay#${options}`);
          // The demo playing: its figures (or the dial's value) filled in from the recording.
          await page.waitForFunction(() => [...document.querySelectorAll('#content [data-f], #content .gauge-value')]
            .some((e) => e.textContent.trim() !== '—' && e.textContent.trim() !== ''), null, { timeout: PATIENCE_MS })
            .catch((e) => { throw new Error(`${what}: the demo did not fill the widget (${e.message})`); });
          await page.evaluate(() => document.fonts.ready);
          for (const finding of await page.evaluate(widgetFit, { texts, figures: widestFigures, box })) findings.push(`${what}: ${finding}`);
        }
      }
    }
  }
  await page.close();
  assert.deepEqual(findings, []);
});
