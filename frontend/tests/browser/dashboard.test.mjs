// The application frame and the dashboard against the real service, fed by the stand-in console:
// the screen buttons and the status stay in view on long screens, the dashboard's main group fits
// a large window, and the cards show the figures of the live events the page received, in the
// driver's units, also once the console has stopped.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { driveConsole, openPage, openStack, stopAll } from './harness.mjs';
import { PATIENCE_MS } from './until.mjs';

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-dash-')));

after(() => stopAll({ browser, web, service, dataDir }));

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });

// The last payload of each live event type the page received, read as the frame reads them.
function recordLive() {
  const Real = window.WebSocket;
  window.__live = {};
  window.WebSocket = class extends Real {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        try {
          const message = JSON.parse(event.data);
          window.__live[message.type] = message.payload && typeof message.payload === 'object' ? message.payload : message;
        } catch {
          // The frame reports what it cannot read.
        }
      });
    }
  };
}

// Figures the drive holds still (packet fields), so a card can be compared with the events that
// brought them while the car moves.
const heldFields = {
  oil_pressure_bar: 4.5, calculated_max_speed: 251, fuel_capacity: 60,
  tyre_temp_fl: 80, tyre_temp_fr: 92.5, tyre_temp_rl: 71, tyre_temp_rr: 75,
};

