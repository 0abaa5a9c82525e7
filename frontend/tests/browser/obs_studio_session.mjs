// The OBS tab's auto-apply against the real OBS Studio (Debian's obs-studio with its WebSocket
// server) under a virtual display, its answers held back 700 ms by a relay on loopback, so that an
// apply takes seconds. OBS has no browser source plug-in here, but it keeps a browser source of
// its scene collection with its settings and answers for it as for any input. The caller runs us
// in a network namespace of our own that holds only loopback. Exits non-zero on a failed check.
//   node obs_studio_session.mjs WORK_DIR
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freeUdpPort, launchBrowser, startService, startStatic } from './harness.mjs';
import { autoApplyDuringApply, freeTcpPort, obsInputSettings, startSlowRelay } from './obs_panel.mjs';
import { until } from './until.mjs';

const work = process.argv[2];
const step = (text) => console.log('obs check: ' + text);
const obsPort = 4455;
const password = 'pit-wall-9481';
const input = 'QuillStep speed';

// A first run already done, the WebSocket server on with a password, one scene holding the speed
// widget's browser source.
function prepareHome(home) {
  const cfg = join(home, '.config/obs-studio');
  const write = (path, text) => {
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, text);
  };
  write(join(cfg, 'global.ini'), ['[General]', 'FirstRun=true', 'LastVersion=486539266', 'EnableAutoUpdates=false', '',
    '[Basic]', 'Profile=Untitled', 'ProfileDir=Untitled', 'SceneCollection=Racing', 'SceneCollectionFile=Racing', 'ConfigOnNewProfile=false', '',
    '[OBSWebSocket]', 'FirstLoad=false', 'ServerEnabled=true', `ServerPort=${obsPort}`, 'AlertsEnabled=false', 'AuthRequired=true',
    `ServerPassword=${password}`, ''].join('\n'));
  write(join(cfg, 'basic/profiles/Untitled/basic.ini'), '[General]\nName=Untitled\n\n[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=1280\nOutputCY=720\n');
  const source = '33333333-3333-4333-8333-333333333333';
  write(join(cfg, 'basic/scenes/Racing.json'), JSON.stringify({
    current_program_scene: 'Main', current_scene: 'Main', name: 'Racing', scene_order: [{ name: 'Main' }],
    sources: [
      { id: 'scene', versioned_id: 'scene', name: 'Main', uuid: '11111111-1111-4111-8111-111111111111',
        settings: { items: [{ name: input, source_uuid: source, visible: true, id: 1 }], id_counter: 1 } },
      { id: 'browser_source', versioned_id: 'browser_source', name: input, uuid: source,
        settings: { url: 'http://127.0.0.1:8766/overlay#widget=speed&key=old', width: 240, height: 120 } },
    ],
  }));
}

const home = join(work, 'home');
const dataDir = join(work, 'data');
mkdirSync(join(work, 'config'), { recursive: true });
mkdirSync(dataDir, { recursive: true });
prepareHome(home);
// OBS and its virtual display in a process group of their own, ended together.
const obs = spawn('xvfb-run', ['-a', 'obs', '--disable-shutdown-check', '--multi', '--collection', 'Racing', '--profile', 'Untitled'], {
  detached: true, stdio: 'ignore', env: { HOME: home, PATH: '/usr/sbin:/usr/bin:/sbin:/bin', LANG: 'C.UTF-8' },
});
const obsEnded = new Promise((ok) => obs.once('exit', ok));
let service, web, browser, relay;
let failed = false;
try {
  service = await startService(dataDir, await freeUdpPort(), { env: { ...process.env, XDG_CONFIG_HOME: join(work, 'config') } });
  web = await startStatic();
  browser = await launchBrowser();
  // OBS takes a while to open its WebSocket server.
  const probe = { port: obsPort, password };
  const before = await until(() => obsInputSettings(browser, web, probe, input).catch(() => null), 'the OBS WebSocket server', 180_000);
  step(`OBS holds ${before.width} × ${before.height} for "${input}"`);
  const overlay = await fetch(`http://127.0.0.1:${service.port}/api/obs`, {
    method: 'POST', headers: { Authorization: 'Bearer ' + service.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ port: await freeTcpPort(), enabled: true }),
  }).then((r) => r.json());
  if (overlay.active !== true) throw new Error('the overlay did not start: ' + JSON.stringify(overlay));
  relay = await startSlowRelay(obsPort, 700);
  const page = await autoApplyDuringApply({ browser, web, service, obs: { port: relay.port }, probe, input, password });
  step('a size changed during an apply reached OBS after it, without a scene refresh');
  await page.close();
} catch (e) {
  failed = true;
  console.error(e?.stack ?? String(e));
} finally {
  await browser?.close();
  await web?.close();
  await service?.stop();
  await relay?.close();
  // The whole group: xvfb-run may end before OBS and its display.
  const group = (signal) => { try { process.kill(-obs.pid, signal); return true; } catch { return false; } };
  group('SIGTERM');
  await obsEnded;
  await until(() => !group(0), 'OBS ending', 15_000).catch(() => group('SIGKILL'));
}
process.exit(failed ? 1 : 0);
