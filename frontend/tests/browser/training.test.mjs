// The training screen against the real service: three own sessions of one track and car give a
// reference and a section, the task is stored by the service, and a list changed by another
// client in between makes the next save ask for a refresh.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { buildDir, openPage, openStack, stopAll } from './harness.mjs';
import { generatedSession, writeArchive } from './generated_laps.mjs';

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-training-', (dir) => {
  writeArchive(buildDir, dir, [1, 2, 3].map((n) => generatedSession(`run-${n}`, {
    laps: 6, points: 240, seed: n, slowCorner: 1, pace: n === 1 ? 1.03 : 1, startedAt: `2026-03-0${n}T10:00:00`,
  })));
})));

after(() => stopAll({ browser, web, service, dataDir }));

const api = (path, init = {}) => fetch(`http://127.0.0.1:${service.port}${path}`, {
  ...init, headers: { Authorization: 'Bearer ' + service.token, 'Content-Type': 'application/json', ...(init.headers ?? {}) },
});

test('a started task is stored by the service; a list changed meanwhile asks for a refresh', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', {
    connection: { port: service.port, token: service.token, updatesConfigured: false },
  });
  await page.locator('[data-screen="training"]').click();
  const screen = page.locator('.screen.training');
  await screen.locator('input[name="training-reference"]').first().waitFor({ timeout: 30000 });
  const startButton = screen.getByRole('button', { name: 'Начать тренировку' });
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll('.screen.training button')].find((x) => x.textContent === 'Начать тренировку');
    return b && !b.disabled;
  }, null, { timeout: 30000 });
  const before = await (await api('/api/training-tasks')).json();
  assert.deepEqual(before.tasks, []);
  await startButton.click();
  await screen.getByTestId('active-task').waitFor();

  const stored = await (await api('/api/training-tasks')).json();
  assert.equal(stored.tasks.length, 1);
  const [task] = stored.tasks;
  assert.equal(task.completedAt, undefined);
  assert.ok(task.baseline.count >= 3, JSON.stringify(task.baseline));
  assert.deepEqual(Object.keys(task.watermark).sort(), ['run-1', 'run-2', 'run-3']);
  assert.equal(task.reference.run.laps, undefined);
  assert.match(await screen.getByTestId('active-task').innerText(), new RegExp(task.turn.label));
  // The plan's figures carry the practice's unit; the references say faster or slower in words.
  assert.match(await screen.getByTestId('task-plan').innerText(), /\d (с|м|км\/ч)/);
  for (const text of await screen.locator('.training-reference label').allInnerTexts()) assert.match(text, /(быстрее|медленнее) на \d+\.\d%/);
  // The section review: signed losses written once, the observations and the pace figures.
  await screen.getByRole('tab', { name: 'Разбор участков' }).click();
  await screen.getByTestId('observations').waitFor();
  await screen.getByTestId('pace-figures').waitFor();
  assert.match(await screen.getByTestId('observations').innerText(), /Накат\s+[+−±]\d\.\d{3} с/);
  const review = await screen.locator('.training-sections').innerText();
  assert.doesNotMatch(review, /\+[-−]/);
  assert.match(review, /T\d+: [+−±]\d\.\d{3} с/);
  await screen.getByRole('tab', { name: 'Прогресс' }).click();
  await screen.getByTestId('recent-sessions').waitFor();
  assert.ok(await screen.getByTestId('recent-sessions').locator('tbody tr').count() > 0);
  await screen.getByRole('tab', { name: 'Задание' }).click();

  // Another client writes the list in between; the screen still holds the older revision.
  const other = await api('/api/training-tasks', { method: 'POST', body: JSON.stringify({ revision: stored.revision, tasks: stored.tasks }) });
  assert.equal(other.status, 200, await other.clone().text());
  await screen.getByRole('button', { name: 'Завершить задание' }).click();
  await screen.getByRole('alert').getByText('Не удалось подтвердить загрузку или сохранение. Обновите и повторите.').waitFor();
  // The shown list stays as it was, and the stored one too.
  await screen.getByTestId('active-task').waitFor();
  const after = await (await api('/api/training-tasks')).json();
  assert.equal(after.tasks[0].completedAt, undefined);
  assert.deepEqual(errors, []);
  await page.close();
});
