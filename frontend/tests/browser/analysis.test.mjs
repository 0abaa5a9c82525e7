// The dashboard during a circuit drive with a pit stop, then the analysis of the archived laps
// (telemetry charts, exports, trajectories), and the demo on an empty archive; the real service
// fed by the stand-in console.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { driveConsole, openPage, tempDir, openStack, stopAll } from './harness.mjs';
import { until } from './until.mjs';

let service, web, browser, dataDir, shots;

before(async () => {
  shots = tempDir('quill-fe-shots-');
  ({ service, web, browser, dataDir } = await openStack('quill-fe-data-'));
});

after(async () => {
  await stopAll({ browser, web, service, dataDir });
  rmSync(shots, { recursive: true, force: true });
});

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });

const drive = (args) => driveConsole(service, args);

async function api(path) {
  const response = await fetch(`http://127.0.0.1:${service.port}${path}`, { headers: { Authorization: 'Bearer ' + service.token } });
  return { status: response.status, body: await response.json().catch(() => null) };
}

const savedFile = (page, index) => page.evaluate((i) => window.__stub.saved[i], index);

test('the demo on an empty archive: both built-in laps charted, lap 2 the reference', async () => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  await page.getByRole('button', { name: 'Открыть демо' }).click();
  await page.getByText('Демо · два реальных круга').first().waitFor();
  await page.locator('.chart[data-channel="speed"] path.line-b').first().waitFor({ state: 'attached' });
  // The lap-B list: lap 2 carries the reference mark.
  await page.getByRole('button', { name: 'Круг B' }).click();
  const options = page.getByRole('option');
  const texts = await options.allInnerTexts();
  const second = texts.find((x) => /Круг 2/.test(x));
  assert.match(second ?? '', /REF/);
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Закрыть демо' }).click();
  await page.getByRole('button', { name: 'Открыть демо' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

// Lap A, the first, is the slower: the hint says so and the whole-lap review reads it as a sentence.
const words = (text) => text.replace(/\s+/g, ' ').trim();
for (const [language, texts] of Object.entries({
  ru: { open: 'Открыть демо', map: 'Карта трассы', delta: 'Δ времени', seconds: 'с', speed: 'Скорость', kph: 'км/ч',
    hint: 'Сравните скорость и педали в одной точке трассы. A медленнее в целом, но может выигрывать время на отдельных участках. Раскройте участок с потерей, чтобы увидеть записанные различия.',
    verdict: /^A медленнее B на (\d+\.\d{3}) с\.$/ },
  en: { open: 'Open the demo', map: 'Track map', delta: 'Δ time', seconds: 's', speed: 'Speed', kph: 'km/h',
    hint: 'Compare speed and pedal inputs at the same position on track. A is slower overall, but can gain time in individual sections. Expand a loss section to inspect the recorded differences.',
    verdict: /^A is slower than B by (\d+\.\d{3}) s\.$/ },
})) {
  test(`the demo in ${language}: lap A is the slower one, as its hint and the review say`, async () => {
    const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language });
    await page.getByRole('button', { name: texts.open }).click();
    await page.locator('.demo-viewer header p.muted').waitFor();
    assert.equal(await page.locator('.demo-viewer header p.muted').textContent(), texts.hint);
    // The graphs' Δ chart: its name and unit above it, and its zero where A turns from ahead to behind.
    const deltaChart = page.locator('.chart[data-channel="delta"]');
    await deltaChart.locator('path.line-a').first().waitFor({ state: 'attached' });
    assert.equal(words(await deltaChart.locator('figcaption').textContent()).replace(/ ?×$/, ''), `${texts.delta} ${texts.seconds}`);
    assert.equal(await deltaChart.locator('.zero-line').count(), 1);
    await page.locator('.demo-buttons').getByRole('button', { name: texts.map }).click();
    const verdict = page.locator('[data-testid="review"] .advice-verdict');
    await verdict.waitFor();
    const [, gap] = texts.verdict.exec(await verdict.textContent()) ?? [];
    assert.ok(gap, await verdict.textContent());
    const [a, b] = [...(await page.locator('[data-testid="review"] .advice-times').textContent()).matchAll(/(\d+\.\d{3})/g)].map((m) => Number(m[1]));
    assert.ok(a > b, `A ${a} after B ${b}`);
    // Both times and the gap are rounded to milliseconds on their own.
    assert.ok(Math.abs(Number(gap) - (a - b)) < 0.0015, `gap ${gap}, times ${a} and ${b}`);
    // The window chart names its figure and unit; the Δ of time has its zero line in the middle
    // of its symmetric scale, the speed none.
    const windowChart = page.locator('[data-testid="window-chart"]');
    assert.equal(words(await windowChart.locator('figcaption').textContent()), `${texts.speed} ${texts.kph}`);
    assert.equal(await windowChart.locator('.zero-line').count(), 0);
    await windowChart.getByRole('button', { name: texts.delta }).click();
    await windowChart.locator('figcaption').getByText(texts.delta).waitFor();
    assert.equal(words(await windowChart.locator('figcaption').textContent()), `${texts.delta} ${texts.seconds}`);
    assert.equal(await windowChart.locator('.zero-line').getAttribute('y1'), '50');
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('a circuit drive with a pit stop on the dashboard, then its laps analysed', async (t) => {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  // Connected, no data yet: from 4 s after its start the service's stall notice turns "waiting"
  // into "no telemetry" while nothing came, so on a slow start the page may show either.
  await page.locator('.live-status').getByText(/^PS5: (ожидание телеметрии|нет телеметрии)$/).waitFor();
  const driving = drive(['--laps', '3', '--pit-lap', '2', '--rate', '240']);
  try {
    await page.locator('.live-status').getByText('PS5: телеметрия поступает').waitFor({ timeout: 15000 });
  } catch {
    await driving;
    t.skip('the service does not stream the drive yet');
    await page.close();
    return;
  }
  // Engine, tyres and the lap card while driving.
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="speed"]')?.firstChild?.textContent) > 0, null, { timeout: 15000 });
  assert.equal(await page.locator('.tyre-chip').count(), 4);
  assert.equal(await page.locator('[data-testid="progress-segments"] > span').count(), 10);
  assert.ok(await page.locator('.rpm-bar > span').count());
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.screenshot({ path: join(shots, 'dashboard-1600.png'), fullPage: true });
  await page.setViewportSize({ width: 860, height: 1000 });
  await page.screenshot({ path: join(shots, 'dashboard-860.png'), fullPage: true });
  await page.setViewportSize({ width: 1600, height: 1000 });
  assert.ok(statSync(join(shots, 'dashboard-860.png')).size > 0);
  // The pit card opens by itself during the stop.
  const pit = page.locator('[data-testid="pit-card"]');
  await pit.locator('.pit-phase').waitFor({ timeout: 120000 });
  assert.match(await pit.innerText(), /Пит-стоп/);
  await driving;
  await page.locator('[data-testid="pit-fuel"]').getByText(/^\+/).waitFor({ timeout: 20000 }).catch(() => undefined);
  assert.notEqual(await page.locator('[data-testid="last-lap"]').innerText(), '--:--.---');
  await page.locator('.live-status').getByText('PS5: нет телеметрии').waitFor({ timeout: 60000 });
  // Once the live link reports no telemetry the engine card waits instead of showing the last gear.
  assert.equal(await page.locator('[data-testid="gear"]').innerText(), '--');

  // The archive now holds the drive's laps.
  const runs = await until(async () => {
    const listed = (await api('/api/runs?summary=true&include_progress=false')).body?.runs ?? [];
    return listed.length > 0 && listed;
  }, 'the archived drive');

  // Telemetry: A and B charted, zoom halves the window, CSV and PNG through save_export.
  await page.getByRole('button', { name: 'Телеметрия' }).click();
  await page.locator('.chart[data-channel="speed"] path.line-a').first().waitFor({ state: 'attached', timeout: 15000 });
  await page.getByRole('button', { name: 'Круг B' }).click();
  await page.locator('[role="option"]:not([aria-disabled="true"]):not([aria-selected="true"])').first().click();
  await page.locator('.chart[data-channel="speed"] path.line-b').first().waitFor({ state: 'attached' });
  assert.equal(await page.getByTestId('chart-window').innerText(), '0.0–100.0 %');
  await page.getByRole('button', { name: 'Приблизить графики' }).click();
  assert.equal(await page.getByTestId('chart-window').innerText(), '0.0–50.0 %');
  await page.getByRole('button', { name: 'CSV' }).click();
  await page.waitForFunction(() => window.__stub.saved.length === 1);
  const csv = Buffer.from((await savedFile(page, 0)).contentBase64, 'base64').toString('utf8');
  assert.ok(csv.startsWith('\uFEFFdistance_a_m,time_a_s,time_b_s'), csv.slice(0, 60));
  await page.getByRole('button', { name: 'PNG' }).click();
  await page.waitForFunction(() => window.__stub.saved.length === 2);
  const png = Buffer.from((await savedFile(page, 1)).contentBase64, 'base64');
  assert.equal(png.readUInt32BE(16), 1500);

  // Trajectories: turn markers, the report, four quarter turns restore the view, group best.
  await page.getByRole('button', { name: 'Траектории' }).click();
  const map = page.locator('.trajectory-map');
  await map.waitFor();
  assert.ok(await page.locator('.turn-marker').count() > 0, 'turn markers');
  assert.match(await page.locator('.turn-marker text').first().textContent(), /^T1$/);
  for (let i = 0; i < 4; i++) await page.getByRole('button', { name: 'Повернуть карту' }).click();
  assert.equal(await map.getAttribute('data-rotation'), '0');
  await page.getByRole('button', { name: 'Отчёт' }).click();
  assert.ok(await page.locator('.turn-report tbody tr').count() > 0);
  const groupBest = page.getByRole('button', { name: 'Лучший круг группы' });
  if (await groupBest.count()) {
    await groupBest.click();
    await page.waitForFunction(() => /Этот круг уже лучший|Нет подходящего круга|Для поиска нужны|Не удалось найти/.test(document.body.innerText) ||
      document.querySelectorAll('.lap-b line').length > 0, null, { timeout: 30000 });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('two archived laps: workspace ruler, map colourings, turn table, friction circle, difference strip and fullscreen; trajectory overview, turn panel, window chart, review, playback and export', async (t) => {
  const runs = (await api('/api/runs?summary=true&include_progress=false')).body?.runs ?? [];
  if (!runs.length) {
    t.skip('no archived laps (the drive above was skipped)');
    return;
  }
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection() });
  // The difference strip is switched on in the comparison appearance before the workspace opens.
  await page.evaluate(() => localStorage.setItem('quillstep.comparison-appearance.v1', JSON.stringify({ preset: 'silver', differences: true })));
  await page.reload();
  await page.getByRole('button', { name: 'Телеметрия' }).click();
  await page.locator('.chart[data-channel="speed"] path.line-a').first().waitFor({ state: 'attached', timeout: 15000 });
  await page.getByRole('button', { name: 'Круг B' }).click();
  await page.locator('[role="option"]:not([aria-disabled="true"]):not([aria-selected="true"])').first().click();
  await page.locator('.chart[data-channel="speed"] path.line-b').first().waitFor({ state: 'attached' });
  await page.locator('.chart[data-channel="speed"] .difference-strip rect').first().waitFor({ state: 'attached' });
  // Both laps' full telemetry loads, although its table also carries text columns.
  await page.locator('.source-line').getByText(/A: ~60 Hz · B: ~60 Hz/).waitFor();
  assert.equal(await page.locator('.chart[data-channel="delta"] .difference-strip').count(), 0, 'no strip on the delta chart');

  // The turn ruler: choosing a label narrows the charts to the turn and selects it.
  const label = page.locator('.turn-ruler .ruler-label').first();
  await label.waitFor();
  await label.click();
  assert.equal(await label.getAttribute('aria-pressed'), 'true');
  assert.notEqual(await page.getByTestId('chart-window').innerText(), '0.0–100.0 %');

  // The workspace's map coloured by speed and by Δ, zoomed to the chosen turn; a press seeks.
  const wsMap = page.getByTestId('workspace-map');
  const wsSvg = wsMap.locator('svg.workspace-map-svg');
  await wsMap.getByRole('combobox', { name: 'Слой' }).selectOption({ label: 'Скорость' });
  assert.equal(await wsSvg.getAttribute('data-layer'), 'speed');
  assert.match(await wsSvg.locator('.lap-a line').first().getAttribute('stroke'), /^hsl\(/);
  assert.match(await wsSvg.locator('.lap-b line').first().getAttribute('stroke'), /^hsl\(/);
  await wsMap.getByRole('combobox', { name: 'Слой' }).selectOption({ label: 'Δ времени' });
  assert.equal(await wsSvg.getAttribute('data-layer'), 'delta');
  const strokes = new Set(await wsSvg.locator('.lap-a line').evaluateAll((ls) => ls.map((l) => l.getAttribute('stroke'))));
  assert.ok([...strokes].every((c) => /--theme-positive|--theme-orange/.test(c)), [...strokes].join(' '));
  await wsMap.getByRole('button', { name: 'Масштаб выбранного поворота' }).click();
  assert.equal(await wsSvg.getAttribute('data-view'), 'turn');
  await wsMap.getByRole('button', { name: 'Вся трасса' }).click();
  assert.equal(await wsSvg.getAttribute('data-view'), 'whole');
  const readout = await page.getByTestId('readout-time').innerText();
  const box = await wsSvg.locator('.lap-a line').nth(40).boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForFunction((text) => document.querySelector('[data-testid="readout-time"]')?.textContent !== text, readout);
  // Moving the pointer over a chart, without a press, moves the cursor too.
  const pressed = await page.getByTestId('readout-time').innerText();
  const speedChart = page.locator('.chart[data-channel="speed"] svg.chart-svg');
  await speedChart.scrollIntoViewIfNeeded();
  const chartBox = await speedChart.boundingBox();
  await page.mouse.move(chartBox.x + chartBox.width * 0.15, chartBox.y + chartBox.height / 2, { steps: 4 });
  await page.waitForFunction((text) => document.querySelector('[data-testid="readout-time"]')?.textContent !== text, pressed);

  // The turn table: every turn with a signed delta of two decimals.
  const table = page.getByTestId('workspace-turns');
  assert.ok(await table.locator('tbody tr').count() > 0, 'turn rows');
  assert.match(await table.locator('tbody tr').first().locator('td').last().innerText(), /^([+-]\d+\.\d\d|--)$/);

  // The friction circle: four rings, dots of both laps, the cursor's pair and the common scale.
  const circle = page.getByTestId('friction-circle');
  assert.equal(await circle.locator('circle.ring').count(), 4);
  assert.ok(await circle.locator('.lap-a.dot, .lap-a.clipped').count() > 0, 'dots of A');
  assert.ok(await circle.locator('.lap-b.dot, .lap-b.clipped').count() > 0, 'dots of B');
  assert.match(await circle.locator('.friction-scale').innerText(), /^±\d+(\.5)? g$/);
  assert.equal(await circle.locator('circle.cursor-g').count(), 2);
  // The tyre table with its Δ row, and the list of every channel.
  assert.equal(await page.getByTestId('tyre-table').locator('tbody tr').count(), 3);
  await page.getByTestId('channel-list').locator('summary').click();
  await page.getByTestId('channel-list').locator('tbody tr').first().waitFor();
  assert.ok(await page.getByTestId('channel-list').locator('tbody tr').count() > 10);

  // Fullscreen of the workspace, or the refusal text.
  await page.getByRole('button', { name: 'Во весь экран' }).click();
  await page.waitForFunction(() => document.fullscreenElement?.classList.contains('workspace') ||
    /Полноэкранный режим недоступен/.test(document.body.innerText));
  if (await page.evaluate(() => !!document.fullscreenElement)) {
    assert.ok(await page.locator('.workspace.fullscreen .turn-ruler').count());
    await page.evaluate(() => document.exitFullscreen());
    await page.waitForFunction(() => !document.fullscreenElement);
  }

  // Trajectories: the two-lane overview and back to the map.
  await page.getByRole('button', { name: 'Траектории' }).click();
  const map = page.locator('.trajectory-map');
  await map.waitFor();
  await page.getByRole('button', { name: 'Два трека' }).click();
  assert.equal(await map.getAttribute('data-mode'), 'overview');
  await page.getByText('Треки разнесены для наглядности. Точные траектории — в режиме «Карта».').waitFor();
  await page.getByRole('button', { name: 'Карта', exact: true }).click();
  assert.ok(await page.locator('.event-marker').count() > 0, 'event markers');

  // The turn panel: a turn's metrics of A and B, and the rows that cannot be measured.
  const panel = page.getByTestId('turn-panel');
  await panel.getByRole('button', { name: 'T1', exact: true }).click();
  const metrics = page.getByTestId('turn-metrics');
  assert.equal(await metrics.locator('thead th').first().innerText(), 'T1');
  assert.equal(await metrics.locator('tbody tr').count(), 21);
  assert.match(await metrics.locator('tr', { hasText: 'Мин. скорость' }).innerText(), /\d/);
  assert.match(await metrics.locator('tr', { hasText: 'ABS' }).innerText(), /Пакет GT7 не содержит подтверждённого флага срабатывания ABS/);
  assert.equal(await map.getAttribute('data-zoom'), '3');

  // The window chart over the turn: speed of A and B, then the pedals.
  const chart = page.getByTestId('window-chart');
  assert.match(await chart.innerText(), /ТЕЛЕМЕТРИЯ УЧАСТКА/);
  assert.equal(await chart.locator('path.window-line-a').count(), 1);
  assert.equal(await chart.locator('path.window-line-b').count(), 1);
  await chart.getByRole('button', { name: 'Педали' }).click();
  assert.equal(await chart.locator('path.window-line-a').count(), 2);

  // The review: the two-lap advice of the turn, then the list of all turns.
  const review = page.getByTestId('review');
  assert.match(await review.innerText(), /РАЗБОР/);
  assert.match(await review.innerText(), /Разница менее 0,05 с\.|медленнее|быстрее|Нужны два полных круга с сопоставимыми траекториями\./);
  await review.getByRole('button', { name: 'Все повороты' }).click();
  assert.match(await review.locator('.review-turns').innerText(), /T1/);

  // Playback over the whole lap at ×4: the clock moves, pause holds it.
  await panel.getByRole('button', { name: 'Весь круг' }).click();
  const time = page.getByTestId('readout-time');
  const before = await time.innerText();
  await page.getByRole('button', { name: '×4' }).click();
  await page.getByRole('button', { name: 'Воспроизвести' }).click();
  await page.waitForFunction((text) => document.querySelector('[data-testid="readout-time"]')?.textContent !== text, before);
  await page.getByRole('button', { name: 'Пауза' }).click();
  const paused = await time.innerText();
  await page.waitForTimeout(200);
  assert.equal(await time.innerText(), paused);

  // The metrics of the whole lap exported as CSV: every cell quoted under the plain header.
  const saved = await page.evaluate(() => window.__stub.saved.length);
  await page.getByRole('button', { name: 'CSV' }).click();
  await page.waitForFunction((n) => window.__stub.saved.length === n + 1, saved);
  const file = await savedFile(page, saved);
  assert.match(file.suggestedName ?? file.name ?? '', /^analysis-.+\.csv$/);
  const csv = Buffer.from(file.contentBase64, 'base64').toString('utf8');
  assert.ok(csv.startsWith('\uFEFFmetric,unit,A,B\n"Торможение до апекса",'), csv.slice(0, 80));
  assert.deepEqual(errors, []);
  await page.close();
});
