// The research invitation against the real service and the community stand-in: it shows for a
// guest with three eligible sessions, not with two, and "Later" keeps it away for seven days.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { freeUdpPort, launchBrowser, openPage, saveArchive, startService, startStatic, tempDir } from './harness.mjs';
import { startCommunityStandin } from './community.mjs';
import { until } from './until.mjs';

const day = 86_400_000;
let standin, web, browser;
const services = {};
const dirs = [];

function lap(number, time) {
  const points = Array.from({ length: 24 }, (_, k) => ({ x: Math.cos(k / 4) * 100, z: Math.sin(k / 4) * 100, speed: 120, throttle: 80, brake: 0 }));
  return { lap_number: number, lap_time_s: time, is_partial: false, sample_count: Math.round(time * 60), sectors: [time / 3, time / 3, time / 3], trace_points: points };
}

function session(id, started) {
  return {
    session_id: id, track_name: 'Test Circuit', car_id: 3401, car_name: 'Test Car', car_category: 'GR3', started_at: started,
    updated_at: started, status: 'finished', laps_count: 2, laps_completed: 2, recording_source: 'live', is_favorite: false,
    laps: [lap(1, 90.5), lap(2, 89.9)],
  };
}

async function serviceWith(rows) {
  const dir = tempDir('quill-fe-research-');
  dirs.push(dir);
  saveArchive(dir, rows);
  return startService(dir, await freeUdpPort());
}

before(async () => {
  standin = await startCommunityStandin();
  Object.assign(process.env, standin.serviceEnv);
  services.two = await serviceWith([
    session('run-1', '2026-03-01T10:00:00'), session('run-2', '2026-03-02T10:00:00'),
    // A replay recording with completed laps is not the driver's own session.
    { ...session('replay-3', '2026-03-03T10:00:00'), recording_source: 'replay' },
  ]);
  services.three = await serviceWith([
    session('run-1', '2026-03-01T10:00:00'), session('run-2', '2026-03-02T10:00:00'), session('run-3', '2026-03-03T10:00:00'),
  ]);
  web = await startStatic();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.close();
  for (const s of Object.values(services)) await s?.stop();
  await standin?.stop();
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

const connection = (s) => ({ port: s.port, token: s.token, updatesConfigured: false });
const availabilityAsks = () => standin.log().filter((r) => r?.target?.startsWith('/api/desktop/research/availability/')).length;

// The invitation asks the service 10 s after the screen settles: the page clock is moved on
// instead of waiting (once: a further jump would run out the question's own time limit), and
// the stand-in's log shows that the question was asked.
async function pollOnce(page, step = 11_000) {
  const before = availabilityAsks();
  await page.clock.fastForward(step);
  await until(() => availabilityAsks() > before, 'the invitation asking for the research availability');
  // The status answer follows the availability answer: a check that nothing shows holds this
  // moment for it.
  await new Promise((ok) => setTimeout(ok, 500));
}

// The session list as the page holds it, once loaded.
async function listedSessions(page) {
  await page.getByRole('button', { name: 'Сессии' }).first().click();
  await page.locator('.sessions').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.sessions [data-session-id]').length > 0);
  await page.getByRole('button', { name: 'Главная' }).first().click();
}

async function openDashboard(service) {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(service) });
  await page.clock.install();
  await page.reload();
  await page.locator('.connection-indicator').waitFor();
  await page.waitForFunction(() => document.querySelector('.first-session-card, .dashboard') !== null);
  return { page, errors };
}

test('two eligible sessions bring no invitation', async () => {
  const { page, errors } = await openDashboard(services.two);
  await listedSessions(page);
  // Past the first question and the next: no card, and the service is not even asked.
  const before = availabilityAsks();
  await page.clock.fastForward(71_000);
  await new Promise((ok) => setTimeout(ok, 1500));
  assert.equal(await page.locator('.research-invitation').count(), 0);
  assert.equal(availabilityAsks(), before);
  assert.deepEqual(errors, []);
  await page.close();
});

test('three eligible sessions bring the invitation; "Later" keeps it away for seven days', async () => {
  const { page, errors } = await openDashboard(services.three);
  // The screen has settled once it holds the sessions.
  await listedSessions(page);
  await pollOnce(page);
  const card = page.locator('.research-invitation');
  await card.waitFor({ timeout: 60000 });
  await card.getByRole('button', { name: 'Позже' }).click();
  await card.waitFor({ state: 'detached', timeout: 60000 });
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('quillstep.research-invitation.v1')));
  assert.equal(stored.decision, 'later');
  const now = await page.evaluate(() => Date.now());
  assert.ok(Math.abs(stored.until - (now + 7 * day)) < 60_000);
  assert.ok(standin.log().some((r) => r?.target === '/api/desktop/research/invitation/' && r?.body === '{"decision":"later"}'));

  // Six days on it stays away; eight days on it is back.
  await page.clock.setSystemTime(now + 6 * day);
  await pollOnce(page, 61_000);
  assert.equal(await card.count(), 0);
  await page.clock.setSystemTime(now + 8 * day);
  await pollOnce(page, 61_000);
  await card.waitFor({ timeout: 60000 });
  assert.deepEqual(errors, []);
  await page.close();
});
