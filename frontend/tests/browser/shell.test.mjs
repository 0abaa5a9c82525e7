// The shell against the real service: boot, the request headers, preferences kept over a reload,
// a refused connection, and a service restarted under the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { freeUdpPort, openPage, startService, tempDir, openStack, stopAll } from './harness.mjs';
import { until } from './until.mjs';

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-data-')));

after(() => stopAll({ browser, web, service, dataDir }));

const connectionOf = (s) => ({ port: s.port, token: s.token, updatesConfigured: false });

test('boot shows the product name, then the eight screens; requests carry the token', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connectionOf(service) });
  await page.locator('.side-bar').waitFor();
  assert.equal(await page.locator('.side-bar [data-screen]').count(), 8);
  assert.equal(await page.title(), 'QuillStep');
  const apiRequests = [];
  page.on('request', (r) => {
    if (r.url().startsWith(`http://127.0.0.1:${service.port}/api/`) && r.method() !== 'OPTIONS') apiRequests.push(r);
  });
  await until(() => apiRequests.length > 0, 'a request of the screens');
  for (const r of apiRequests) assert.equal(r.headers()['authorization'], 'Bearer ' + service.token);
  assert.deepEqual(errors, []);
  await page.close();
});

test('once the local profiles are loaded every request names the active profile', async (t) => {
  const listed = await fetch(`http://127.0.0.1:${service.port}/api/local-profiles`, { headers: { Authorization: 'Bearer ' + service.token } });
  if (!listed.ok) {
    t.skip('the service has no local profile routes');
    return;
  }
  const { active_id: active } = await listed.json();
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connectionOf(service) });
  const seen = [];
  page.on('request', (r) => {
    if (r.url().startsWith(`http://127.0.0.1:${service.port}/api/`) && r.method() !== 'OPTIONS') seen.push(r);
  });
  await page.locator('.side-bar').waitFor();
  await until(() => seen.some((r) => !r.url().includes('/api/local-profiles')), 'a poll after the profiles');
  const after = seen.filter((r) => !r.url().includes('/api/local-profiles'));
  assert.ok(after.length > 0, 'the screens polled after the profiles were loaded');
  for (const r of after) assert.equal(r.headers()['x-quillstep-profile'], active, r.url());
  await page.close();
});

test('language and theme are kept over a reload; Mint removes the theme tokens', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connectionOf(service) });
  await page.getByRole('button', { name: 'Настройки' }).click();
  // Theme names are translated: the radio is picked by its theme id.
  await page.locator('input[name="theme"][value="daylight"]').check();
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--bg')), '#eaf0ef');
  await page.locator('select').first().selectOption({ label: 'Deutsch' });
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  await page.reload();
  await page.locator('.side-bar').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--bg')), '#eaf0ef');
  await page.getByRole('button', { name: 'Einstellungen' }).click();
  // The theme card speaks German: its help, and the stored theme under its German name.
  await page.getByText('Wählen Sie ein Design. Es gilt sofort in der ganzen App und wird für den nächsten Start gespeichert.').waitFor();
  assert.equal(await page.getByRole('radio', { name: 'Tageslicht', exact: true }).isChecked(), true);
  await page.locator('input[name="theme"][value="mint"]').check();
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--bg')), '');
  await page.reload();
  await page.locator('.side-bar').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'mint');
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

for (const connection of [{ port: 0 }, { port: 70000 }, { port: 1.5 }, { token: 'a'.repeat(19) }]) {
  test(`a refused connection ${JSON.stringify(connection)} shows the start-up failure page`, async () => {
    const bad = { ...connectionOf(service), ...connection };
    const { page } = await openPage(browser, web.url + '/index.html', { connection: bad });
    await page.getByText('Не удалось запустить локальный сервер.').waitFor();
    const calls = await page.evaluate(() => window.__stub.calls);
    assert.ok(calls.some((c) => c.command === 'critical_incident' && c.args.kind === 'startup'));
    const logged = calls.filter((c) => c.command === 'log_diagnostic').map((c) => c.args.message);
    assert.ok(logged.some((m) => m.startsWith('desktop.startup: ') && m.includes('Invalid desktop connection')), logged.join('\n'));
    await page.close();
  });
}

test('a service restarted on a new port re-mounts the screens on the next status poll', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connectionOf(service) });
  await page.locator('.side-bar').waitFor();
  const secondDir = tempDir('quill-fe-data-');
  const second = await startService(secondDir, await freeUdpPort());
  try {
    const seen = new Promise((ok) => page.on('request', (r) => {
      if (r.url().startsWith(`http://127.0.0.1:${second.port}/api/`) && r.headers()['authorization'] === 'Bearer ' + second.token) ok(true);
    }));
    await page.evaluate((c) => { window.__stub.connection = c; }, connectionOf(second));
    assert.equal(await Promise.race([seen, new Promise((ok) => setTimeout(() => ok(false), 60000))]), true);
    await page.locator('.side-bar').waitFor();
    const asked = await page.evaluate(() => window.__stub.calls.filter((c) => c.command === 'desktop_connection').length);
    assert.equal(asked, 1, 'the new connection came from the status poll');
  } finally {
    await page.close();
    await second.stop();
    rmSync(secondDir, { recursive: true, force: true });
  }
});

test('import refuses a file that is not a .quillstep recording before sending it', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connectionOf(service) });
  await page.getByRole('button', { name: 'Сессии' }).click();
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/api/runs/import')) sent.push(r.url()); });
  await page.getByTestId('import-file').setInputFiles({ name: 'lap.zip', mimeType: 'application/zip', buffer: Buffer.from('PK') });
  await page.locator('.archive-error').getByText('Для импорта выберите файл .quillstep.').waitFor();
  assert.deepEqual(sent, []);
  await page.close();
});
