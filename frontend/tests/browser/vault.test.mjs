// The personal cloud storage card against the real service and the stand-in community service:
// an upload from the sessions screen is followed until the service has verified it, a cloud copy
// restored from the settings page opens on the sessions screen, and a delete cancelled in the
// confirmation sends nothing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { buildDir, openPage, openStack, stopAll } from './harness.mjs';
import { startCommunityStandin } from './community.mjs';
import { PATIENCE_MS } from './until.mjs';

let standin, service, web, browser, dataDir, sessionId;
const saved = {};

before(async () => {
  standin = await startCommunityStandin();
  ({ service, web, browser, dataDir } = await openStack('quill-fe-vault-', (dir) => {
    // The stored sign-in's key lives under the configuration folder: one of the test's own.
    const environment = { ...standin.serviceEnv, XDG_CONFIG_HOME: join(dir, 'config') };
    for (const [k, v] of Object.entries(environment)) {
      saved[k] = process.env[k];
      process.env[k] = v;
    }
    sessionId = writeArchive(dir);
  }));
});

after(async () => {
  await stopAll({ browser, web, service, dataDir });
  await standin?.stop();
  for (const [k, v] of Object.entries(saved)) {
    if (v === undefined) delete process.env[k];
    else process.env[k] = v;
  }
});

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });
const api = (path, init = {}) => fetch(`http://127.0.0.1:${service.port}${path}`, {
  ...init, headers: { Authorization: 'Bearer ' + service.token, ...(init.headers ?? {}) },
});

// One finished session of three laps, and a newer one that the archive lists before it, written
// by the archive's own save operation.
function writeArchive(dir) {
  const points = Array.from({ length: 24 }, (_, k) => ({ x: Math.cos(k / 4) * 100, z: Math.sin(k / 4) * 100, speed: 120, throttle: 80, brake: 0 }));
  const lap = (number, time) => ({
    lap_number: number, lap_time_s: time, is_partial: false, telemetry_complete: true, trajectory_continuous: true,
    has_pit_stop: false, sample_count: Math.round(time * 60), sectors: [time / 3, time / 3, time / 3], trace_points: points,
  });
  const laps = [lap(1, 90.5), lap(2, 89.9), lap(3, 90.2)];
  const row = {
    session_id: 'run-vault', display_name: 'Suzuka practice', track_name: 'Suzuka', car_id: 3401, car_name: 'Test Car',
    car_category: 'GR3', started_at: '2026-03-01T10:00:00', updated_at: '2026-03-01T10:30:00', status: 'completed',
    laps_count: laps.length, laps_completed: laps.length, recording_source: 'live', is_favorite: false, laps,
  };
  const newer = { ...row, session_id: 'run-newer', display_name: 'Monza evening', track_name: 'Monza', started_at: '2026-03-05T10:00:00', updated_at: '2026-03-05T10:30:00' };
  const request = { op: 'save_archive', path: join(dir, 'player_runs.sqlite3'), rows: [row, newer], staged_full: null };
  const answer = spawnSync(join(buildDir, 'bin/quillstep-op'), { input: JSON.stringify(request) + '\n', encoding: 'utf8' });
  assert.equal(answer.status, 0, answer.stderr);
  assert.ok(!/"error"/.test(answer.stdout), answer.stdout);
  return row.session_id;
}

async function signIn() {
  const answer = await api('/api/community/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'vault-driver', password: 'pw', bind_profile: true }),
  });
  assert.equal(answer.status, 200, await answer.text());
}

const vaultRequests = () => standin.log().filter((r) => r.target.startsWith('/api/desktop/vault/'));

test('an upload is followed from queued to complete; a restore opens the session; a cancelled delete sends nothing', async () => {
  await signIn();
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });

  // Upload from the sessions screen.
  await page.locator('[data-screen="sessions"]').click();
  await page.locator(`.session-card[data-session-id="${sessionId}"] .session-card-main`).click();
  await page.locator(`.session-card[data-session-id="${sessionId}"][aria-current="true"]`).waitFor();
  // The header's button unfolds the storage card and brings it into view.
  await page.locator('.session-head').getByRole('button', { name: 'В облако' }).click();
  const card = page.locator('.session-detail .vault-card');
  const upload = card.getByRole('button', { name: 'Сохранить выбранную сессию в облако' });
  await upload.waitFor();
  await page.waitForFunction(() => {
    const button = [...document.querySelectorAll('.session-detail .vault-card button')]
      .find((b) => b.textContent.includes('Сохранить выбранную сессию в облако'));
    return button && !button.disabled;
  });
  await upload.click();
  await card.locator('[data-notice="queued"]').waitFor({ timeout: 15000 });
  await card.locator('[data-notice="complete"]').waitFor({ timeout: 15000 });
  await card.locator('.vault-record').first().waitFor();
  // The usage line counts the verified copy that the card lists, as the service answers it.
  const answer = await (await api('/api/community/vault')).json();
  assert.equal(answer.usage.recent, 1);
  const mib = (bytes, digits) => (bytes / 1048576).toFixed(digits);
  const usageText = `Личное хранилище: ${mib(answer.usage.bytes, 2)} / ${mib(answer.usage.quota_bytes, 0)} МиБ · ${answer.usage.recent} из ${answer.usage.recent_limit} сессий`;
  await page.waitForFunction((text) => document.querySelector('.session-detail .vault-usage span')?.textContent === text, usageText, { timeout: PATIENCE_MS })
    .catch(async () => assert.equal(await card.locator('.vault-usage span').textContent(), usageText));
  assert.equal(await card.locator('.vault-record').count(), answer.usage.recent);
  const uploads = vaultRequests().filter((r) => r.method === 'POST' && r.target === '/api/desktop/vault/records/');
  assert.equal(uploads.length, 1);
  assert.ok(uploads[0].body_bytes > 0);

  // The local session goes; the cloud copy brings it back from the settings page.
  assert.equal((await api('/api/runs/' + encodeURIComponent(sessionId), { method: 'DELETE' })).status, 200);
  await page.locator('[data-screen="settings"]').click();
  const settingsCard = page.locator('.settings-screen .vault-card');
  const record = settingsCard.locator('.vault-record').first();
  await record.waitFor();

  // A delete cancelled in the confirmation sends nothing and keeps the copy.
  const before = vaultRequests().length;
  await record.getByRole('button', { name: 'Удалить' }).click();
  const dialog = page.locator('dialog.confirm-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').textContent(), 'Удалить облачную копию');
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.waitForTimeout(500);
  assert.equal(vaultRequests().length, before);
  assert.equal(await settingsCard.locator('.vault-record').count(), 1);

  await record.getByRole('button', { name: 'Восстановить и открыть' }).click();
  const restored = page.locator('.session-card[aria-current="true"]');
  await restored.waitFor({ timeout: 20000 });
  assert.equal(await page.locator('[data-screen="sessions"]').getAttribute('aria-current'), 'page');
  // The restored session leads the list, ahead of the newer one that the archive lists first.
  const runs = await (await api('/api/runs?summary=true')).json();
  assert.equal(runs.runs.length, 2);
  assert.equal(runs.runs[0].session_id, 'run-newer');
  const back = runs.runs.find((r) => r.session_id !== 'run-newer');
  assert.equal(await restored.getAttribute('data-session-id'), back.session_id);
  assert.equal(await page.locator('.session-card').first().getAttribute('data-session-id'), back.session_id);
  assert.ok(vaultRequests().some((r) => r.target.endsWith('/download/')));
  assert.ok(!vaultRequests().some((r) => r.target.endsWith('/delete/')));
  assert.deepEqual(errors, []);
  await page.close();
});