// The dashboard's formats, written out again: MM:SS.mmm, and each quantity in its unit.
function lapTime(s) {
  const ms = Math.round(s * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(ms / 60000))}:${two(Math.floor((ms % 60000) / 1000))}.${String(ms % 1000).padStart(3, '0')}`;
}
const units = {
  metric: { speed: [(v) => v, 'km/h', 'км/ч'], pressure: [(v) => v, 'bar', 'bar'], spread: [(v) => v, '°C', '°C'], volume: [(v) => v, 'L', 'L'] },
  us: { speed: [(v) => v / 1.609344, 'mph', 'mph'], pressure: [(v) => v * 14.503773773, 'psi', 'psi'], spread: [(v) => v * 1.8, '°F', '°F'],
    volume: [(v) => v / 3.785411784, 'gal (US)', 'gal (US)'] },
};
const texts = {
  en: { lap: 'Lap --', radio: (a, b) => `Last lap: ${a}. Best: ${b}.`, stopped: 'PS5: no telemetry' },
  ru: { lap: 'Круг --', radio: (a, b) => `Последний круг: ${a}. Лучший: ${b}.`, stopped: 'PS5: нет телеметрии' },
};

async function dashboardPage(language, system) {
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language },
    `(${recordLive})(); if (!sessionStorage.getItem('units-set')) { localStorage.setItem('gt7.units', '${system}'); sessionStorage.setItem('units-set', '1'); }`);
  await page.locator('[data-screen="dashboard"]').waitFor({ timeout: PATIENCE_MS });
  return { page, errors, language, system };
}

const shown = (page, id) => page.getByTestId(id).innerText();

test('the cards show the events\' figures in metric and US units; once the console stops the live figures wait and the complete laps stay', async () => {
  const pages = [await dashboardPage('en', 'metric'), await dashboardPage('ru', 'us')];
  // Before any data: no session highs.
  for (const { page } of pages) {
    assert.equal(await shown(page, 'top-speed'), '--');
    assert.equal(await shown(page, 'top-rpm'), '--');
  }
  const drive = driveConsole(service, ['--laps', '2', '--rate', '240', '--fields', JSON.stringify(heldFields)]);

  // While the car drives: the held figures as the events carry them, each with its unit.
  for (const { page, language, system } of pages) {
    await page.waitForFunction(() => window.__live['telemetry.sample']?.engine_aux?.oil_pressure_bar != null, null, { timeout: PATIENCE_MS });
    const sample = await page.evaluate(() => window.__live['telemetry.sample']);
    const u = units[system];
    const unit = (q) => u[q][language === 'en' ? 1 : 2];
    const temps = sample.tyres.temps;
    const expected = {
      'oil-pressure': `${u.pressure[0](sample.engine_aux.oil_pressure_bar).toFixed(2)} ${unit('pressure')}`,
      'theoretical-vmax': `${u.speed[0](sample.race.theoretical_vmax_kph).toFixed(0)} ${unit('speed')}`,
      'tyre-spread': `${Math.round(u.spread[0](Math.max(...temps) - Math.min(...temps)))} ${unit('spread')}`,
      'fuel-capacity': `${u.volume[0](sample.fuel.capacity_l).toFixed(1)} ${unit('volume')}`,
    };
    assert.deepEqual([sample.engine_aux.oil_pressure_bar, sample.race.theoretical_vmax_kph, sample.fuel.capacity_l], [4.5, 251, 60]);
    await page.waitForFunction((want) => Object.entries(want).every(([id, text]) => document.querySelector(`[data-testid="${id}"]`)?.textContent === text),
      expected, { timeout: PATIENCE_MS }).catch(async () => {
      const seen = {};
      for (const id of Object.keys(expected)) seen[id] = await shown(page, id);
      assert.deepEqual(seen, expected, `${language} ${system}`);
    });
    await page.getByTestId('lap-line').getByText(language === 'en' ? /^Lap \d/ : /^Круг \d/).waitFor({ timeout: PATIENCE_MS });
  }
  assert.equal(await drive, 0);

  // Stopped: live figures "--", the complete laps' times as the last lap event gave them.
  for (const { page, errors, language, system } of pages) {
    const t = texts[language];
    await page.locator('.live-status').getByText(t.stopped, { exact: true }).waitFor({ timeout: PATIENCE_MS });
    await page.getByTestId('lap-line').getByText(t.lap, { exact: true }).waitFor({ timeout: PATIENCE_MS });
    const lap = await page.evaluate(() => window.__live['telemetry.lap']);
    const motion = await page.evaluate(() => window.__live['telemetry.motion']);
    assert.ok(lap.last_lap_time_s > 0 && lap.best_lap_time_s > 0, JSON.stringify(lap));
    assert.equal(await shown(page, 'last-lap'), lapTime(lap.last_lap_time_s));
    assert.equal(await shown(page, 'best-lap'), lapTime(lap.best_lap_time_s));
    assert.equal(await shown(page, 'radio-line'), t.radio(lapTime(lap.last_lap_time_s), lapTime(lap.best_lap_time_s)));
    for (let i = 0; i < 3; i++) {
      const cells = await page.getByTestId('sector-' + (i + 1)).locator('td').allInnerTexts();
      const best = lap.best_sector_times[i];
      assert.deepEqual(cells, ['--:--.---', '--', typeof best === 'number' && best >= 0 ? lapTime(best) : '--:--.---'], `S${i + 1}`);
    }
    for (const id of ['oil-pressure', 'theoretical-vmax', 'tyre-spread']) assert.equal(await shown(page, id), '--', id);
    assert.match(await shown(page, 'fuel-level'), /^--/);
    assert.equal(await page.getByTestId('lap-timer').innerText(), '--:--.---');
    // Kept: the tank and the session's highest speed, as the last motion event gave it.
    const u = units[system];
    const unit = (q) => u[q][language === 'en' ? 1 : 2];
    assert.equal(await shown(page, 'fuel-capacity'), `${u.volume[0](60).toFixed(1)} ${unit('volume')}`);
    assert.equal(await shown(page, 'top-speed'), `${u.speed[0](motion.engine.max_speed_kph).toFixed(0)} ${unit('speed')}`);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

// Every screen button and the status bar, each inside the viewport.
async function frameOutOfView(page) {
  return page.evaluate(() => [...document.querySelectorAll('[data-screen], .top-bar, .live-status, .connection-indicator')]
    .map((el) => ({ name: el.dataset.screen ?? el.className, box: el.getBoundingClientRect() }))
    .filter(({ box }) => !(box.width > 0 && box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth))
    .map(({ name, box }) => `${name} at ${Math.round(box.left)},${Math.round(box.top)}`));
}

test('at 1,280 × 720 the screen buttons and the status stay in view at the bottom of Settings and of the dashboard (en, ru)', async () => {
  for (const language of ['en', 'ru']) {
    const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language });
    await page.setViewportSize({ width: 1280, height: 720 });
    for (const id of ['settings', 'dashboard']) {
      await page.locator(`[data-screen="${id}"]`).click();
      // A screen far longer than the window, scrolled to its end.
      await page.waitForFunction(() => document.documentElement.scrollHeight > innerHeight + 200, null, { timeout: PATIENCE_MS });
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await page.waitForFunction(() => scrollY > 0 && scrollY + innerHeight >= document.documentElement.scrollHeight - 1, null, { timeout: PATIENCE_MS });
      assert.deepEqual(await frameOutOfView(page), [], `${language} ${id} scrolled by ${await page.evaluate(() => scrollY)}`);
      // The screen's end is in view too, not under the head.
      const end = await page.evaluate(() => document.querySelector('main.content').getBoundingClientRect().bottom);
      assert.ok(end <= 720 + 1, `${language} ${id} ends at ${end}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('at 1,600 × 1,000 the dashboard shows engine, tyres, pedals, g-forces, track map and radio without scrolling (en, ru)', async () => {
  for (const language of ['en', 'ru']) {
    const { page } = await openPage(browser, web.url + '/index.html', { connection: connection(), language });
    await page.setViewportSize({ width: 1600, height: 1000 });
    await page.locator('.dash-card.radio').waitFor({ timeout: PATIENCE_MS });
    // The session of the drive above is in the archive, so no demo is offered; the first-session
    // guide sits above the grid while a driver keeps it.
    await page.waitForResponse((r) => r.url().includes('/api/runs?summary=true'), { timeout: PATIENCE_MS });
    await page.locator('.demo-offer').waitFor({ state: 'detached', timeout: PATIENCE_MS });
    const guide = page.locator('.first-session-dismiss');
    if (await guide.count()) {
      await guide.click();
      await page.locator('.first-session-card').waitFor({ state: 'detached', timeout: PATIENCE_MS });
    }
    const head = await page.evaluate(() => document.querySelector('.car-line').getBoundingClientRect().bottom);
    const cards = await page.evaluate(() => ['engine', 'tyres', 'pedals', 'gforce', 'track-map', 'radio'].map((name) => {
      const box = document.querySelector('.dash-card.' + name).getBoundingClientRect();
      return { name, top: Math.round(box.top), bottom: Math.round(box.bottom) };
    }));
    assert.equal(await page.evaluate(() => scrollY), 0);
    for (const card of cards) assert.ok(card.top >= head && card.bottom <= 1000, `${language}: ${JSON.stringify(cards)}`);
    // The pedal plot fills its card's width rather than a small square in its corner.
    const [plot, pedals] = await page.evaluate(() => ['[data-testid="pedal-plot"]', '.dash-card.pedals'].map((s) => document.querySelector(s).getBoundingClientRect().width));
    assert.ok(plot > pedals * 0.85, `plot ${plot} in a card of ${pedals}`);
    await page.close();
  }
});
