// Publishing a session and the catalog of other players' sessions, against the real service
// talking to the community stand-in on 127.0.0.1: the dialog's link and access, the stand-in's
// publications, catalog pages, previews, outside links and the import into the telemetry screen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { buildDir, openPage, openStack, stopAll } from './harness.mjs';
import { startCommunityStandin } from './community.mjs';
import { runListPolls } from './until.mjs';

let service, web, browser, dataDir, standin;

// A closed circular lap with recorded times: a clean lap for the analysis screens.
function lap(number, time, extra = {}) {
  const points = Array.from({ length: 41 }, (_, k) => {
    const a = (k / 40) * 2 * Math.PI;
    return { x: Math.cos(a) * 400, z: Math.sin(a) * 400, time_s: (k / 40) * time, speed: 150, throttle: 90, brake: 0 };
  });
  return {
    lap_number: number, lap_time_s: time, is_partial: false, telemetry_complete: true, trajectory_continuous: true,
    has_pit_stop: false, sample_count: Math.round(time * 60), sectors: [time / 3, time / 3, time / 3], trace_points: points, ...extra,
  };
}

function writeArchive(dir) {
  const laps = [lap(1, 90.5), lap(2, 89.9), lap(3, 40, { is_partial: true, sample_count: 10 })];
  const rows = [{
    session_id: 'own-1', display_name: 'Suzuka practice', track_name: 'Suzuka', car_id: 3401, car_name: 'Test Car', car_category: 'GR3',
    started_at: '2026-03-01T10:00:00', updated_at: '2026-03-01T10:00:00', status: 'completed', laps_count: laps.length,
    laps_completed: 2, recording_source: 'live', is_favorite: false, laps,
  }];
  const request = { op: 'save_archive', path: join(dir, 'player_runs.sqlite3'), rows, staged_full: null };
  const answer = spawnSync(join(buildDir, 'bin/quillstep-op'), { input: JSON.stringify(request) + '\n', encoding: 'utf8' });
  assert.equal(answer.status, 0, answer.stderr);
}

const hostile = '<img src=x onerror="window.__hostile=1">Ночной <b>заезд</b>';
const ids = ['3a7c5e90-1b2d-4c6e-8f10-2a3b4c5d6e71', '3a7c5e90-1b2d-4c6e-8f10-2a3b4c5d6e72', '3a7c5e90-1b2d-4c6e-8f10-2a3b4c5d6e73'];

// Three published sessions, two to a page; the first can be previewed and imported.
function catalogControl() {
  const laps = [lap(1, 120.5), lap(2, 119.75)];
  // Driven before the own session: the archive alone would list it second.
  const document = JSON.stringify({ session_id: 'published-1', display_name: 'Вечерний Нюрбург', track_name: 'Nürburgring GP', car_id: 77, car_name: 'Other Car',
    started_at: '2025-11-20T18:00:00', laps });
  const item = (id, title, extra = {}) => ({
    id, title, author: 'Someone', track_name: 'Nürburgring GP', car_name: 'Other Car', sha256: createHash('sha256').update(document).digest('hex'),
    size_bytes: Buffer.byteLength(document), lap_count: 2, best_lap_s: 119.75, track_preview: [{ x: 0, z: 0 }, { x: 10, z: 5 }, { x: 0, z: 10 }], ...extra,
  });
  return {
    catalog: {
      page_size: 2,
      items: [
        item(ids[0], 'Вечерний Нюрбург'),
        item(ids[1], hostile, { author: '<b>Автор</b>', author_id: 'team/7', author_profile_public: true,
          author_presentation: { frame: 'gold', title: 'explorer', pinned: ['hundred_laps', 'personal_best'] } }),
        item(ids[2], 'Третья страница', { author_id: 'hidden', author_profile_public: false }),
      ],
      data: { [ids[0]]: { laps } },
      documents: { [ids[0]]: document },
    },
  };
}

before(async () => {
  standin = await startCommunityStandin();
  standin.control(catalogControl());
  ({ service, web, browser, dataDir } = await openStack('quill-fe-catalog-', writeArchive, { ...process.env, ...standin.serviceEnv }));
});

after(async () => {
  await stopAll({ browser, web, service, dataDir });
  await standin?.stop();
});

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });
const api = (path, init = {}) => fetch(`http://127.0.0.1:${service.port}${path}`, {
  ...init, headers: { Authorization: 'Bearer ' + service.token, 'Content-Type': 'application/json', ...(init.headers ?? {}) },
});

// A page whose website setting points at the stand-in.
async function open() {
  const opened = await openPage(browser, web.url + '/index.html', { connection: connection() });
  await opened.page.evaluate((base) => localStorage.setItem('gt7.website.base_url', base), standin.base);
  await opened.page.reload();
  return opened;
}

