// The contract between the service and the front end: the real service is driven through a
// session with a pit stop and a refuel, progression records and a goal, a cloud copy and the
// catalog of the community stand-in, OBS Studio's stand-in and the engineer on, and every answer
// of every declared route and every live event that the page received from the real /ws/live is
// checked against its declared shape (frontend/src/shell/shapes.ts). A member the front end reads
// that the service does not send fails here, and so does a declared member that no answer held.
// Where a screen shows a figure of an answer, the text on screen is compared with the value.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { runnerImport } from 'vite';
import { buildDir, driveConsole, freeUdpPort, launchBrowser, openPage, repoRoot, startService, startStatic, stopAll, tempDir } from './harness.mjs';
import { startCommunityStandin } from './community.mjs';
import { PATIENCE_MS, until } from './until.mjs';
import { freeTcpPort, startObsStandin } from './obs_panel.mjs';

const load = async (file) => (await runnerImport(join(repoRoot, 'frontend/src', file), { configFile: false, logLevel: 'silent' })).module;
const { routes, route_of, liveEvents } = await load('shell/shapes.ts');
const { shape_check, shape_unseen } = await load('shell/shape.ts');
const { formatLapTime } = await load('analysis/lapRules.ts');

// Declared members that no answer of this drive can hold, each with the reason.
const notHeldHere = {
  'GET /api/runs answer.runs[].progression_source': 'a member of stored rows that no route of this service writes',
  'GET /api/runs/:id answer.run.progression_source': 'a member of stored rows that no route of this service writes',
  'GET /api/local-profiles answer.profiles[].legacy_account.username': 'only a profile carried over from older data has a legacy account',
  'GET /api/runs/:id answer.run.laps[].trace_points[].trace_break': 'set only after a gap in the recording; the stand-in console sends none',
  'GET /api/community/account answer.account.avatar_url': "the community's own member, passed on as it comes; the stand-in's accounts have no picture",
};

let standin, obs, service, web, browser, dataDir;
const saved = {};

// A closed circular lap with recorded times, for the stored sessions and the catalog.
function storedLap(number, time) {
  const points = Array.from({ length: 41 }, (_, k) => {
    const a = (k / 40) * 2 * Math.PI;
    return { x: Math.cos(a) * 400, z: Math.sin(a) * 400, time_s: (k / 40) * time, speed: 150, throttle: 90, brake: 0 };
  });
  return {
    lap_number: number, lap_time_s: time, is_partial: false, telemetry_complete: true, trajectory_continuous: true,
    has_pit_stop: false, sample_count: Math.round(time * 60), sectors: [time / 3, time / 3, time / 3], trace_points: points,
  };
}

// Two stored sessions of one track and car group, the second the faster: the category best of
// the first is a lap of the second.
function writeArchive(dir) {
  const row = (id, name, times, started) => ({
    session_id: id, display_name: name, track_name: 'Suzuka', car_id: 3401, car_name: 'Test Car', car_category: 'GR3',
    started_at: started, updated_at: started, status: 'completed', laps_count: times.length, laps_completed: times.length,
    recording_source: 'live', is_favorite: false, laps: times.map((t, i) => storedLap(i + 1, t)),
  });
  const rows = [row('stored-slow', 'Suzuka morning', [92.5, 91.8], '2026-03-01T10:00:00'), row('stored-fast', 'Suzuka evening', [90.4, 89.9], '2026-03-02T10:00:00')];
  const request = { op: 'save_archive', path: join(dir, 'player_runs.sqlite3'), rows, staged_full: null };
  const answer = spawnSync(join(buildDir, 'bin/quillstep-op'), { input: JSON.stringify(request) + '\n', encoding: 'utf8' });
  assert.equal(answer.status, 0, answer.stderr);
  assert.ok(!/"error"/.test(answer.stdout), answer.stdout);
}

const catalogId = '5b1d2c3e-4f50-4a61-8b72-9c8d7e6f5a41';

