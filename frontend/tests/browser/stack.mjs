// The browser suite's set-up by hand: the real service, the built front end on 127.0.0.1 with the
// windows' content security policy, and Chromium with the stand-in desktop bridge. Headless unless
// QUILL_HEADED=1 (then a display is needed). `--drive N` sends N console datagrams. Ctrl-C stops.
import { rmSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { buildDir, freeUdpPort, startService, startStatic, tempDir, launchBrowser, openPage } from './harness.mjs';

const dataDir = tempDir('quill-fe-stack-');
const service = await startService(dataDir, await freeUdpPort());
const web = await startStatic();
if (process.env.QUILL_HEADED === '1') process.env.QUILL_HEADLESS = '0';
const browser = await launchBrowser();
const { page } = await openPage(browser, web.url + '/index.html', {
  connection: { port: service.port, token: service.token, updatesConfigured: false },
});
page.on('console', (m) => console.log('page:', m.text()));
console.log(`service http://127.0.0.1:${service.port} (UDP ${service.udpPort}), page ${web.url}/index.html`);
const drive = process.argv.indexOf('--drive');
if (drive > 0) {
  spawn(join(buildDir, 'bin/quillstep-console'), ['--send', String(service.udpPort), '--count', process.argv[drive + 1] ?? '600'], { stdio: 'inherit' });
}
process.on('SIGINT', async () => {
  await browser.close();
  await web.close();
  await service.stop();
  rmSync(dataDir, { recursive: true, force: true });
  process.exit(0);
});
