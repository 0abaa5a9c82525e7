// The session cards in every interface language, the lap numbers of a session in the archive and
// of the same session opened as a recording file, and a deleted session leaving the frame: against
// the real service with an archive written by the archive's own save operation.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, openStack, saveArchive, stopAll } from './harness.mjs';
import { PATIENCE_MS, until } from './until.mjs';
import { lap, session } from './archive_rows.mjs';

let service, web, browser, dataDir;

// A stored session whose counts and best lap say what its laps hold, as the engine files them.
const counted = (id, fields, laps) => session(id, {
  laps_driven: laps.length, laps_completed: laps.filter((l) => !l.is_partial).length,
  best_lap_s: Math.min(...laps.filter((l) => !l.is_partial).map((l) => l.lap_time_s)), ...fields,
}, laps);

const laps = (first, count, base) => Array.from({ length: count }, (_, i) => lap(first + i, base + i / 10));

// The longest names of the game's tracks and cars, two-digit lap counts, every badge, a replay's
// driver, a catalogue author and a session without a known track or car.
function writeArchive(dir) {
  saveArchive(dir, [
    counted('long-names', { track_name: 'Autodrome Lago Maggiore - Full Course', car_name: 'Genesis X Gran Racer Vision Gran Turismo Concept',
      started_at: '2026-03-05T10:00:00' }, [...laps(1, 12, 105.1), lap(13, 60, { is_partial: true, sample_count: 10 }), lap(14, 50, { is_partial: true, sample_count: 10 })]),
    counted('imported-replay', { display_name: 'Brands Hatch Indy Circuit, evening', recording_source: 'replay', driver_name: 'Broad Bean Racing',
      imported_at: '2026-03-04T12:00:00', started_at: '2026-03-04T10:00:00' }, laps(1, 3, 52.3)),
    counted('catalogue-copy', { track_name: 'SUGO International Racing Course', catalog_publication_id: 'pub-1', catalog_author: 'Bean Counter',
      car_name: "Impreza Coupe WRX Type R STi Ver.VI '99", car_category: 'GRN', started_at: '2026-03-03T10:00:00' }, laps(1, 2, 88.8)),
    counted('unknown', { track_name: '', car_name: null, car_category: null, started_at: '2026-03-02T10:00:00' }, laps(1, 2, 70.2)),
    // A recording that began on the game's lap 3.
    counted('bb-raceway', { track_name: 'BB Raceway', car_name: 'Broad Bean', started_at: '2026-03-01T10:00:00' }, laps(3, 3, 30.5)),
  ]);
}

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-cards-', writeArchive)));

after(() => stopAll({ browser, web, service, dataDir }));

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });
const api = (path, init = {}) => fetch(`http://127.0.0.1:${service.port}${path}`, {
  ...init, headers: { Authorization: 'Bearer ' + service.token, ...(init.headers ?? {}) },
});

// Every text of every drawn card that does not show whole: a box narrower than its text or lower
// than its lines (cut, with or without an ellipsis), or a text line reaching past the card's own
// inner edges or into the card's foot.
function cutTexts() {
  const cut = [];
  for (const card of document.querySelectorAll('.session-card-main')) {
    const box = card.getBoundingClientRect();
    const style = getComputedStyle(card);
    const inner = { right: box.right - parseFloat(style.paddingRight) + 0.5, bottom: box.bottom - parseFloat(style.paddingBottom) + 0.5 };
    const foot = card.querySelector('.session-foot')?.getBoundingClientRect();
    for (const el of card.querySelectorAll('*')) {
      if (el.closest('svg')) continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (!own.length) continue;
      const s = getComputedStyle(el);
      const name = `${card.parentElement.dataset.sessionId} "${el.textContent.trim()}"`;
      // A hidden line is a whole line high; a pixel of a font's ink beyond its line is no cut.
      const line = parseFloat(s.lineHeight) || parseFloat(s.fontSize) * 1.2;
      if (s.display !== 'inline' && (el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight - el.clientHeight >= line / 2)) {
        cut.push(`${name}: ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`);
        continue;
      }
      for (const node of own) {
        const range = document.createRange();
        range.selectNodeContents(node);
        const r = range.getBoundingClientRect();
        if (r.right > inner.right || r.bottom > inner.bottom) cut.push(`${name}: past the card (${Math.round(r.right)}, ${Math.round(r.bottom)})`);
        if (foot && !el.closest('.session-foot') && r.bottom > foot.top + 0.5) cut.push(`${name}: over the card's foot`);
      }
    }
  }
  return cut;
}

test('at 1,280 x 720 no text of a session card is cut, in any of the eleven languages', async () => {
  for (const language of ['en', 'ru', 'de', 'fr', 'es', 'it', 'pt', 'pl', 'nl', 'ja', 'uk']) {
    const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language });
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.locator('[data-screen="sessions"]').click();
    await page.locator('.session-card').nth(4).waitFor();
    // Every card is drawn and shows its lap counts.
    await page.waitForFunction(() => [...document.querySelectorAll('.session-laps')].filter((e) => /\d/.test(e.textContent)).length === 5);
    const counts = await page.locator('[data-session-id="long-names"] .session-laps').textContent();
    assert.match(counts, /\d{2}\D+\d{2}/, `${language}: ${counts}`);
    assert.deepEqual(await page.evaluate(cutTexts), [], language);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('a session opened as a recording file shows the lap numbers the sessions table shows', async () => {
  const labels = (table) => table.locator('tbody tr').evaluateAll((rows) => rows.map((r) => r.querySelector('.lap-label').textContent.match(/^\d+/)?.[0]).sort());
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language: 'en' });
  await page.locator('[data-screen="sessions"]').click();
  await page.locator('[data-session-id="bb-raceway"] .session-card-main').click();
  await page.locator('.session-detail h2').getByText('BB Raceway').waitFor();
  await page.locator('.lap-table tr[data-lap="5"]').waitFor();
  const archived = await labels(page.locator('.session-detail .lap-table'));
  assert.deepEqual(archived, ['1', '2', '3']);
  await page.close();

  const record = Buffer.from(await (await api('/api/runs/bb-raceway/record')).arrayBuffer());
  assert.equal((await api('/api/runs/bb-raceway', { method: 'DELETE' })).status, 200);
  const opened = await openPage(browser, web.url + '/index.html', { connection: connection(), language: 'en', queue: [{ id: 1, name: 'bb.quillstep', bytes: [...record] }] });
  const dialog = opened.page.getByRole('dialog', { name: 'Open recording' });
  await dialog.locator('.lap-table tr[data-lap="5"]').waitFor({ timeout: PATIENCE_MS });
  assert.deepEqual(await labels(dialog.locator('.lap-table')), archived);
  assert.deepEqual([...errors, ...opened.errors], []);
  await opened.page.close();
});

