import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { freeUdpPort, launchBrowser, openPage, startService, startStatic, tempDir } from './harness.mjs';

let service, web, browser, dataDir;

before(async () => {
  dataDir = tempDir('quill-fe-data-');
  service = await startService(dataDir, await freeUdpPort());
  web = await startStatic();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.close();
  await service?.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

test('the page boots under the content security policy and shows the product name', async () => {
  const connection = { port: service.port, token: service.token, updatesConfigured: false };
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection });
  await page.getByText('QuillStep').first().waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});
