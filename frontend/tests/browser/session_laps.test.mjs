// Laps the stand-in console drove into the real service, from the sessions list onwards: a lap's
// analysis, a trajectory and a comparison from the table, the first-session guide that follows
// them, the screen's layout as a driver sees it, the confirmation and the recording dialog.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { driveConsole, openPage, openStack, stopAll } from './harness.mjs';

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-session-laps-')));

after(() => stopAll({ browser, web, service, dataDir }));

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });
const api = (path, init = {}) => fetch(`http://127.0.0.1:${service.port}${path}`, {
  ...init, headers: { Authorization: 'Bearer ' + service.token, ...(init.headers ?? {}) },
});

const driveLaps = (laps) => driveConsole(service, ['--laps', String(laps), '--rate', '600']);

// The stored run once it holds `laps` completed laps.
async function storedRun(laps) {
  for (let i = 0; i < 240; i++) {
    const runs = (await (await api('/api/runs?summary=true&include_progress=false')).json()).runs ?? [];
    const run = runs.find((r) => (r.laps_completed ?? 0) >= laps);
    if (run) return (await (await api('/api/runs/' + encodeURIComponent(run.session_id))).json()).run;
    await new Promise((ok) => setTimeout(ok, 250));
  }
  throw new Error(`no run with ${laps} completed laps`);
}

const guideDone = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('quillstep.first-session.v1') ?? '{}').done ?? {});

async function openSessions(page) {
  await page.locator('[data-screen="sessions"]').click();
  await page.locator('.lap-table tr[data-lap]').first().waitFor({ timeout: 60000 });
}

let run;

test('a new driver: a lap analysed from its row and two ticked laps compared move the guide to 4 / 5', async () => {
  // The page is open before any lap exists, so the guide is the new driver's.
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  await page.locator('.first-session-count').waitFor();
  await driveLaps(3);
  run = await storedRun(2);
  const analysable = run.laps.filter((l) => !l.is_partial && (l.trace_points?.length ?? 0) >= 16);
  assert.ok(analysable.length >= 2, JSON.stringify(run.laps.map((l) => [l.lap_number, l.is_partial, l.trace_points?.length])));
  await page.waitForFunction(() => document.querySelector('.first-session-count')?.textContent === '2 / 5', null, { timeout: 60000 });

  // The reference lap analysed alone (it has no other reference to be set against), another
  // lap on the trajectories, then the two compared.
  const first = analysable.find((l) => l.is_reference) ?? analysable[0];
  const second = analysable.find((l) => l !== first);
  const shown = (lap) => lap.session_lap_number ?? lap.lap_number;
  const lapShown = async (name, lap) => assert.match(await page.getByRole('button', { name }).innerText(), new RegExp(`Круг ${shown(lap)}\\b`));
  // "Анализ" in a lap's row: the telemetry screen with that lap as A.
  await openSessions(page);
  await page.locator(`tr[data-lap="${first.lap_number}"]`).getByRole('button', { name: 'Анализ', exact: true }).click();
  assert.equal(await page.locator('[data-screen="telemetry"]').getAttribute('aria-current'), 'page');
  await page.locator('.chart[data-channel="speed"] path.line-a').first().waitFor({ state: 'attached', timeout: 60000 });
  await lapShown('Круг A', first);
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('quillstep.first-session.v1') ?? '{}').done?.analyzed === true, null, { timeout: 60000 });
  assert.equal((await guideDone(page)).compared, undefined);

  // "Траектория" in a row: the trajectories screen on that lap.
  await openSessions(page);
  await page.locator(`tr[data-lap="${second.lap_number}"]`).getByRole('button', { name: 'Траектория', exact: true }).click();
  assert.equal(await page.locator('[data-screen="trajectories"]').getAttribute('aria-current'), 'page');
  await page.locator('.trajectory-map .lap-a line').first().waitFor({ state: 'attached', timeout: 60000 });
  await lapShown('Круг A', second);

  // Two ticked laps compared: A and B as ticked, on the trajectories screen.
  await openSessions(page);
  await page.locator(`tr[data-lap="${second.lap_number}"] td.lap-time`).click();
  await page.locator(`tr[data-lap="${first.lap_number}"] td.lap-time`).click({ modifiers: ['Control'] });
  await page.locator('.lap-footer').getByText('Выбрано кругов: 2').waitFor();
  await page.locator('.lap-footer').getByRole('button', { name: 'Сравнить A/B' }).click();
  assert.equal(await page.locator('[data-screen="trajectories"]').getAttribute('aria-current'), 'page');
  await page.locator('.trajectory-map .lap-b line').first().waitFor({ state: 'attached', timeout: 60000 });
  await lapShown('Круг A', second);
  await lapShown('Круг B', first);
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('quillstep.first-session.v1') ?? '{}').done?.compared === true, null, { timeout: 60000 });

  // Another lap analysed from the footer is set against the session's reference lap.
  if (first.is_reference) {
    await openSessions(page);
    await page.locator(`tr[data-lap="${second.lap_number}"] td.lap-time`).click();
    await page.locator('.lap-footer').getByRole('button', { name: 'Анализ' }).click();
    await page.locator('.chart[data-channel="speed"] path.line-b').first().waitFor({ state: 'attached', timeout: 60000 });
    await lapShown('Круг A', second);
    await lapShown('Круг B', first);
  }

  await page.locator('[data-screen="dashboard"]').click();
  await page.waitForFunction(() => document.querySelector('.first-session-count')?.textContent === '4 / 5', null, { timeout: 60000 });
  assert.deepEqual(await guideDone(page), { connected: true, saved: true, analyzed: true, compared: true });
  assert.deepEqual(errors, []);
  await page.close();
});