// A route handler's work, where a request the page gave up on meanwhile (it aborts a list read
// that a newer one replaces) has no route left to hand on.
const unlessAbandoned = (work) => work.catch((e) => {
  if (!/already handled/.test(String(e?.message))) throw e;
});

// A gate on the list polls of `target` (a page or the browser context): the next answer is
// fetched now and handed over only at `release`, as an answer from before a deletion that comes
// after it; the first poll after that one waits at `nextPoll` (the late answer has been taken in
// by then) until `end`, which also removes the gate.
async function listGate(target) {
  let held = null;
  let afterRelease = false;
  let seen;
  const signals = {};
  const released = new Promise((ok) => { signals.release = ok; });
  const nextPoll = new Promise((ok) => { seen = ok; });
  const ended = new Promise((ok) => { signals.end = ok; });
  const matcher = (url) => url.pathname === '/api/runs' && url.searchParams.get('summary') === 'true';
  // The handlers still under way: the gate ends only once each has handed its route on, so no
  // route is continued after the page that asked for it has closed.
  const pending = new Set();
  const handle = async (route) => {
    if (!held && !afterRelease) {
      held = route.fetch();
      const answer = await held;
      await released;
      afterRelease = true;
      return route.fulfill({ response: answer });
    }
    if (afterRelease) {
      seen();
      await ended;
    }
    return route.continue();
  };
  const handler = (route) => {
    const run = unlessAbandoned(handle(route));
    pending.add(run);
    return run.finally(() => pending.delete(run));
  };
  await target.route(matcher, handler);
  return {
    held: async () => { await until(() => held, 'a list poll held'); return held; },
    release: () => signals.release(),
    nextPoll: () => nextPoll,
    end: async () => {
      signals.end();
      await target.unroute(matcher, handler);
      await Promise.allSettled([...pending]);
    },
  };
}

test('a deleted session lets go of the frame, also when a list from before the deletion comes after it', async () => {
  // Deleted in the window while a poll of the list is on its way: the late answer does not bring it back.
  const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language: 'en' });
  await page.locator('[data-screen="sessions"]').click();
  await page.locator('[data-session-id="imported-replay"] .session-card-main').click();
  await page.locator('.session-detail h2').getByText('Brands Hatch Indy Circuit, evening').waitFor();
  const poll = await listGate(page);
  assert.ok((await (await poll.held()).json()).runs.some((r) => r.session_id === 'imported-replay'));
  await page.locator('.session-head').getByRole('button', { name: 'Delete' }).click();
  await page.locator('dialog.confirm-dialog').getByRole('button', { name: 'Delete' }).click();
  await page.waitForFunction(() => !document.querySelector('[data-session-id="imported-replay"]'));
  poll.release();
  await poll.nextPoll();
  assert.equal(await page.locator('[data-session-id="imported-replay"]').count(), 0);
  await poll.end();
  await page.close();

  // Deleted by another window while the dashboard, the start screen, has the newest session
  // selected: the page's first list was answered just before the deletion and still names it,
  // the read of the session answers "session_not_found", and the frame takes the next session
  // instead of asking again and again.
  const before = await (await api('/api/runs?summary=true&include_progress=false')).text();
  assert.ok(JSON.parse(before).runs.some((r) => r.session_id === 'long-names'));
  assert.equal((await api('/api/runs/long-names', { method: 'DELETE' })).status, 200);
  let answered = false;
  let handedOn;
  const firstList = (url) => !answered && url.pathname === '/api/runs' && url.searchParams.get('summary') === 'true';
  await browser.context.route(firstList, (route) => {
    answered = true;
    // The service's own answer with its headers, its list as it was before the deletion.
    handedOn = unlessAbandoned((async () => route.fulfill({ response: await route.fetch(), body: before }))());
    return handedOn;
  });
  const opened = await openPage(browser, web.url + '/index.html', { connection: connection(), language: 'en' });
  await until(() => answered, 'the first list answered');
  await handedOn;
  await browser.context.unroute(firstList);
  await opened.page.locator('[data-screen="sessions"]').click();
  await opened.page.waitForFunction(() => document.querySelector('.archive-error')
    || (document.querySelector('.session-card[aria-current="true"]') && !document.querySelector('[data-session-id="long-names"]')), null, { timeout: PATIENCE_MS });
  assert.deepEqual(await opened.page.locator('.archive-error').allTextContents(), []);
  assert.equal(await opened.page.locator('[data-session-id="long-names"]').count(), 0);
  assert.deepEqual([...errors, ...opened.errors], []);
  await opened.page.close();
});
