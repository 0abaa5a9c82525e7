// The account dialog and the pilot profile against the real service and the community stand-in:
// signing in names the driver in the top bar, the progress tab shows level, XP and the synced
// state, and a started goal shows the goal strip on the dashboard.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, openStack, stopAll } from './harness.mjs';
import { startCommunityStandin } from './community.mjs';

let community, service, web, browser, dataDir;

before(async () => {
  community = await startCommunityStandin();
  // The service reads the community address from its environment.
  Object.assign(process.env, community.serviceEnv);
  ({ service, web, browser, dataDir } = await openStack('quill-fe-pilot-'));
});

after(async () => {
  await stopAll({ browser, web, service, dataDir });
  await community?.stop();
});

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });

test('signing in from the account dialog, the synced progress and a started goal', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  const accountButton = page.locator('.account-button');
  await accountButton.waitFor();
  // Once the service has answered the account check.
  await page.waitForFunction(() => document.querySelector('.account-button')?.getAttribute('title') === 'Без входа в аккаунт', null, { timeout: 20000 });
  assert.equal((await accountButton.textContent()).trim(), 'Гость');

  await accountButton.click();
  const dialog = page.locator('dialog.account-dialog');
  await dialog.getByRole('tab', { name: 'Войти' }).click();
  await dialog.getByLabel('Имя пользователя или e-mail').fill('  Anna  ');
  await dialog.getByLabel('Пароль').fill('secret-pass');
  await dialog.getByRole('button', { name: 'Войти', exact: true }).last().click();

  // A sign-in that changes the active profile reloads the page; either way the name arrives.
  await page.waitForFunction(() => document.querySelector('.account-button .account-name')?.textContent === 'Anna', null, { timeout: 20000 });
  assert.equal(await page.locator('.account-button').getAttribute('title'), 'Вы вошли как Anna');
  const login = community.log().find((r) => r.target === '/api/desktop/login/');
  assert.equal(JSON.parse(login.body).username, 'Anna');

  if (!(await dialog.isVisible())) await page.locator('.account-button').click();
  await dialog.getByRole('tab', { name: 'Прогресс' }).click();
  const level = dialog.locator('.pilot-level');
  await level.waitFor();
  assert.match(await level.locator('.level-emblem').textContent(), /^\d+$/);
  assert.match(await level.locator('.pilot-xp').textContent(), /^\d+ \/ \d+ XP$/);
  await page.waitForFunction(() => document.querySelector('[data-sync-state]')?.getAttribute('data-sync-state') === 'synced', null, { timeout: 15000 });
  assert.equal(await level.locator('.sync-state').textContent(), 'Синхронизировано');
  assert.ok(community.log().some((r) => r.target === '/api/desktop/progress/'), 'the progress went to the service');

  // The picker starts at the precision goal.
  assert.equal(await dialog.locator('.pilot-goal-picker select').inputValue(), 'steady_precision');
  await dialog.locator('.pilot-goal-picker button').click();
  await dialog.locator('.pilot-active-goal[data-goal-kind="steady_precision"]').waitFor();

  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  const strip = page.locator('.goal-strip');
  await strip.waitFor();
  assert.match(await strip.textContent(), /Точность/);
  assert.match(await strip.locator('.goal-strip-progress').textContent(), /^0 \/ 5$/);

  // The strip leads back to the progress tab.
  await strip.click();
  await dialog.locator('.pilot-level').waitFor();
  assert.equal(await dialog.getByRole('tab', { name: 'Прогресс' }).getAttribute('aria-selected'), 'true');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a failing progress exchange shows the sync error and keeps the driver signed in', async () => {
  community.control({ '/api/desktop/progress/': { mode: 'error500' } });
  try {
    const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });
    await page.waitForFunction(() => document.querySelector('.account-button .account-name')?.textContent === 'Anna', null, { timeout: 20000 });
    await page.locator('.account-button').click();
    await page.waitForFunction(() => document.querySelector('[data-sync-state]')?.getAttribute('data-sync-state') === 'sync_error', null, { timeout: 15000 });
    assert.equal(await page.locator('.sync-state').textContent(), 'Ошибка синхронизации');
    assert.equal(await page.locator('.account-button .account-name').textContent(), 'Anna');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    community.control({});
  }
});
