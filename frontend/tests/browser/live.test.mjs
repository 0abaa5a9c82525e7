// The live link and the replay screen against the real service, fed by the stand-in console.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { driveConsole, openPage, sendConsole, openStack, stopAll } from './harness.mjs';
import { PATIENCE_MS } from './until.mjs';

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-data-')));

after(() => stopAll({ browser, web, service, dataDir }));

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });

async function routeStatus(path) {
  // The live stream takes its token in the query, as browsers cannot set headers on a socket.
  const url = new URL(`http://127.0.0.1:${service.port}${path}`);
  url.searchParams.set('access_token', service.token);
  const response = await fetch(url, { headers: { Authorization: 'Bearer ' + service.token } });
  return response.status;
}

const sendDrive = (count, rate) => sendConsole(service, count, rate);
const sendConsoleArgs = (args) => driveConsole(service, args);

test('the live link follows the console: waiting, arriving, and no telemetry after it stops', async (t) => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  const status = page.locator('.live-status');
  if ((await routeStatus('/ws/live')) === 501) {
    await status.getByText('PS5: нет связи, локальный сервер недоступен').waitFor();
    await page.close();
    t.skip('the service has no live stream yet');
    return;
  }
  // Connected, no data yet: from 4 s after its start the service's stall notice turns "waiting"
  // into "no telemetry" while nothing came, so on a slow start the page may show either.
  await status.getByText(/^PS5: (ожидание телеметрии|нет телеметрии)$/).waitFor();
  const drive = sendDrive(360);
  await status.getByText('PS5: телеметрия поступает').waitFor({ timeout: 15000 });
  // The car is named by a later update than the first sample's, so the name is waited for.
  await page.waitForFunction(() => document.querySelector('.car-name')?.textContent !== 'Машина не определена', null, { timeout: 15000 });
  assert.notEqual(await page.locator('.car-name').innerText(), 'Машина не определена');
  await drive;
  await status.getByText('PS5: нет телеметрии').waitFor({ timeout: 60000 });
  await page.close();
});

test('the replay screen starts and stops a recording, or says the recorder is unavailable', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  await page.getByRole('button', { name: 'Запись повтора' }).first().click();
  const label = page.locator('.replay-status');
  if ((await routeStatus('/api/recording/replay')) === 501) {
    await label.getByText('Сервер записи недоступен').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Начать запись' }).isDisabled(), true);
    await page.close();
    return;
  }
  await page.getByRole('button', { name: 'Начать запись' }).click();
  await label.getByText('Ожидание старта круга').waitFor();
  await page.getByRole('button', { name: 'Остановить запись' }).click();
  await label.getByText('Запись остановлена').waitFor();
  await page.close();
});

test('the map draws the last lap in colour on every lap, and once the console stops the cards wait', async (t) => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  if ((await routeStatus('/ws/live')) === 501) {
    await page.close();
    t.skip('the service has no live stream yet');
    return;
  }
  await page.locator('.live-status').getByText(/^PS5: (ожидание телеметрии|нет телеметрии)$/).waitFor();
  // The most coloured segments the map drew during each lap, by the lap card's number.
  await page.evaluate(() => {
    window.__mapSeen = {};
    setInterval(() => {
      const lap = Number(/Круг (\d+)/.exec(document.querySelector('.lap-line')?.textContent ?? '')?.[1]);
      const drawn = document.querySelectorAll('svg.dash-map line').length;
      if (Number.isFinite(lap)) window.__mapSeen[lap] = Math.max(window.__mapSeen[lap] ?? 0, drawn);
    }, 50);
  });
  await sendConsoleArgs(['--laps', '3', '--rate', '240']);
  // The stall: the live link says no telemetry, then no card may read as a car still driving.
  await page.locator('.live-status').getByText('PS5: нет телеметрии').waitFor({ timeout: PATIENCE_MS });
  const seen = await page.evaluate(() => window.__mapSeen);
  for (const lap of [2, 3]) assert.ok(seen[lap] > 0, `lap ${lap} drew the last lap: ${JSON.stringify(seen)}`);
  await page.waitForFunction(() => document.querySelector('[data-testid="speed"]')?.textContent?.startsWith('--'), null, { timeout: PATIENCE_MS });
  assert.equal(await page.getByTestId('gear').innerText(), '--');
  assert.equal(await page.getByTestId('lap-timer').innerText(), '--:--.---');
  assert.equal(await page.getByText('На трассе', { exact: true }).count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