// One published session with its document, by an author who shares a showcase.
function catalogControl() {
  const laps = [storedLap(1, 120.5), storedLap(2, 119.75)];
  const document = JSON.stringify({ session_id: 'published-1', display_name: 'Evening Nürburgring', track_name: 'Nürburgring GP', car_id: 77,
    car_name: 'Other Car', started_at: '2025-11-20T18:00:00', laps });
  return {
    catalog: {
      page_size: 5,
      items: [{
        id: catalogId, title: 'Evening Nürburgring', author: 'Someone', author_id: 'team/7', author_profile_public: true,
        author_presentation: { frame: 'gold', title: 'explorer', pinned: ['first_lap'] }, track_name: 'Nürburgring GP', car_name: 'Other Car',
        sha256: createHash('sha256').update(document).digest('hex'), size_bytes: Buffer.byteLength(document), lap_count: 2, best_lap_s: 119.75,
        track_preview: [{ x: 0, z: 0 }, { x: 10, z: 5 }, { x: 0, z: 10 }],
      }],
      data: { [catalogId]: { laps } },
      documents: { [catalogId]: document },
    },
  };
}

const obsPassword = 'contract-secret';

before(async () => {
  standin = await startCommunityStandin();
  standin.control(catalogControl());
  dataDir = tempDir('quill-fe-contract-');
  writeArchive(dataDir);
  obs = await startObsStandin(join(dataDir, 'obs-standin.jsonl'), ['--password', obsPassword]);
  // The stored sign-in's key lives under the configuration folder: one of the test's own.
  const environment = { ...standin.serviceEnv, XDG_CONFIG_HOME: join(dataDir, 'config') };
  for (const [k, v] of Object.entries(environment)) {
    saved[k] = process.env[k];
    process.env[k] = v;
  }
  service = await startService(dataDir, await freeUdpPort());
  web = await startStatic();
  // The engineer speaks without a click first.
  browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
});

after(async () => {
  await stopAll({ browser, web, service, dataDir });
  await obs?.stop();
  await standin?.stop();
  for (const [k, v] of Object.entries(saved)) {
    if (v === undefined) delete process.env[k];
    else process.env[k] = v;
  }
});

// Every answer checked: [method, path, body], from the page and from the test's own requests.
const answers = [];

// A request of the test's own, JSON or bytes in, the response out.
function request(method, path, body, headers = {}) {
  const raw = body instanceof Uint8Array;
  return fetch(`http://127.0.0.1:${service.port}${path}`, {
    method, body: body === undefined ? undefined : raw ? body : JSON.stringify(body), signal: AbortSignal.timeout(PATIENCE_MS),
    headers: { Authorization: 'Bearer ' + service.token, 'Content-Type': raw ? 'application/octet-stream' : 'application/json', ...headers },
  });
}

// A request whose JSON answer is kept for the checks.
async function call(method, path, body, headers = {}) {
  const response = await request(method, path, body, headers);
  const text = await response.text();
  assert.ok(response.ok, `${method} ${path}: HTTP ${response.status} ${text.slice(0, 300)}`);
  const answer = JSON.parse(text);
  answers.push([method, path, answer]);
  return answer;
}

async function bytes(path) {
  const response = await request('GET', path);
  assert.equal(response.status, 200);
  return new Uint8Array(await response.arrayBuffer());
}

// What the page received, kept on this side: a reload (a profile change) starts the page afresh.
const traffic = { answers: [], events: [], counts: {} };

