// The OBS settings tab against the real service and the stand-in OBS Studio WebSocket server:
// switching the overlay on, copying a widget link, the preview frame's demo widget, connecting,
// the scene list and adding a widget source to a scene.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { freeUdpPort, launchBrowser, openPage, repoRoot, startService, startStatic, tempDir } from './harness.mjs';

let service, web, browser, dataDir, obs;

// The stand-in OBS on loopback; its first output line is the port it bound.
async function startObsStandin(logFile) {
  const proc = spawn('/usr/bin/python3', [join(repoRoot, 'native/tests/obs/obs_standin.py'), '--log', logFile], { stdio: ['ignore', 'pipe', 'inherit'] });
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

async function freeTcpPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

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
