// A session with a pit stop, driven by the stand-in console into the real service: the figures the
// sessions screen shows of it (the pit history, the sector deltas) against the service's answer,
// and the lap table at 1,280 x 720 in English and Russian: inside its pane, nothing sticky over a
// ticked lap.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { driveConsole, openPage, openStack, stopAll } from './harness.mjs';
import { until } from './until.mjs';

let service, web, browser, dataDir, run;

const api = async (path) => (await fetch(`http://127.0.0.1:${service.port}${path}`, { headers: { Authorization: 'Bearer ' + service.token } })).json();

before(async () => {
  ({ service, web, browser, dataDir } = await openStack('quill-fe-sessions-pit-'));
  // Four laps with a refuelling stop halfway round lap 2.
  await driveConsole(service, ['--laps', '4', '--pit-lap', '2', '--rate', '600']);
  run = await until(async () => {
    const row = ((await api('/api/runs?summary=true&include_progress=false')).runs ?? []).find((r) => (r.laps_completed ?? 0) >= 4);
    const answer = row && (await api('/api/runs/' + encodeURIComponent(row.session_id))).run;
    return answer && Array.isArray(answer.pit_stops) && answer.pit_stops.length > 0 && answer.laps.length >= 4 ? answer : null;
  }, 'the stored run with its pit stop');
});

after(() => stopAll({ browser, web, service, dataDir }));

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });
const texts = {
  en: {
    pit: 'Pit stop', seconds: 's', yes: 'yes', no: 'no', status: { servicing: 'Pit stop', exiting: 'Exit', completed: 'Finished', interrupted: 'Recording interrupted' },
    charts: ['Lap time, min:s', 'Fuel per lap, L'], deviation: 'Deviation from the median, s', deviationBox: 'Deviation from the median',
  },
  ru: {
    pit: 'Пит-стоп', seconds: 'с', yes: 'да', no: 'нет', status: { servicing: 'Пит-стоп', exiting: 'Выезд', completed: 'Завершён', interrupted: 'Запись прервана' },
    charts: ['Время круга, мин:с', 'Расход за круг, L'], deviation: 'Отклонение от медианы, с', deviationBox: 'Отклонение от медианы',
  },
};
const fin = (v) => typeof v === 'number' && Number.isFinite(v);

async function openSessions(language, size = { width: 1600, height: 1000 }) {
  const opened = await openPage(browser, web.url + '/index.html', { connection: connection(), language });
  await opened.page.setViewportSize(size);
  await opened.page.locator('[data-screen="sessions"]').click();
  await opened.page.locator('.lap-table tbody tr[data-lap]').nth(run.laps.length - 1).waitFor({ timeout: 60000 });
  return opened;
}

// What the screen must show of the answer's pit stops and sector deltas.
function expected(language) {
  const words = texts[language];
  const shown = (n) => run.laps.find((l) => l.lap_number === n)?.session_lap_number ?? n;
  const time = (v, estimated) => (fin(v) && v >= 0 ? (estimated ? '≈ ' : '') + v.toFixed(2) + ' ' + words.seconds : '--');
  const stops = run.pit_stops.map((p) => {
    const entry = shown(p.entry_lap_number ?? p.lap_number);
    const end = fin(p.end_lap_number) ? shown(p.end_lap_number) : null;
    const estimated = p.boundaries_estimated !== false;
    return {
      head: `${words.pit} ${entry}${end !== null && end !== entry ? '–' + end : ''}`,
      status: words.status[p.status],
      total: time(p.total_duration_s, estimated), entry: time(p.entry_duration_s, estimated),
      stationary: time(p.stationary_duration_s, false), exit: time(p.exit_duration_s, estimated),
      fuel: fin(p.fuel_added_l) && p.fuel_added_l >= 0 ? '+' + p.fuel_added_l.toFixed(2) + ' L' : '--',
      tyres: p.tyre_change_inferred === true ? '≈ ' + words.yes : words.no,
    };
  });
  const byNumber = [...run.laps].sort((a, b) => a.lap_number - b.lap_number);
  const reference = byNumber.find((l) => l.is_reference === true && l.is_partial === false && l.lap_time_s > 0);
  const sectors = Object.fromEntries(byNumber.map((lap) => [lap.lap_number, [0, 1, 2].map((i) => {
    const a = lap.sectors?.[i];
    const b = reference?.sectors?.[i];
    if (!reference || lap.is_partial !== false || !fin(a) || !fin(b) || a <= 0 || b <= 0) return '';
    const d = a - b;
    return Math.abs(d) < 0.0005 ? '0.000' : (d > 0 ? '+' : '-') + Math.abs(d).toFixed(3);
  })]));
  return { stops, sectors };
}