const openerCalls = (page) => page.evaluate(() => window.__stub.calls.filter((c) => c.command === 'plugin:opener|open_url').map((c) => c.args.url));
const publishRequests = () => standin.log().filter((l) => l?.method === 'POST' && l.target.startsWith('/api/desktop/publish/'));

test('publishing with consent shows the link and the stand-in holds it; private shows none', async () => {
  const signIn = await api('/api/community/login', { method: 'POST', body: JSON.stringify({ username: 'driver', password: 'secret', bind_profile: true }) });
  assert.equal(signIn.status, 200, await signIn.clone().text());
  const { page, errors } = await open();
  await page.locator('[data-screen="sessions"]').click();
  await page.getByRole('button', { name: 'Поделиться', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Публикация заезда' });
  await dialog.getByText('driver').waitFor();
  assert.equal(await dialog.getByLabel('Название').inputValue(), 'Suzuka practice');
  // The description box is drawn like the dialog's other fields, not in the browser's grey.
  const [description, title] = [dialog.getByLabel('Описание'), dialog.getByLabel('Название')];
  for (const property of ['backgroundColor', 'color', 'borderTopColor', 'fontFamily']) {
    assert.equal(await description.evaluate((el, p) => getComputedStyle(el)[p], property),
      await title.evaluate((el, p) => getComputedStyle(el)[p], property), property);
  }
  const submit = dialog.getByRole('button', { name: 'Опубликовать' });
  assert.equal(await submit.isDisabled(), true);
  await dialog.getByRole('checkbox').check();
  await submit.click();
  const link = dialog.getByRole('textbox', { name: 'Ссылка' });
  await link.waitFor();
  const url = await link.inputValue();
  assert.match(url, new RegExp(`^https://127\\.0\\.0\\.1:${standin.port}/sessions/[0-9a-f-]{36}/$`));
  const sent = publishRequests();
  assert.equal(sent.length, 1);
  assert.match(sent[0].target, /visibility=public/);
  assert.equal(sent[0].headers['content-type'], 'application/json');
  assert.equal(JSON.parse(sent[0].body).session_id, 'own-1');
  await dialog.getByRole('button', { name: 'Открыть в браузере' }).click();
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === 'plugin:opener|open_url'));
  assert.deepEqual(await openerCalls(page), [url]);
  await dialog.getByRole('button', { name: 'Готово' }).click();

  // One lap, private: the scope change clears the consent; the result has no link.
  await page.getByRole('button', { name: 'Поделиться', exact: true }).click();
  await dialog.getByRole('checkbox').check();
  await dialog.getByLabel('Что опубликовать').selectOption('2');
  assert.equal(await dialog.getByRole('checkbox').isChecked(), false);
  assert.match(await dialog.getByLabel('Название').inputValue(), /^Suzuka practice · круг 2 · 1:29\.900$/);
  await dialog.getByLabel('Доступ', { exact: true }).selectOption('private');
  await dialog.getByRole('checkbox').check();
  await dialog.getByRole('button', { name: 'Опубликовать' }).click();
  await dialog.getByTestId('publication-result').waitFor();
  assert.equal(await dialog.getByRole('textbox', { name: 'Ссылка' }).count(), 0);
  assert.equal(await dialog.getByRole('button', { name: 'Копировать' }).count(), 0);
  const second = publishRequests()[1];
  assert.match(second.target, /lap_number=2/);
  assert.match(second.target, /visibility=private/);
  assert.deepEqual(JSON.parse(second.body).laps.map((l) => l.lap_number), [2]);
  await dialog.getByRole('button', { name: 'Готово' }).click();

  // A publication address that is not http or https is never handed to the opener.
  standin.control({ ...catalogControl(), '/api/desktop/publish/': { url: 'file:///etc/passwd' } });
  await page.getByRole('button', { name: 'Поделиться', exact: true }).click();
  await dialog.getByRole('checkbox').check();
  await dialog.getByRole('button', { name: 'Опубликовать' }).click();
  await dialog.getByRole('button', { name: 'Открыть в браузере' }).click();
  await dialog.getByText('Не удалось открыть браузер. Скопируйте ссылку и откройте её вручную.').waitFor();
  assert.deepEqual(await openerCalls(page), [url]);
  standin.control(catalogControl());
  await dialog.getByRole('button', { name: 'Готово' }).click();
  assert.deepEqual(errors, []);
  await page.close();
});

