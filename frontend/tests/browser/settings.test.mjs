// The general settings cards against the real service: recording groups and the relay.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { openPage, openStack, sendConsole, stopAll } from './harness.mjs';
import { PATIENCE_MS, until } from './until.mjs';

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-data-')));

after(() => stopAll({ browser, web, service, dataDir }));

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });
const get = async (path) => {
  const r = await fetch(`http://127.0.0.1:${service.port}${path}`, { headers: { Authorization: 'Bearer ' + service.token } });
  return { status: r.status, body: await r.json().catch(() => null) };
};

test('the general tab: the interface card with theme and comparison look, then updates, relay, recording, cloud, research, guide', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language: 'en' });
  await page.getByRole('button', { name: 'Settings' }).click();
  const panel = page.locator('#settings-panel-general');
  await panel.locator('.research-card').waitFor();
  const titles = (await panel.locator('.settings-card > h2').allTextContents()).map((x) => x.trim());
  assert.deepEqual(titles, ['Interface', 'Updates', 'Share telemetry with other apps', 'Save races by car group',
    'Personal cloud storage', 'Improve QuillStep', 'Guidance']);
  const interfaceCard = panel.locator('.settings-card').first();
  assert.equal(await interfaceCard.locator('.theme-picker legend').textContent(), 'Appearance');
  assert.equal(await interfaceCard.locator('.comparison-appearance h3').textContent(), 'Telemetry comparison');
  assert.equal(await interfaceCard.locator('input[name="comparison-preset"]').count(), 5);
  assert.deepEqual(errors, []);
  await page.close();
});

test('every check box and switch of the voice engineer settings sits beside its label', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connection(), language: 'en' });
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('tab', { name: 'Voice engineer' }).click();
  const panel = page.locator('.voice-engineer');
  await panel.locator('details.voice-step > summary').click();
  const rows = await panel.evaluate((root) => [...root.querySelectorAll('.settings-row')]
    .filter((row) => row.firstElementChild?.matches('input[type="checkbox"]'))
    .map((row) => {
      const box = row.firstElementChild.getBoundingClientRect();
      const label = row.querySelector(':scope > span').getBoundingClientRect();
      return { text: row.textContent, gap: label.left - box.right };
    }));
  assert.ok(rows.length >= 8, `${rows.length} rows with a check box or switch`);
  for (const row of rows) assert.ok(row.gap >= 0 && row.gap <= 16, `${row.text}: ${row.gap} px between the control and its label`);
  await page.close();
});

test('a car group switched off is stored by the service', async (t) => {
  if ((await get('/api/recording/preferences')).status !== 200) {
    t.skip('the service has no recording preferences route');
    return;
  }
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  await page.getByRole('button', { name: 'Настройки' }).click();
  const gr3 = page.locator('.recording-card').getByLabel('Gr.3');
  await page.waitForFunction(() => !document.querySelector('.recording-card input')?.disabled);
  assert.equal(await gr3.isChecked(), true);
  await gr3.click();
  await page.waitForFunction(() => document.querySelector('.recording-card input:nth-of-type(1)') && !document.querySelector('.recording-card input')?.disabled);
  const excluded = await until(async () => {
    const now = (await get('/api/recording/preferences')).body.excluded;
    return now.includes('GR3') && now;
  }, 'the saved exclusion');
  assert.deepEqual(excluded, ['GR3']);
  assert.equal(await gr3.isChecked(), false);
  await page.close();
});

test('the relay proposes 127.0.0.1:33742 and forwards the drive to a saved destination', async (t) => {
  if ((await get('/api/telemetry/relay')).status !== 200) {
    t.skip('the service has no relay route');
    return;
  }
  const socket = dgram.createSocket('udp4');
  let received = 0;
  socket.on('message', () => received++);
  await new Promise((ok) => socket.bind(0, '127.0.0.1', ok));
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connection(), language: 'en' });
  try {
    await page.getByRole('button', { name: 'Settings' }).click();
    const card = page.locator('.relay-card');
    await card.getByRole('button', { name: 'Add destination' }).click();
    assert.equal(await card.getByLabel('IPv4 address').inputValue(), '127.0.0.1');
    assert.equal(await card.getByLabel('UDP port').inputValue(), '33742');
    await card.getByLabel('UDP port').fill(String(socket.address().port));
    await card.getByRole('switch').check();
    await card.getByRole('button', { name: 'Save' }).click();
    await card.getByText('Saved', { exact: true }).waitFor();
    await sendConsole(service, 120, 120);
    await card.locator('.relay-status li').first().getByText(/Sent: [1-9]/).waitFor({ timeout: 60000 });
    assert.ok(received > 0, 'the test socket got datagrams');
  } finally {
    socket.close();
    await page.close();
  }
});

test('a malformed relay answer replaces only the relay card; the rest of Settings keeps working', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language: 'en' });
  try {
    // Every other request reaches the real service; the relay's status comes back malformed.
    await page.route(/\/api\/telemetry\/relay(\?|$)/, (route) => (route.request().method() === 'GET'
      ? route.fulfill({ status: 200, contentType: 'application/json', body: '{"config":{"enabled":false,"targets":{}},"targets":[]}' })
      : route.continue()));
    await page.getByRole('button', { name: 'Settings' }).click();
    const panel = page.locator('#settings-panel-general');
    await panel.locator('.section-failure').waitFor({ timeout: PATIENCE_MS });
    assert.equal(await panel.locator('.section-failure').count(), 1);
    assert.equal(await page.locator('.relay-card').count(), 0);
    assert.equal(await page.locator('.failure-page').count(), 0, 'the whole interface stays');
    // The other cards still answer: the unit system changes, the recording card is there.
    await page.locator('.recording-card').waitFor();
    await panel.getByLabel('Unit system').selectOption('us');
    assert.equal(await panel.getByLabel('Unit system').inputValue(), 'us');
    await page.getByRole('tab', { name: 'OBS' }).click();
    await page.locator('.obs-panel').waitFor();
    assert.ok(errors.every((e) => !/Interface error/.test(e)));
  } finally {
    await page.close();
  }
});
