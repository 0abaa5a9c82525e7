// The OBS settings tab against the real service and the stand-in OBS Studio WebSocket server:
// switching the overlay on, copying a widget link, the preview frame's demo widget, connecting,
// the scene list and adding a widget source to a scene.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { freeUdpPort, launchBrowser, openPage, repoRoot, startService, startStatic, tempDir } from './harness.mjs';
import { PATIENCE_MS } from './until.mjs';
import { freeTcpPort, startObsStandin } from './obs_standin.mjs';

let service, web, browser, dataDir, obs;

before(async () => {
  dataDir = tempDir('quill-fe-data-');
  service = await startService(dataDir, await freeUdpPort());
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

// The text boxes a widget draws that overlap another or leave the source's box.
function widgetTextFindings() {
  const boxes = [];
  const walker = document.createTreeWalker(document.getElementById('widget'), NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || el.closest('[hidden]')) continue;
    const cs = getComputedStyle(el);
    if (cs.display === 'none' || cs.visibility === 'hidden') continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) if (r.width > 0 && r.height > 0) boxes.push({ text: n.textContent.trim(), l: r.left, r: r.right, t: r.top, b: r.bottom });
  }
  const width = document.documentElement.clientWidth;
  const height = document.documentElement.clientHeight;
  const findings = [];
  for (const a of boxes) {
    if (a.l < -0.5 || a.t < -0.5 || a.r > width + 0.5 || a.b > height + 0.5) findings.push(`"${a.text}" leaves the ${width}×${height} source`);
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i];
      const b = boxes[j];
      const x = Math.min(a.r, b.r) - Math.max(a.l, b.l);
      const y = Math.min(a.b, b.b) - Math.max(a.t, b.t);
      if (x > 1 && y > 1) findings.push(`"${a.text}" overlaps "${b.text}" (${x.toFixed(1)} × ${y.toFixed(1)} px)`);
    }
  }
  return findings;
}

test('every widget at its stated size, card and compact, English and Russian: no text overlaps or leaves the source', async () => {
  const post = await fetch(`http://127.0.0.1:${service.port}/api/obs`, {
    method: 'POST', headers: { Authorization: 'Bearer ' + service.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ port: await freeTcpPort(), enabled: true }),
  });
  const status = await post.json();
  assert.equal(status.active, true, JSON.stringify(status));
  const base = new URL(status.url);
  const { widgets, compactSizes } = await import(join(repoRoot, 'native/src/obs/page/overlay.mjs'));
  const page = await browser.context.newPage();
  const findings = [];
  for (const lang of ['en', 'ru']) {
    for (const style of ['card', 'compact']) {
      for (const [widget, size] of Object.entries(style === 'card' ? widgets : compactSizes)) {
        await page.setViewportSize(size);
        await page.goto(`${base.origin}/overlay#demo=1&widget=${widget}&style=${style}&lang=${lang}&layout=1`);
        // The demo playing: its figures (or the dial's value) filled in from the recording.
        await page.locator('#widget.demo').waitFor({ state: 'attached', timeout: PATIENCE_MS });
        await page.waitForFunction(() => [...document.querySelectorAll('#content [data-f], #content .gauge-value')]
          .some((e) => e.textContent.trim() !== '—' && e.textContent.trim() !== ''), null, { timeout: PATIENCE_MS })
          .catch((e) => { throw new Error(`${lang} ${style} ${widget}: the demo did not fill the widget (${e.message})`); });
        await page.evaluate(() => document.fonts.ready);
        for (const f of await page.evaluate(widgetTextFindings)) findings.push(`${lang} ${style} ${widget} ${size.width}×${size.height}: ${f}`);
      }
    }
  }
  await page.close();
  assert.deepEqual(findings, []);
});
