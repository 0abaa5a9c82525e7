// The account dialog's synchronisation against the community stand-in after laps were driven: the
// rewards of the laps go up once, the service's answer acknowledges them, and the dialog settles
// on "synced" instead of syncing for ever.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { driveConsole, openPage, openStack, stopAll } from './harness.mjs';
import { startCommunityStandin } from './community.mjs';
import { until } from './until.mjs';

let community, service, web, browser, dataDir;

const call = async (method, path, body) => {
  const answer = await fetch(`http://127.0.0.1:${service.port}${path}`, {
    method, headers: { Authorization: 'Bearer ' + service.token, 'Content-Type': 'application/json' }, body,
  });
  return { status: answer.status, json: await answer.json() };
};

before(async () => {
  community = await startCommunityStandin();
  Object.assign(process.env, community.serviceEnv);
  ({ service, web, browser, dataDir } = await openStack('quill-fe-progress-sync-'));
  // Signed in on the profile being driven, then two laps.
  const login = await until(async () => {
    const answer = await call('POST', '/api/community/login', JSON.stringify({ username: 'Syncer', password: 'pw', bind_profile: true }));
    return answer.json.detail === 'profile_busy' ? null : answer;
  }, 'the sign-in');
  assert.equal(login.status, 200, JSON.stringify(login.json));
  await driveConsole(service, ['--laps', '2', '--rate', '600']);
  await until(async () => ((await call('GET', '/api/runs?summary=true&include_progress=false')).json.runs ?? []).some((r) => (r.laps_completed ?? 0) >= 2), 'the stored laps');
});

after(async () => {
  await stopAll({ browser, web, service, dataDir });
  await community?.stop();
});

test('after driving, the dialog settles on synced and a later sync sends nothing new', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: { port: service.port, token: service.token, updatesConfigured: false }, language: 'en' });
  await page.waitForFunction(() => document.querySelector('.account-button .account-name')?.textContent === 'Syncer', null, { timeout: 20000 });
  await page.locator('.account-button').click();
  await page.locator('dialog.account-dialog').getByRole('tab', { name: 'Progress' }).click();
  await page.waitForFunction(() => document.querySelector('[data-sync-state]')?.getAttribute('data-sync-state') === 'synced', null, { timeout: 30000 });
  const pushes = () => community.log().filter((r) => r.target === '/api/desktop/progress/').map((r) => JSON.parse(r.body));
  const first = pushes().find((p) => p.distance_credits.length > 0);
  assert.ok(first, 'the laps\' distance went up');
  // Asked again, the service already holds everything.
  const again = await call('POST', '/api/community/progress', '{}');
  assert.equal(again.status, 200, JSON.stringify(again.json));
  assert.equal(again.json.pending_more, false);
  const last = pushes().at(-1);
  assert.deepEqual([last.achievements, last.goals, last.lap_credits, last.distance_credits], [[], [], [], []]);
  assert.deepEqual(errors, []);
  await page.close();
});
