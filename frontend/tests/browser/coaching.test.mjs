// Coaching on laps driven as real drivers drive them, against the real service: every lap blips
// the throttle on each downshift under the brake; the current session also releases the brake
// briefly before each corner (with a blip there) and trail-brakes up to it, and holds the throttle
// at 10 % for the first 30 m of the second corner. The section review, the proposed practice, the
// task's plan and the trajectory table must name where the laps really brake and open the
// throttle, which the generator records for each corner.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { buildDir, openPage, openStack, stopAll } from './harness.mjs';
import { PATIENCE_MS } from './until.mjs';
import { generatedSession, lapMarks, writeArchive } from './generated_laps.mjs';

const reference = generatedSession('run-ref', { laps: 5, points: 600, seed: 4, pace: 1.02, blips: true, startedAt: '2026-03-01T10:00:00' });
const current = generatedSession('run-cur', {
  laps: 6, points: 600, seed: 5, slowCorner: 1, blips: true, trail: 60, lateOpen: { corner: 1, metres: 30 }, startedAt: '2026-03-02T10:00:00',
});
// A later session, driven before the task was made: where a completed task can be tried.
const later = generatedSession('run-late', {
  laps: 4, points: 600, seed: 6, slowCorner: 1, blips: true, trail: 60, lateOpen: { corner: 1, metres: 10 }, startedAt: '2026-03-03T10:00:00',
});
// Samples lie 3.8 m apart; an event lies between its mark's sample and the one before it.
const spacing = 2297 / 600;
const corner = 1;

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-coaching-', (dir) => {
  writeArchive(buildDir, dir, [reference, current, later]);
})));

after(() => stopAll({ browser, web, service, dataDir }));

const api = (path) => fetch(`http://127.0.0.1:${service.port}${path}`, { headers: { Authorization: 'Bearer ' + service.token } });
const mark = (lap) => lapMarks.get(lap)[corner];
const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[v.length >> 1] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
// The range a figure must fall in, from its value on each lap (or each reference), widened by a
// sample on each side.
const range = (values) => [Math.min(...values) - spacing - 0.6, Math.max(...values) + spacing + 0.6];
const within = (value, [lo, hi], what) => assert.ok(value >= lo && value <= hi, `${what}: ${value} outside ${lo.toFixed(1)}..${hi.toFixed(1)}`);
// "на 31 м позже" → 31, "на 8 м раньше" → −8, "0 м" → 0.
const shift = (text) => {
  const value = Number(text.match(/(\d+(?:[.,]\d+)?)/)[1].replace(',', '.'));
  return /раньше/.test(text) ? -value : value;
};

