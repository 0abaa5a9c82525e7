// The migration window's page in Chromium, polling the stand-in shell's `migration_status`: the
// progress bar is drawn while the copy runs and is gone once the migration has failed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startStatic } from './harness.mjs';
import { PATIENCE_MS } from './until.mjs';

let web, browser;

before(async () => {
  web = await startStatic();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.close();
});

test('a failed migration hides the progress bar and shows the error', async () => {
  const { page, errors } = await openPage(browser, web.url + '/migration.html', {
    answers: { migration_status: { phase: 'copying', done: 1234, total: 5000 } },
  });
  const bar = page.locator('progress.bar');
  await page.locator('.count').getByText(/^1[\s,.]?234 \/ 5[\s,.]?000 · 24%$/).waitFor({ timeout: PATIENCE_MS });
  assert.ok((await bar.boundingBox())?.height > 0, 'the bar is drawn while copying');

  await page.evaluate(() => {
    window.__stub.answers.migration_status = { phase: 'error', error: 'The archive copy could not be verified.' };
  });
  await page.locator('.migration.failed').waitFor({ timeout: PATIENCE_MS });
  await page.locator('pre.error').getByText('The archive copy could not be verified.').waitFor();
  assert.equal(await bar.getAttribute('hidden'), '');
  assert.equal(await bar.boundingBox(), null, 'the hidden bar takes no room and is not drawn');
  assert.equal(await bar.evaluate((el) => getComputedStyle(el).display), 'none');
  assert.equal(await page.locator('.note').isVisible(), false);
  assert.deepEqual(errors, []);
  await page.close();
});
