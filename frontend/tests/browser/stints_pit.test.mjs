// Six laps with one pit stop, driven by the stand-in console into the real service: the stop ends
// "completed" through the loading screen back onto the line, only its own lap is pit-affected, and
// the sessions screen's stint analysis splits the session into two stints around it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { driveConsole, openPage, openStack, stopAll } from './harness.mjs';
import { until } from './until.mjs';

let service, web, browser, dataDir, run;

const api = async (path) => (await fetch(`http://127.0.0.1:${service.port}${path}`, { headers: { Authorization: 'Bearer ' + service.token } })).json();

before(async () => {
  ({ service, web, browser, dataDir } = await openStack('quill-fe-stints-pit-'));
  // A refuelling stop halfway round lap 3.
  await driveConsole(service, ['--laps', '6', '--pit-lap', '3', '--rate', '600']);
  run = await until(async () => {
    const row = ((await api('/api/runs?summary=true&include_progress=false')).runs ?? []).find((r) => (r.laps_completed ?? 0) >= 6);
    const answer = row && (await api('/api/runs/' + encodeURIComponent(row.session_id))).run;
    return answer && answer.laps.length >= 6 && answer.pit_stops?.length > 0 ? answer : null;
  }, 'the stored run with its pit stop');
});

after(() => stopAll({ browser, web, service, dataDir }));

test('the stop ends completed, only its lap is pit-affected, and the six laps are two stints', async () => {
  assert.equal(run.pit_stops.length, 1, JSON.stringify(run.pit_stops));
  const [stop] = run.pit_stops;
  assert.equal(stop.status, 'completed', JSON.stringify(stop));
  assert.equal(stop.end_lap_number, 3);
  assert.equal(stop.exit_boundary_source, 'loading_relocation');
  assert.deepEqual(run.laps.filter((l) => l.has_pit_stop === true).map((l) => l.lap_number), [3]);

  const { page, errors } = await openPage(browser, web.url + '/index.html', {
    connection: { port: service.port, token: service.token, updatesConfigured: false }, language: 'en',
  });
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.locator('[data-screen="sessions"]').click();
  await page.locator('.stint-analysis .lap-strip li').nth(run.laps.length - 1).waitFor({ timeout: 60000 });
  const shown = await page.evaluate(() => ({
    stints: [...document.querySelector('.stint-analysis select').options].map((o) => o.value).filter(Boolean),
    status: document.querySelector('.pit-history > li .pit-status')?.textContent ?? null,
    strip: [...document.querySelectorAll('.stint-analysis .lap-strip li small')].map((s) => s.textContent),
  }));
  assert.deepEqual(shown.stints, ['1', '2']);
  assert.equal(shown.status, 'Finished');
  // The pit lap alone says so in the strip.
  const pitLaps = [...run.laps].sort((a, b) => a.lap_number - b.lap_number).map((l) => l.lap_number === 3);
  assert.deepEqual(shown.strip.map((s) => s === 'Pit stop'), pitLaps, shown.strip.join(', '));
  assert.deepEqual(errors, []);
  await page.close();
});