// In the page, before its own scripts: every JSON answer of the service and every message of the
// live socket, as they arrive, handed to the test. Frequent events are kept one in twenty once
// 1,500 of a kind have come.
function recordTraffic(servicePort) {
  const counts = {};
  const record = { answers: { push: (a) => window.__contractAnswer(a) }, events: { push: (e) => window.__contractEvent(e) } };
  const prefix = `http://127.0.0.1:${servicePort}/`;
  const pageFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input?.url ?? String(input);
    if (url.startsWith(prefix + 'api/engineer/speak')) window.__contractCount('speak');
    const response = await pageFetch(input, init);
    if (url.startsWith(prefix) && response.ok && (response.headers.get('content-type') ?? '').includes('json')) {
      const method = (init?.method ?? 'GET').toUpperCase();
      response.clone().text().then((text) => {
        try {
          record.answers.push([method, url.slice(prefix.length - 1), JSON.parse(text)]);
        } catch {
          // Not JSON after all: nothing to check.
        }
      });
    }
    return response;
  };
  const PageSocket = window.WebSocket;
  window.WebSocket = class extends PageSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        const message = JSON.parse(event.data);
        const n = (counts[message.type] = (counts[message.type] ?? 0) + 1);
        if (n <= 1500 || n % 20 === 0) record.events.push(message);
        else window.__contractCount(message.type);
      });
    }
  };
  // The engineer on, in English, from the first moment.
  localStorage.setItem('quillstep.voice-engineer.v1', JSON.stringify({ enabled: true, language: 'en', follow_app_language: false }));
}

const runList = () => call('GET', '/api/runs?summary=true&include_progress=false');

