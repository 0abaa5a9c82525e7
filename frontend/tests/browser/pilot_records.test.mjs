// The pilot profile's records against the real service: two sessions on one combination, whose
// record, improvement and history on screen are compared with the progression view's answer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, openStack, saveArchive, stopAll } from './harness.mjs';
import { PATIENCE_MS } from './until.mjs';

let service, web, browser, dataDir;

const points = Array.from({ length: 24 }, (_, k) => ({ x: Math.cos(k / 4) * 100, z: Math.sin(k / 4) * 60, speed: 120, throttle: 80, brake: 0 }));
const lap = (number, time) => ({
  lap_number: number, lap_time_s: time, is_partial: false, telemetry_complete: true, trajectory_continuous: true,
  has_pit_stop: false, sample_count: Math.round(time * 60), sectors: [time / 3, time / 3, time / 3], trace_points: points,
});
const session = (id, started, times) => ({
  session_id: id, track_name: 'Suzuka', car_id: 3401, car_name: 'Test Car', car_category: 'GR3', started_at: started,
  updated_at: started, status: 'completed', laps_count: times.length, laps_completed: times.length, recording_source: 'live',
  is_favorite: false, track_preview: points.map(({ x, z }) => ({ x, z })), laps: times.map((t, i) => lap(i + 1, t)),
});

before(async () => {
  ({ service, web, browser, dataDir } = await openStack('quill-fe-records-', (dir) => saveArchive(dir, [
    // 90.5 sets the record; 89.9, 89.7 and 89.2 beat it in turn.
    session('run-first', '2026-03-01T10:00:00', [90.5, 89.9, 90.2]),
    session('run-second', '2026-03-05T10:00:00', [89.7, 89.2]),
  ])));
});

after(() => stopAll({ browser, web, service, dataDir }));

const lapTime = (s) => {
  const ms = Math.round(s * 1000);
  return `${Math.floor(ms / 60000)}:${String(Math.floor((ms % 60000) / 1000)).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
};
const gain = (before, after) => '−' + (before - after).toFixed(3);

test('a record shows its best lap, its improvement and each history time as the service sends them', async () => {
  const answer = await (await fetch(`http://127.0.0.1:${service.port}/api/progression`, { headers: { Authorization: 'Bearer ' + service.token } })).json();
  const [record] = answer.progression.records;
  assert.equal(record.history.length, 4);
  assert.equal(typeof record.previous_best_s, 'number');

  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: { port: service.port, token: service.token, updatesConfigured: false } });
  await page.locator('.account-button').click();
  const dialog = page.locator('dialog.account-dialog');
  await dialog.getByRole('tab', { name: 'Прогресс' }).click();
  const item = dialog.locator('.pilot-records li').first();
  await item.waitFor({ timeout: PATIENCE_MS });

  assert.equal(await item.locator('.record-best').textContent(), lapTime(record.best_lap_s));
  assert.match(await item.locator('.record-improvement').textContent(), new RegExp(gain(record.previous_best_s, record.best_lap_s) + '$'));
  const entries = item.locator('.record-entry');
  assert.equal(await entries.count(), record.history.length);
  for (const [i, h] of record.history.entries()) {
    assert.equal(await entries.nth(i).locator('button').textContent(), lapTime(h.time_s));
    const shown = entries.nth(i).locator('.record-gain');
    if (i === 0) assert.equal(await shown.count(), 0);
    else assert.equal(await shown.textContent(), gain(record.history[i - 1].time_s, h.time_s));
  }
  assert.doesNotMatch(await item.textContent(), /—/);
  // The outline of the record's track, from the session's preview points.
  assert.match(await item.locator('.record-preview path').getAttribute('d'), /^M[\d.]+,[\d.]+(L[\d.]+,[\d.]+)+$/);

  // The track progress of the latest session's combination, as the record lists its sessions:
  // the newest against the one before, each figure with its difference.
  const sessions = record.sessions;
  assert.deepEqual(sessions.map((s) => s.session_id), ['run-first', 'run-second']);
  const [older, newest] = sessions;
  const progress = dialog.locator('.pilot-track-progress');
  assert.equal(await progress.locator('svg circle').count(), 2);
  const figure = (name) => progress.locator('.pilot-compare div', { has: page.locator(`dt:text-is("${name}")`) }).locator('dd').textContent();
  assert.equal(await figure('Лучший круг'), `${lapTime(newest.best_lap_s)} (${gain(older.best_lap_s, newest.best_lap_s)})`);
  assert.equal(await figure('Разброс'), `${newest.spread_s.toFixed(3)} (${gain(older.spread_s, newest.spread_s)})`);
  assert.equal(await figure('Секторы'), newest.sectors.map((t, i) => `${t.toFixed(3)} (${gain(older.sectors[i], t)})`).join(' / '));

  // An entry opens its own session.
  await entries.nth(3).locator('button').click();
  await page.locator('.session-card[data-session-id="run-second"][aria-current="true"]').waitFor({ timeout: PATIENCE_MS });
  assert.deepEqual(errors, []);
  await page.close();
});