// What a lap row, the table, the cards and the chart look like, at the two window sizes.
async function layout(page) {
  return page.evaluate(() => {
    const box = (e) => e.getBoundingClientRect();
    const rows = [...document.querySelectorAll('.lap-table tbody tr')];
    const cells = rows.flatMap((r) => [...r.cells].map((c) => c.textContent));
    const card = document.querySelector('.session-card[aria-current="true"] .session-card-main');
    const lines = [...card.querySelectorAll('.session-line')];
    const tags = [...document.querySelectorAll('.lap-table .tag')];
    return {
      rowHeights: rows.map((r) => Math.round(box(r).height)),
      tableWidth: Math.round(box(document.querySelector('.lap-table')).width),
      paneWidth: Math.round(box(document.querySelector('.lap-table-box')).width),
      detailRight: Math.round(box(document.querySelector('.session-detail')).right),
      long: cells.filter((c) => /\d\.\d{4,}/.test(c)),
      percents: rows.map((r) => [7, 8, 9].map((i) => r.cells[i].textContent)),
      cardCut: lines.length ? box(lines[lines.length - 1]).bottom - (box(card).bottom - parseFloat(getComputedStyle(card).paddingBottom)) : null,
      tagsApart: tags.every((t) => parseFloat(getComputedStyle(t).marginRight) > 0 && getComputedStyle(t).display === 'inline-block'),
      // Over the tags and the actions, the lines a row is high: what a row's number line is high
      // comes from its figures, one line of the table's text.
      lineHeight: parseFloat(getComputedStyle(document.querySelector('.lap-table tbody td.lap-time')).lineHeight) || 15,
      bars: [...document.querySelectorAll('.lap-bar-fill')].map((b) => Math.round(box(b).height)),
      statsInRow: new Set([...document.querySelectorAll('.session-stats > div')].map((d) => Math.round(box(d).top))).size,
    };
  });
}

