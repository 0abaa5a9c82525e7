// A turn's braking figures on the trajectories screen against the real service: two archived laps
// that brake with a full press for every corner, with two light touches of the pedal early in the
// lap (11 % and 8 %). Each turn gives both laps a braking point and speed, although the zone starts
// before the turn's window, and the whole lap's figure is the zone before its slowest corner.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { buildDir, openPage, openStack, stopAll } from './harness.mjs';
import { PATIENCE_MS } from './until.mjs';
import { generatedSession, writeArchive } from './generated_laps.mjs';

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-braking-', (dir) => {
  writeArchive(buildDir, dir, [generatedSession('run-brake', {
    laps: 2, points: 600, seed: 7, brake: 100, brushes: [[0.02, 0.04, 11], [0.06, 0.08, 8]], startedAt: '2026-03-01T10:00:00',
  })]);
})));

after(() => stopAll({ browser, web, service, dataDir }));

// The A and B cells of a metric row, as numbers (NaN for "--").
async function cells(metrics, label) {
  const row = metrics.locator('tbody tr', { has: metrics.page().locator('th', { hasText: new RegExp('^' + label + '$') }) });
  const texts = await row.locator('td').allInnerTexts();
  return texts.slice(0, 2).map((x) => Number(x.replace(',', '.')));
}

test('every turn gives both laps a braking point and speed; light touches of the pedal do not', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', {
    connection: { port: service.port, token: service.token, updatesConfigured: false },
  });
  await page.getByRole('button', { name: 'Траектории' }).click();
  await page.locator('.trajectory-map').waitFor({ timeout: PATIENCE_MS });
  await page.getByRole('button', { name: 'Круг B' }).click();
  await page.locator('[role="option"]:not([aria-disabled="true"]):not([aria-selected="true"])').first().click();
  const panel = page.getByTestId('turn-panel');
  const metrics = page.getByTestId('turn-metrics');
  await metrics.locator('thead th', { hasText: 'B' }).waitFor();
  const turns = (await panel.getByRole('button').allInnerTexts()).filter((x) => /^T\d+$/.test(x));
  assert.ok(turns.length >= 3, 'turns found: ' + turns.join(', '));
  for (const label of turns) {
    await panel.getByRole('button', { name: label, exact: true }).click();
    await metrics.locator('thead th').first().getByText(label, { exact: true }).waitFor();
    const distance = await cells(metrics, 'Торможение до апекса');
    const speed = await cells(metrics, 'Скорость торможения');
    const apex = await cells(metrics, 'Мин. скорость');
    for (const [i, lap] of ['A', 'B'].entries()) {
      assert.ok(distance[i] > 50 && distance[i] < 500, `${label} ${lap}: braking distance ${distance[i]}`);
      assert.ok(speed[i] > apex[i] + 30, `${label} ${lap}: braking speed ${speed[i]}, apex ${apex[i]}`);
    }
  }
  // The whole lap: braking before the slowest corner, not from the touch near the start.
  await panel.getByRole('button', { name: 'Весь круг' }).click();
  await metrics.locator('thead th').first().getByText('Весь круг').waitFor();
  const whole = await cells(metrics, 'Торможение до апекса');
  for (const value of whole) assert.ok(value > 50 && value < 500, 'whole-lap braking distance ' + value);
  assert.deepEqual(errors, []);
  await page.close();
});
