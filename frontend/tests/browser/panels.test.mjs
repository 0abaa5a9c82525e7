// The recovery, incident, support and update panels with a scripted desktop bridge.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, tempDir, openStack, stopAll } from './harness.mjs';

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-data-')));

after(() => stopAll({ browser, web, service, dataDir }));

const connectionOf = (extra = {}) => ({ port: service.port, token: service.token, updatesConfigured: false, ...extra });

test('in English a blocked phase offers a retry; an incident is reviewed, sent and referenced', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', {
    connection: connectionOf(), language: 'en', phase: 'blocked', incident: { id: 'inc-1', kind: 'unclean_exit' },
    preview: '{"kind":"unclean_exit","logs":[]}', reference: 'QS-REF-77',
  });
  await page.getByText('The telemetry service could not restart.', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === 'retry_desktop_backend'));
  assert.equal(await page.getByRole('button', { name: 'Send this report' }).count(), 0);
  await page.getByRole('button', { name: 'Review report' }).click();
  await page.locator('pre.recovery-preview').getByText('"kind":"unclean_exit"', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Send this report' }).click();
  await page.getByText('Report sent. Reference: QS-REF-77').waitFor();
  const send = await page.evaluate(() => window.__stub.calls.find((c) => c.command === 'send_incident'));
  assert.deepEqual(send.args, { id: 'inc-1', consent: true });
  await page.close();
});

test('saving diagnostics writes a ZIP with the manifest, the front-end lines and the log', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connectionOf() });
  await page.getByRole('button', { name: 'Настройки' }).click();
  await page.getByRole('tab', { name: 'Диагностика и поддержка' }).click();
  await page.getByRole('button', { name: 'Сохранить диагностику' }).click();
  await page.getByText('Диагностика сохранена.').waitFor();
  const saved = await page.evaluate(() => window.__stub.saved[0]);
  assert.match(saved.suggestedName, /^QuillStep-diagnostics-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.zip$/);
  const dir = tempDir('quill-fe-zip-');
  try {
    const file = join(dir, saved.suggestedName);
    writeFileSync(file, Buffer.from(saved.contentBase64, 'base64'));
    const listing = execFileSync('zipinfo', ['-1', file], { encoding: 'utf8' }).trim().split('\n');
    assert.deepEqual(listing, ['manifest.json', 'frontend.jsonl', 'application.log']);
    const manifest = JSON.parse(execFileSync('unzip', ['-p', file, 'manifest.json'], { encoding: 'utf8' }));
    assert.equal(manifest.mode, 'desktop');
    assert.equal(manifest.language, 'ru');
    const lines = execFileSync('unzip', ['-p', file, 'frontend.jsonl'], { encoding: 'utf8' });
    assert.match(lines, /"message":"Interface starting"/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  await page.close();
});

test('without configured updates the button is disabled and says so', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connectionOf() });
  await page.getByRole('button', { name: 'Настройки' }).click();
  await page.getByText('Обновления не настроены.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Проверить обновления' }).isDisabled(), true);
  const calls = await page.evaluate(() => window.__stub.calls.map((c) => c.command));
  assert.ok(!calls.includes('plugin:updater|check'));
  await page.close();
});

test('update_save_failed opens the data-loss choice; updating without saving allows the loss', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', {
    connection: connectionOf({ updatesConfigured: true }), updatesConfigured: true,
    update: { rid: 7, version: '0.7.0', body: 'Fixes', rawJson: { version: '0.7.0' } }, stopFail: 'update_save_failed', stopFailUnlessDataLoss: true,
  });
  await page.locator('.update-toast').getByText('Доступно обновление').waitFor();
  await page.locator('.update-toast').getByRole('button', { name: 'Установить обновление' }).click();
  const choice = page.locator('.update-recovery-choice');
  await choice.getByText('Не удалось сохранить заезд ни в архив, ни в аварийную копию.').waitFor();
  await choice.getByRole('button', { name: 'Обновить без сохранения' }).click();
  await page.waitForFunction(() => window.__stub.installed === true);
  const stops = await page.evaluate(() => window.__stub.calls.filter((c) => c.command === 'stop_desktop_backend').map((c) => c.args));
  assert.deepEqual(stops, [{ allowDataLoss: false }, { allowDataLoss: true }]);
  await page.close();
});