test('the sessions screen: one line per lap row where the pane has room, at most three at 1,280 x 720, the table inside its pane, no cell past its decimals, the card whole', async () => {
  assert.ok(run, 'the laps of the first test');
  for (const language of ['ru', 'en']) {
    const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language });
    await openSessions(page);
    await page.locator('.lap-bar-fill').first().waitFor();
    const wide = await layout(page);
    assert.ok(wide.rowHeights.every((h) => h <= 40), `${language}: row heights ${wide.rowHeights}`);
    assert.ok(wide.tableWidth <= wide.paneWidth, `${language}: table ${wide.tableWidth} px in a ${wide.paneWidth} px pane`);
    assert.ok(wide.detailRight <= 1600);
    assert.deepEqual(wide.long, []);
    for (const row of wide.percents) for (const p of row) assert.match(p, /^(\d+\.\d|--)$/);
    assert.ok(wide.cardCut !== null && wide.cardCut <= 0.5, `${language}: the card's last line runs ${wide.cardCut} px past it`);
    assert.ok(wide.tagsApart);
    assert.ok(wide.bars.length === run.laps.length && wide.bars.every((h) => h >= 4 && h <= 80), `bars ${wide.bars}`);
    assert.equal(wide.statsInRow, 1);

    // At 1,280 x 720 a row takes a second line (the tags below the lap number, the actions in two
    // rows), a third only for tags that need it; the table stays inside its pane.
    await page.setViewportSize({ width: 1280, height: 720 });
    const narrow = await layout(page);
    assert.ok(narrow.rowHeights.every((h) => h <= 3 * Math.max(narrow.lineHeight, 16) + 12), `${language}: row heights ${narrow.rowHeights}`);
    assert.ok(narrow.tableWidth <= narrow.paneWidth, `${language}: table ${narrow.tableWidth} px in a ${narrow.paneWidth} px pane`);
    assert.ok(narrow.detailRight <= 1280, `${language}: the detail reaches ${narrow.detailRight}`);
    assert.ok(narrow.cardCut <= 0.5);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
    assert.ok(overflow <= 0, `${language}: the page is ${overflow} px wider than the window`);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

// The row actions are pictures of their outlines: each must show in the colour of the row's own
// text, in every theme, as strongly as any button of its state (a disabled one as dim as a
// disabled button is), and stay visible. The picture is drawn large on a canvas; its strongest
// pixels must be the text colour at that strength.
test('a lap row\'s action icons are drawn in the text colour of every theme, disabled ones as dim as a disabled button', async () => {
  assert.ok(run, 'the laps of the first test');
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language: 'en' });
  const pictures = () => page.evaluate(async () => {
    const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
    const probe = document.body.appendChild(document.createElement('button'));
    probe.disabled = true;
    const dim = Number(getComputedStyle(probe).opacity);
    probe.remove();
    const out = [];
    const buttons = [...document.querySelectorAll('.lap-table .icon-action')];
    if (!buttons.length) return ['no row actions'];
    const drawn = new Map();
    // Each action in both states, put back as it was.
    const cases = buttons.flatMap((button) => [false, true].map((disabled) => ({ button, disabled })));
    for (const { button, disabled } of cases) {
      const was = button.disabled;
      button.disabled = disabled;
      const picture = button.firstElementChild;
      const source = /^url\("(.*)"\)$/.exec(getComputedStyle(picture).backgroundImage)?.[1];
      const label = `${button.getAttribute('aria-label')}${disabled ? ' (disabled)' : ''}`;
      const text = rgb(getComputedStyle(button).color);
      const opacity = Number(getComputedStyle(button).opacity);
      button.disabled = was;
      if (!source) { out.push(`${label}: no picture`); continue; }
      if (!drawn.has(source)) {
        const image = new Image();
        image.src = source;
        await image.decode();
        const canvas = new OffscreenCanvas(96, 96);
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0, 96, 96);
        const data = context.getImageData(0, 0, 96, 96).data;
        let strongest = 0;
        for (let i = 3; i < data.length; i += 4) strongest = Math.max(strongest, data[i]);
        const colours = [];
        for (let i = 0; i < data.length; i += 4) if (data[i + 3] === strongest) colours.push([data[i], data[i + 1], data[i + 2]]);
        drawn.set(source, { strongest, colours });
      }
      const { strongest, colours } = drawn.get(source);
      const shown = (strongest / 255) * opacity;
      const wanted = disabled ? dim : 1;
      // A few units either way are the canvas's rounding, not another colour.
      const other = colours.find((c) => c.some((v, k) => Math.abs(v - text[k]) > 3));
      if (colours.length < 200) out.push(`${label}: ${colours.length} pixels drawn`);
      else if (other) out.push(`${label}: drawn in ${other}, its text is ${text}`);
      if (Math.abs(shown - wanted) > 0.01) out.push(`${label}: shown at ${shown.toFixed(2)}, a button of its state at ${wanted}`);
    }
    return [...new Set(out)];
  });
  for (const theme of ['mint', 'midnight', 'graphite', 'daylight', 'carbon', 'iris', 'sand']) {
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator(`input[name="theme"][value="${theme}"]`).check();
    await openSessions(page);
    assert.deepEqual(await pictures(), [], theme);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('deleting a session asks once, inside the window; an import already there says so', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  await page.setViewportSize({ width: 1280, height: 720 });
  await openSessions(page);
  await page.locator('.session-head').getByRole('button', { name: 'Удалить' }).click();
  const dialog = page.locator('dialog.confirm-dialog');
  await dialog.waitFor();
  const shown = await dialog.evaluate((d) => {
    const r = d.getBoundingClientRect();
    return { texts: [...d.querySelectorAll('h2, p')].map((e) => e.textContent), inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight };
  });
  assert.equal(shown.texts.filter((x) => x === 'Удалить выбранную сессию и ее круги?').length, 1, JSON.stringify(shown.texts));
  assert.ok(shown.inside);
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  await dialog.waitFor({ state: 'detached' });

  const record = Buffer.from(await (await api('/api/runs/' + encodeURIComponent(run.session_id) + '/record')).arrayBuffer());
  await page.getByTestId('import-file').setInputFiles({ name: 'again.quillstep', mimeType: 'application/octet-stream', buffer: record });
  await page.locator('.session-notice').getByText('Эта сессия уже есть в архиве.').waitFor({ timeout: 60000 });
  assert.equal(await page.locator('.session-card').count(), 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test('an opened recording: a modal inside the window whose tabs draw the lap', async () => {
  const record = Buffer.from(await (await api('/api/runs/' + encodeURIComponent(run.session_id) + '/record')).arrayBuffer());
  // Taken out of the archive, so the dialog previews it as not yet added.
  assert.equal((await api('/api/runs/' + encodeURIComponent(run.session_id), { method: 'DELETE' })).status, 200);
  for (const [width, height] of [[1600, 1000], [1280, 720]]) {
    const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), queue: [{ id: 1, name: 'drive.quillstep', bytes: [...record] }] });
    await page.setViewportSize({ width, height });
    const dialog = page.getByRole('dialog', { name: 'Открыть запись' });
    await dialog.getByText('Запись ещё не добавлена в архив этого игрока.').waitFor({ timeout: 60000 });
    const place = await dialog.evaluate((d) => {
      const r = d.getBoundingClientRect();
      return { modal: d.matches(':modal'), inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight, width: r.width };
    });
    assert.ok(place.modal && place.inside && place.width > width / 2, `${width}x${height}: ${JSON.stringify(place)}`);

    await dialog.getByRole('tab', { name: 'Телеметрия' }).click();
    await dialog.locator('.chart[data-channel="speed"] path.line-a').first().waitFor({ state: 'attached', timeout: 60000 });
    await dialog.getByRole('tab', { name: 'Круги' }).click();
    const lap = run.laps.find((l) => !l.is_partial && (l.trace_points?.length ?? 0) >= 16);
    await dialog.locator(`tr[data-lap="${lap.lap_number}"]`).getByRole('button', { name: 'Анализ' }).click();
    assert.equal(await dialog.getByRole('tab', { name: 'Траектории' }).getAttribute('aria-selected'), 'true');
    await dialog.locator('.trajectory-map .lap-a line').first().waitFor({ state: 'attached', timeout: 60000 });
    assert.match(await dialog.getByRole('button', { name: 'Круг A' }).innerText(), new RegExp(`Круг ${lap.session_lap_number ?? lap.lap_number}\\b`));
    // Nothing of the preview is asked of the archive, which does not hold it.
    assert.deepEqual(errors, []);
    // Escape closes a lap list first, then the dialog.
    await dialog.getByRole('button', { name: 'Круг A' }).click();
    await dialog.getByRole('listbox').waitFor();
    await page.keyboard.press('Escape');
    await dialog.getByRole('listbox').waitFor({ state: 'detached' });
    assert.ok(await dialog.isVisible());
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  }
});