test('the section review, the proposed task and the trajectory table name the real braking and opening points', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', {
    connection: { port: service.port, token: service.token, updatesConfigured: false },
  });
  await page.locator('[data-screen="training"]').click();
  const screen = page.locator('.screen.training');
  await screen.locator('.training-session select').waitFor({ timeout: PATIENCE_MS });
  await screen.locator('.training-session select').selectOption('run-cur');
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll('.screen.training button')].find((x) => x.textContent === 'Начать тренировку');
    return b && !b.disabled;
  }, null, { timeout: PATIENCE_MS });

  // The proposal: the second corner, preparing the exit, with its instruction and steps.
  await screen.getByText('Участок: T2').waitFor();
  const practice = screen.locator('.training-start select');
  assert.equal(await practice.inputValue(), 'late-throttle');
  assert.equal(await practice.locator('option:checked').innerText(), 'Подготовка выхода из поворота');
  const guide = screen.getByTestId('practice-guide');
  assert.match(await guide.locator('p').innerText(), /Газ открывается позже, чем на эталоне/);
  assert.equal(await guide.locator('li').count(), 4);

  // The section review: the opening about 30 m later; the braking point where the zones start.
  // The reference is a lap of the faster session; each of its laps gives the expected figures.
  const openings = reference.laps.map((r) => median(current.laps.map((l) => mark(l).openFrom - mark(r).openFrom)));
  const brakings = reference.laps.map((r) => median(current.laps.map((l) => mark(l).brakeFrom - mark(r).brakeFrom)));
  await screen.getByRole('tab', { name: 'Разбор участков' }).click();
  const observations = screen.getByTestId('observations');
  await observations.waitFor();
  const figure = async (label) => observations.locator('div', { has: page.locator('dt', { hasText: label }) }).locator('dd').innerText();
  within(shift(await figure('Открытие газа (20 %)')), range(openings), 'throttle opening against the reference');
  within(shift(await figure('Начало торможения (10 %)')), range(brakings), 'braking point against the reference');

  // The task keeps the practice and a plan measured from the real openings; no lap yet: "--".
  await screen.getByRole('tab', { name: 'Задание' }).click();
  await screen.getByRole('button', { name: 'Начать тренировку' }).click();
  await screen.getByTestId('active-task').waitFor();
  const [task] = (await (await api('/api/training-tasks')).json()).tasks;
  assert.equal(task.practice, 'late-throttle');
  assert.equal(task.turn.label, 'T2');
  within(task.coaching.before, range(openings), 'the plan\'s opening before the task');
  assert.equal(await screen.getByTestId('task-now').innerText(), '--');

  // The trajectory table of the review's example lap against the reference, at the corner.
  await screen.getByRole('tab', { name: 'Разбор участков' }).click();
  await screen.getByRole('button', { name: 'Сравнить с эталоном' }).click();
  const metrics = page.getByTestId('turn-metrics');
  await metrics.locator('thead th').first().getByText('T2', { exact: true }).waitFor({ timeout: PATIENCE_MS });
  await metrics.locator('thead th', { hasText: 'B' }).waitFor();
  const cells = async (label) => {
    const row = metrics.locator('tbody tr', { has: page.locator('th', { hasText: new RegExp('^' + label + '$') }) });
    return (await row.locator('td').allInnerTexts()).slice(0, 2).map((x) => Number(x.replace(',', '.')));
  };
  // Lap A and lap B by their lap times, as the page writes them under the table.
  const times = (await page.locator('.turn-details + p.muted').innerText()).match(/\d+:\d{2}\.\d{3}/g);
  const byTime = (run, text) => run.laps.find((l) => formatted(l.lap_time_s) === text);
  const lapA = byTime(current, times[0]);
  const lapB = byTime(reference, times[1]);
  assert.ok(lapA && lapB, 'laps A and B: ' + times.join(' / '));
  const [openA, openB] = await cells('Открытие газа');
  within(openA, range([mark(lapA).openFrom]), 'A: throttle opening');
  within(openB, range([mark(lapB).openFrom]), 'B: throttle opening');
  const [brakeA, brakeB] = await cells('Торможение до апекса');
  within(brakeA, range([mark(lapA).entry - mark(lapA).brakeFrom]), 'A: braking before the apex');
  within(brakeB, range([mark(lapB).entry - mark(lapB).brakeFrom]), 'B: braking before the apex');
  const [speedA, speedB] = await cells('Скорость торможения');
  const [apexA, apexB] = await cells('Мин. скорость');
  assert.ok(speedA > apexA + 50 && speedB > apexB + 50, `braking speeds ${speedA} / ${speedB}, apexes ${apexA} / ${apexB}`);
  // The review of the corner names the late opening too.
  const review = await page.getByTestId('comparison-advice').innerText();
  const opensLater = review.match(/Газ открывается позже на (\d+(?:\.\d+)?) м/);
  assert.ok(opensLater, review);
  within(Number(opensLater[1]), range([mark(lapA).openFrom - mark(lapB).openFrom]), 'the review\'s later opening');

  // Completed, the task can still be tried on the later session, as a demonstration.
  await page.locator('[data-screen="training"]').click();
  await screen.getByRole('button', { name: 'Завершить задание' }).click();
  const finished = screen.getByTestId('finished-task');
  await finished.waitFor();
  assert.match(await finished.innerText(), /T2 · Подготовка выхода из поворота · \d{2}\.\d{2}\.\d{4}/);
  await finished.getByRole('button', { name: 'Проверка на архивной сессии' }).click();
  await finished.getByTestId('archive-check').locator('select').selectOption('run-late');
  assert.match(await finished.getByTestId('archive-result').innerText(), /Демонстрация на архивной сессии, не результат задания\./);
  assert.deepEqual(errors, []);
  await page.close();
});

function formatted(seconds) {
  const ms = Math.round(seconds * 1000);
  return `${Math.floor(ms / 60000)}:${String(Math.floor((ms % 60000) / 1000)).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
}