test('the pit history and the sector deltas show the service\'s figures, with labels and units, in English and Russian', async () => {
  // The drive's stop is one whose figures the service knows, and its laps after the stop carry
  // sectors of 0 s: the cases the screen once showed wrongly.
  const stop = run.pit_stops[0];
  assert.ok(fin(stop.stationary_duration_s) || fin(stop.fuel_added_l), JSON.stringify(stop));
  assert.ok(run.laps.some((l) => l.is_partial === false && l.sectors.some((s) => !(s > 0))), JSON.stringify(run.laps.map((l) => l.sectors)));
  for (const language of ['en', 'ru']) {
    const { page, errors } = await openSessions(language);
    const want = expected(language);
    await page.locator('.pit-history > li').nth(want.stops.length - 1).waitFor({ state: 'attached' });
    const shown = await page.evaluate(() => ({
      stops: [...document.querySelectorAll('.pit-history > li')].map((li) => ({
        head: li.querySelector('.pit-stop-head strong').textContent,
        status: li.querySelector('.pit-status')?.textContent ?? null,
        labels: [...li.querySelectorAll('dt')].map((dt) => dt.textContent),
        ...Object.fromEntries([...li.querySelectorAll('dd[data-pit]')].map((dd) => [dd.dataset.pit, dd.textContent])),
      })),
      sectors: Object.fromEntries([...document.querySelectorAll('.lap-table tbody tr[data-lap]')]
        .map((tr) => [tr.dataset.lap, [...tr.querySelectorAll('td.lap-sector')].map((td) => td.textContent)])),
      // A zero delta against a probe of the muted colour.
      zeroColours: [...document.querySelectorAll('td.lap-sector')].filter((td) => td.textContent === '0.000').map((td) => getComputedStyle(td).color),
      muted: (() => {
        const probe = document.createElement('span');
        probe.style.color = 'var(--theme-muted, #839497)';
        document.body.append(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return colour;
      })(),
    }));
    assert.deepEqual(shown.stops.map(({ labels, ...figures }) => figures), want.stops, language);
    assert.equal(new Set(shown.stops[0].labels).size, 6, `${language}: ${shown.stops[0].labels}`);
    assert.deepEqual(shown.sectors, Object.fromEntries(Object.entries(want.sectors).map(([n, v]) => [String(n), v])), language);
    assert.ok(Object.values(want.sectors).flat().some((v) => v !== ''), 'no sector delta was compared');
    assert.ok(shown.zeroColours.length > 0 && shown.zeroColours.every((c) => c === shown.muted), `${language}: ${shown.zeroColours} against ${shown.muted}`);

    // The stint charts say what they show, in words on the page; the deviation from the median
    // changes sign about its zero line.
    const titles = () => page.locator('.stint-analysis .trend-chart-title').allTextContents();
    assert.deepEqual(await titles(), texts[language].charts);
    await page.locator('.stint-analysis').getByLabel(texts[language].deviationBox).check();
    await page.waitForFunction((title) => document.querySelector('.stint-analysis .trend-chart-title')?.textContent === title, texts[language].deviation);
    assert.equal(await page.locator('.stint-analysis .trend-chart').first().locator('.trend-zero line').count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('at 1,280 x 720 the lap table fits its pane and nothing sticky covers a ticked lap, in English and Russian', async () => {
  for (const language of ['en', 'ru']) {
    const { page, errors } = await openSessions(language, { width: 1280, height: 720 });
    const rows = page.locator('.lap-table tbody tr[data-lap]');
    await rows.first().locator('td.lap-time').click();
    await rows.last().locator('td.lap-time').click({ modifiers: ['Control'] });
    await page.locator('.lap-table tbody tr[aria-selected="true"]').nth(1).waitFor();
    const fit = await page.evaluate(() => {
      const box = document.querySelector('.lap-table-box');
      const frame = box.getBoundingClientRect();
      return {
        scroll: box.scrollWidth, client: box.clientWidth,
        // Every heading whole and inside the pane.
        cut: [...box.querySelectorAll('thead th')].filter((th) => {
          const r = th.getBoundingClientRect();
          return th.scrollWidth > th.clientWidth + 1 || r.left < frame.left - 1 || r.right > frame.right + 1;
        }).map((th) => th.textContent),
      };
    });
    assert.ok(fit.scroll <= fit.client, `${language}: the table is ${fit.scroll} px in a ${fit.client} px pane`);
    assert.deepEqual(fit.cut, [], language);
    for (const block of ['center', 'end']) {
      const covered = await page.evaluate((block) => {
        const out = [];
        for (const row of document.querySelectorAll('.lap-table tbody tr[aria-selected="true"]')) {
          row.scrollIntoView({ block });
          const r = row.getBoundingClientRect();
          for (const e of document.querySelectorAll('body *')) {
            const position = getComputedStyle(e).position;
            if ((position !== 'sticky' && position !== 'fixed') || e.contains(row) || getComputedStyle(e).visibility === 'hidden') continue;
            const s = e.getBoundingClientRect();
            if (s.width && s.height && s.left < r.right && s.right > r.left && s.top < r.bottom && s.bottom > r.top) {
              out.push(`${e.tagName.toLowerCase()}.${e.className} over lap ${row.dataset.lap}`);
            }
          }
        }
        return out;
      }, block);
      assert.deepEqual(covered, [], `${language}, ${block}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  }
});