test('the catalog pages the stand-in items, shows their texts as text, and opens author pages encoded', async () => {
  const { page, errors } = await open();
  await page.locator('[data-screen="catalog"]').click();
  await page.getByTestId('catalog-page').getByText('1 / 2 · 3').waitFor();
  const hostileCard = page.locator(`[data-item-id="${ids[1]}"]`);
  assert.equal(await hostileCard.locator('.catalog-title').textContent(), hostile);
  assert.equal(await hostileCard.locator('img, b').count(), 0);
  assert.equal(await page.evaluate(() => window.__hostile), undefined);
  // The author's showcase in the interface's words: the frame, the title and the pinned marks.
  const author = hostileCard.locator('.catalog-author');
  assert.equal(await author.locator('.author-frame').getAttribute('data-frame'), 'gold');
  assert.equal(await author.locator('.author-frame').getAttribute('title'), 'Золотая');
  assert.equal(await author.locator('.author-title').innerText(), 'Исследователь');
  assert.deepEqual(await author.getByRole('listitem').evaluateAll((marks) => marks.map((m) => m.getAttribute('aria-label'))),
    ['Кругов: 100', 'Личных рекордов: 1']);
  assert.equal(await page.locator(`[data-item-id="${ids[0]}"] .pinned-mark, [data-item-id="${ids[0]}"] .author-title`).count(), 0);
  await hostileCard.getByRole('button', { name: '<b>Автор</b>' }).click();
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === 'plugin:opener|open_url'));
  assert.deepEqual(await openerCalls(page), [`${standin.base}/ru/players/team%2F7/`]);

  await page.getByRole('button', { name: 'Вперёд' }).click();
  await page.getByTestId('catalog-page').getByText('2 / 2 · 3').waitFor();
  const third = page.locator(`[data-item-id="${ids[2]}"]`);
  await third.getByText('Третья страница').waitFor();
  // A profile that is not public: the author is plain text.
  assert.equal(await third.locator('.catalog-author button').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Вперёд' }).isDisabled(), true);
  // No preview data for this item: the preview says so and offers a retry.
  await third.getByRole('button', { name: 'Предпросмотр' }).click();
  const preview = page.getByRole('dialog', { name: 'Предпросмотр' });
  await preview.getByText('Не удалось загрузить предпросмотр. Повторите попытку.').waitFor();
  await preview.getByRole('button', { name: 'Повторить' }).waitFor();
  await page.keyboard.press('Escape');
  await preview.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Назад' }).click();
  await page.getByTestId('catalog-page').getByText('1 / 2 · 3').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('a preview shows the laps without importing; "Импорт и анализ" opens the imported laps on the telemetry screen', async () => {
  const { page, errors } = await open();
  await page.locator('[data-screen="catalog"]').click();
  const card = page.locator(`[data-item-id="${ids[0]}"]`);
  await card.getByRole('button', { name: 'Предпросмотр' }).click();
  const preview = page.getByRole('dialog', { name: 'Предпросмотр' });
  await preview.getByText('Основной профиль', { exact: false }).waitFor();
  assert.equal(await preview.locator('.lap-table tbody tr').count(), 2);
  // A modal inside the window whose analysis tabs draw the previewed laps.
  assert.ok(await preview.evaluate((d) => {
    const r = d.getBoundingClientRect();
    return d.matches(':modal') && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
  }));
  await preview.getByRole('tab', { name: 'Траектории' }).click();
  await preview.locator('.trajectory-map .lap-a line').first().waitFor({ state: 'attached', timeout: 15000 });
  await preview.getByRole('tab', { name: 'Телеметрия' }).click();
  await preview.locator('.chart[data-channel="speed"] path.line-a').first().waitFor({ state: 'attached', timeout: 15000 });
  const before = await (await api('/api/runs?summary=true&include_progress=false')).json();
  assert.equal(before.runs.length, 1);
  await page.keyboard.press('Escape');
  await preview.waitFor({ state: 'detached' });

  await card.getByRole('button', { name: 'Импорт и анализ' }).click();
  await page.locator('.section-name').getByText('Телеметрия').waitFor();
  await page.getByRole('button', { name: 'Сессия A' }).getByText('Вечерний Нюрбург', { exact: false }).waitFor();
  assert.match(await page.getByRole('button', { name: 'Круг A' }).innerText(), /Круг 2/);
  const after = await (await api('/api/runs?summary=true&include_progress=false')).json();
  assert.equal(after.runs.length, 2);
  const imported = after.runs.find((r) => r.catalog_publication_id === ids[0]);
  assert.ok(imported);
  assert.equal(after.runs[0].session_id, 'own-1');
  // The sessions list puts the imported run first, selected, and keeps it there through a poll.
  await page.locator('[data-screen="sessions"]').click();
  const first = page.locator('.session-card').first();
  assert.equal(await first.getAttribute('data-session-id'), imported.session_id);
  assert.equal(await first.getAttribute('aria-current'), 'true');
  await runListPolls(page);
  assert.equal(await page.locator('.session-card').first().getAttribute('data-session-id'), imported.session_id);
  assert.deepEqual(errors, []);
  await page.close();
});
