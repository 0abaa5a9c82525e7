// The guided tour, a section guide and the first-session checklist against the real service,
// fed by the stand-in console.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, sendConsole, openStack, stopAll } from './harness.mjs';

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-guide-')));

after(() => stopAll({ browser, web, service, dataDir }));

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });

const sendDrive = (count, rate) => sendConsole(service, count, rate);

// The spot lies around the element that carries the target's name.
async function assertSpotlit(page, names) {
  const spot = page.locator('.guide-spot');
  await spot.waitFor();
  const name = await spot.getAttribute('data-guide-spot');
  assert.ok(names.includes(name), `spotlight on ${name}, expected one of ${names}`);
  await page.waitForFunction((n) => {
    const s = document.querySelector('.guide-spot')?.getBoundingClientRect();
    const t = document.querySelector(`[data-onboarding-target="${n}"]`)?.getBoundingClientRect();
    if (!s || !t || t.width === 0) return false;
    const r = { left: Math.max(0, t.left - 8), top: Math.max(0, t.top - 8), right: Math.min(innerWidth, t.right + 8), bottom: Math.min(innerHeight, t.bottom + 8) };
    return Math.abs(s.left - r.left) < 1 && Math.abs(s.top - r.top) < 1 && Math.abs(s.right - r.right) < 1 && Math.abs(s.bottom - r.bottom) < 1;
  }, name);
}

test('the tour starts at the connection and spotlights each target, then is stored as completed', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  await page.getByRole('button', { name: 'Настройки' }).first().click();
  await page.getByRole('button', { name: 'Пройти обучение заново' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('heading', { name: 'Добро пожаловать в QuillStep' }).waitFor();
  await dialog.getByRole('button', { name: 'Начать' }).click();
  // The account widget of the top bar carries "profile"; without it the top bar is lit.
  const steps = [['connection'], ['dashboard'], ['profile', 'top-bar'], ['sessions'], ['training'], ['engineer']];
  for (const [i, names] of steps.entries()) {
    assert.equal(await dialog.getAttribute('data-guide-step'), names[0]);
    await dialog.getByText(`Шаг ${i + 1} из ${steps.length}`).waitFor();
    await assertSpotlit(page, names);
    await dialog.getByRole('button', { name: i + 1 < steps.length ? 'Далее' : 'Готово' }).click();
  }
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('gt7.lumenwick.onboarding.v1')), 'completed');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a section-guide step in an unselected settings tab selects that tab; Escape closes', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  await page.getByRole('button', { name: 'Настройки' }).first().click();
  await page.getByRole('button', { name: 'Об этом разделе' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Начать' }).click();
  await dialog.getByRole('button', { name: 'Далее' }).click();
  await page.waitForFunction(() => document.getElementById('settings-tab-engineer')?.getAttribute('aria-selected') === 'true');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  // Only the tour is stored as completed.
  assert.equal(await page.evaluate(() => localStorage.getItem('gt7.lumenwick.onboarding.v1')), null);
  await page.close();
});

test('the first-session card reads "1 / 5" once the console sends', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  const count = page.locator('.first-session-count');
  await count.waitFor();
  assert.equal(await count.innerText(), '0 / 5');
  await page.locator('.first-session-status[data-status="waiting"]').waitFor();
  const drive = sendDrive(120);
  await page.getByText('1 / 5').waitFor({ timeout: 15000 });
  await drive;
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('quillstep.first-session.v1')));
  assert.deepEqual(stored, { hidden: false, done: { connected: true }, audience: 'new' });
  assert.deepEqual(errors, []);
  await page.close();
});