test('every declared route and live event: the real answers hold the members the front end reads', async () => {
  // Signed in, the engineer's voices installed, a goal under way.
  await call('POST', '/api/community/login', { username: 'contract-driver', password: 'pw', bind_profile: true });
  await call('GET', '/api/community/account');
  assert.equal((await request('POST', '/api/engineer/packages/en')).status, 202);
  await until(async () => (await call('GET', '/api/engineer/voices')).packages.en.status === 'ready', 'the English voices');
  await call('POST', '/api/progression/goal', { kind: 'rhythm_three' });

  await browser.context.exposeFunction('__contractAnswer', (answer) => traffic.answers.push(answer));
  await browser.context.exposeFunction('__contractEvent', (message) => {
    traffic.events.push(message);
    traffic.counts[message.type] = (traffic.counts[message.type] ?? 0) + 1;
  });
  await browser.context.exposeFunction('__contractCount', (type) => { traffic.counts[type] = (traffic.counts[type] ?? 0) + 1; });
  const received = (type, count) => until(() => (traffic.counts[type] ?? 0) >= count, `${count} "${type}" events`);
  const { page, errors } = await openPage(browser, web.url + '/index.html', {
    connection: { port: service.port, token: service.token, updatesConfigured: false }, language: 'en',
  }, { content: `(${recordTraffic})(${service.port});` });
  await page.locator('.live-status').waitFor();
  // The window's first press unlocks the engineer's audio, as a driver's would.
  await page.locator('.top-bar .section-name').click();

  // A drive with a refuelling stop on its last lap, watched on the dashboard: the three clean laps
  // before it complete the goal.
  const driving = driveConsole(service, ['--laps', '4', '--pit-lap', '4', '--rate', '240']);
  await page.locator('[data-testid="pit-card"] .pit-phase').waitFor({ timeout: 120000 });
  assert.equal(await driving, 0);
  const live = await until(async () => (await runList()).runs.find((r) => r.session_id.startsWith('gt7-') && r.laps_completed >= 4), 'the archived drive');
  const run = (await call('GET', '/api/runs/' + encodeURIComponent(live.session_id))).run;
  assert.ok(run.pit_stops.length > 0 && run.pit_stops[0].fuel_added_l > 0, 'a refuelling stop was filed');
  await until(async () => (await call('GET', '/api/progression')).progression?.records?.length > 0, 'the progression records');
  await until(async () => (await call('GET', '/api/progression')).progression?.active_goal?.status === 'completed', 'the completed goal');
  // The next goal, one measured in seconds.
  await call('POST', '/api/progression/goal', { kind: 'finish_stronger' });
  // The engineer took the drive's events and asked for its call-outs: it was on.
  await received('engineer.lap', 4);
  await received('speak', 1);
  await received('telemetry.health', 1);

  // The sessions screen: the list's best laps and the lap table's times are the answers' own.
  await page.locator('[data-screen="sessions"]').click();
  await page.locator(`.session-card[data-session-id="${live.session_id}"] .session-card-main`).click();
  await page.locator(`.lap-table tr[data-lap="${run.laps[0].lap_number}"]`).waitFor({ timeout: 60000 });
  for (const row of (await runList()).runs) {
    const card = page.locator(`.session-card[data-session-id="${row.session_id}"] .session-best`);
    if (await card.count()) assert.equal(await card.innerText(), formatLapTime(row.best_lap_s), row.session_id);
  }
  for (const lap of run.laps) {
    assert.equal(await page.locator(`.lap-table tr[data-lap="${lap.lap_number}"] .lap-time`).innerText(), formatLapTime(lap.lap_time_s));
  }
  assert.equal(await page.locator('.session-stats div').first().locator('dd').innerText(), formatLapTime(run.stats.best_lap_s));

  // Lap telemetry, the category best of a stored session, a deleted lap, the recording file
  // inspected and imported again.
  await call('GET', `/api/runs/${encodeURIComponent(live.session_id)}/laps/${run.laps[0].lap_number}/telemetry`);
  const best = await call('GET', '/api/runs/stored-slow/category-best?lap_number=2&scope=own');
  assert.equal(best.status, 'selected', JSON.stringify(best).slice(0, 200));
  const record = await bytes('/api/runs/stored-fast/record');
  assert.equal((await request('DELETE', '/api/runs/stored-fast')).status, 200);
  const inspected = await call('POST', '/api/runs/inspect?filename=fast.quillstep', record);
  assert.equal(inspected.existing_session_id, null);
  await call('POST', '/api/runs/import?filename=fast.quillstep', record);
  assert.equal((await call('POST', '/api/runs/import?filename=fast.quillstep', record)).already_exists, true);
  await call('DELETE', `/api/runs/${encodeURIComponent(live.session_id)}/laps/${run.laps.at(-1).lap_number}`);

  // A cloud copy, followed until the service verified it, then brought back.
  await call('POST', '/api/community/vault', { enabled: true });
  await call('POST', '/api/community/vault/upload', { session_id: live.session_id });
  const copies = await until(async () => {
    const list = await call('GET', '/api/community/vault/records');
    return list.jobs.length > 0 && list.jobs.every((j) => j.status === 'complete') && list.records.length > 0 && list;
  }, 'the verified cloud copy');
  await call('POST', '/api/community/vault/restore', { record_id: copies.records[0].id });

  // The catalog, a preview and an import; a publication; the progress sync.
  await call('GET', '/api/catalog?page=1');
  await call('GET', `/api/catalog/${catalogId}/preview`);
  await call('POST', `/api/catalog/${catalogId}/import`);
  await call('POST', '/api/community/publish?title=Contract&description=&visibility=public', run, { 'X-QuillStep-Public-Consent': 'true' });
  await call('POST', '/api/community/progress', {});

  // Research participation through its whole round.
  await call('GET', '/api/community/research/availability');
  await call('GET', '/api/community/research');
  await call('POST', '/api/community/research/invitation', { decision: 'later' });
  await call('POST', '/api/community/research', { enabled: true });
  await call('POST', '/api/community/research/erase', {});

  // The settings the cards read and write, the training tasks, the profiles.
  await call('GET', '/api/local-profiles');
  await call('POST', '/api/recording/preferences', { excluded: [] });
  const relay = await call('GET', '/api/telemetry/relay');
  await call('POST', '/api/telemetry/relay', { ...relay.config, targets: [{ host: '127.0.0.1', port: await freeUdpPort(), format: 'original' }] });
  await call('POST', '/api/telemetry/relay', { ...relay.config, targets: [] });
  await call('POST', '/api/training-tasks', { revision: (await call('GET', '/api/training-tasks')).revision, tasks: [] });
  await call('POST', '/api/progression/profile', { title: '', frame: 'none', pinned: [] });

  // The settings page's cards, the OBS tab connected to the stand-in, a widget added and applied.
  await page.locator('[data-screen="settings"]').click();
  await page.locator('.settings-screen .vault-card .vault-record').first().waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: 'OBS' }).click();
  const panel = page.locator('.obs-panel');
  await page.waitForFunction(() => !document.querySelector('.obs-panel [role="switch"]')?.disabled);
  await panel.getByText('Connection and security').click();
  await panel.getByLabel('Local port').fill(String(await freeTcpPort()));
  await panel.getByRole('button', { name: 'Apply port' }).click();
  await page.waitForFunction(() => !document.querySelector('.obs-panel [role="switch"]')?.disabled);
  await panel.getByRole('switch').click();
  await page.getByTestId('obs-badge').getByText('Ready to connect').waitFor({ timeout: 15000 });
  const control = page.locator('.obs-control');
  await control.getByLabel('Port', { exact: true }).fill(String(obs.port));
  await control.getByLabel('Password', { exact: true }).fill(obsPassword);
  await control.getByLabel('Remember password on this device').check();
  await control.getByRole('button', { name: 'Connect' }).click();
  await control.getByLabel('Scene', { exact: true }).waitFor({ timeout: 20000 });
  await control.getByRole('button', { name: 'Add widget to scene' }).click();
  await control.getByText('Widget added to the selected scene.').waitFor({ timeout: 20000 });
  await control.getByRole('button', { name: 'Apply in OBS' }).click();
  await control.getByText('Changes applied in OBS.').waitFor({ timeout: 20000 });
  await control.getByRole('button', { name: 'Refresh scenes' }).click();
  await control.getByRole('button', { name: 'Disconnect' }).click();
  await control.getByRole('button', { name: 'Connect' }).waitFor();
  await control.getByRole('button', { name: 'Forget saved password' }).click();

  // A replay recording started and stopped: its status on the routes and on the live socket.
  await call('POST', '/api/recording/replay/start', { display_name: 'Replay', driver_name: 'Someone' });
  await call('GET', '/api/recording/replay');
  await call('POST', '/api/recording/replay/stop', {});
  await received('telemetry.replay', 2);
  assert.deepEqual(errors, []);
  // Closed before the sign-out: the profile change that follows reloads the window.
  await page.close();

  // The sign-out last: the cards above needed the account.
  // Just after the replay recording the service still refuses it as "profile_recording_active".
  await until(async () => {
    const response = await request('POST', '/api/community/logout', {});
    if (response.status === 409) return false;
    assert.equal(response.status, 200);
    answers.push(['POST', '/api/community/logout', await response.json()]);
    return true;
  }, 'the sign-out');
  // A guest's own decision on the invitation, handed to the service, in the profile now active.
  const profiles = await call('GET', '/api/local-profiles');
  await call('POST', '/api/community/research/invitation/import', { decision: 'never' }, { 'X-QuillStep-Profile': profiles.active_id });

  // The checks: each answer against the shape of its route, each event against its type's.
  answers.push(...traffic.answers);
  const seen = new Map();
  const faults = [];
  const answered = new Set();
  for (const [method, path, body] of answers) {
    const route = route_of(method, path);
    if (!route) continue;
    answered.add(route);
    faults.push(...shape_check(routes[route], body, seen, `${route} answer`));
  }
  const came = new Set();
  for (const message of traffic.events) {
    if (!(message.type in liveEvents)) continue;
    came.add(message.type);
    faults.push(...shape_check(liveEvents[message.type], message.payload, seen, `${message.type} payload`));
  }
  assert.deepEqual([...new Set(faults)].slice(0, 40), [], 'answers that lack a member the front end reads');
  assert.deepEqual(Object.keys(routes).filter((r) => !answered.has(r)), [], 'declared routes that were never answered');
  assert.deepEqual(Object.keys(liveEvents).filter((t) => !came.has(t)), [], 'declared live events that never came');
  // Each declared object once, where it is first declared: a lap seen in any answer is seen.
  const visited = new Set();
  const unseen = [
    ...Object.entries(routes).flatMap(([route, shape]) => shape_unseen(shape, seen, `${route} answer`, visited)),
    ...Object.entries(liveEvents).flatMap(([type, shape]) => shape_unseen(shape, seen, `${type} payload`, visited)),
  ].filter((path) => !(path in notHeldHere));
  assert.deepEqual(unseen, [], 'declared members that no real answer held');
});
