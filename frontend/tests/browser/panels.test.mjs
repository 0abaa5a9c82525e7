// The recovery, incident, support and update panels with a scripted desktop bridge.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, tempDir, openStack, stopAll } from './harness.mjs';
import { PATIENCE_MS, until } from './until.mjs';

let service, web, browser, dataDir;

before(async () => ({ service, web, browser, dataDir } = await openStack('quill-fe-data-')));

after(() => stopAll({ browser, web, service, dataDir }));

const connectionOf = (extra = {}) => ({ port: service.port, token: service.token, updatesConfigured: false, ...extra });

test('in English a blocked phase offers a retry; an incident is reviewed, sent and referenced', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', {
    connection: connectionOf(), language: 'en', phase: 'blocked', incident: { id: 'inc-1', kind: 'unclean_exit' },
    preview: '{"kind":"unclean_exit","logs":[]}', reference: 'QS-REF-77',
  });
  await page.getByText('The telemetry service could not restart.', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === 'retry_desktop_backend'));
  assert.equal(await page.getByRole('button', { name: 'Send this report' }).count(), 0);
  await page.getByRole('button', { name: 'Review report' }).click();
  await page.locator('pre.recovery-preview').getByText('"kind":"unclean_exit"', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Send this report' }).click();
  await page.getByText('Report sent. Reference: QS-REF-77').waitFor();
  const send = await page.evaluate(() => window.__stub.calls.find((c) => c.command === 'send_incident'));
  assert.deepEqual(send.args, { id: 'inc-1', consent: true });
  await page.close();
});

test("the browser's resize-observer loop notice is a warning without an incident; a thrown error is an incident", async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connectionOf() });
  await page.locator('.side-bar').waitFor();
  // A real loop: an observer that resizes what it observes inside its callback, so Chromium
  // reports the observation it could not deliver in that frame.
  const notice = await page.evaluate((limit) => new Promise((done, fail) => {
    const box = document.createElement('div');
    box.style.height = '10px';
    document.body.append(box);
    let grown = 0;
    const watch = new ResizeObserver(() => { if (grown < 3) box.style.height = 10 + ++grown * 10 + 'px'; });
    const seen = (e) => {
      if (!/ResizeObserver loop/.test(e.message)) return;
      window.removeEventListener('error', seen);
      watch.disconnect();
      box.remove();
      done(e.message);
    };
    window.addEventListener('error', seen);
    watch.observe(box);
    setTimeout(() => fail(new Error('no resize observer notice')), limit);
  }), PATIENCE_MS);
  const logged = () => page.evaluate(() => window.__stub.calls.filter((c) => c.command === 'log_diagnostic').map((c) => c.args));
  await until(async () => (await logged()).some((a) => a.message === 'window: ' + notice), 'the notice in the log');
  assert.equal((await logged()).find((a) => a.message === 'window: ' + notice).level, 'WARNING');
  const incidents = () => page.evaluate(() => window.__stub.calls.filter((c) => c.command === 'critical_incident').map((c) => c.args.kind));
  assert.deepEqual(await incidents(), []);

  await page.evaluate(() => setTimeout(() => { throw new Error('a fault of the page'); }));
  await until(async () => (await incidents()).includes('unhandled'), 'the incident of a thrown error');
  assert.ok((await logged()).some((a) => a.level === 'ERROR' && a.message.startsWith('window: Error: a fault of the page')));
  await page.close();
});

test('a dashboard row held at its height is measured again after a width change, without a resize-observer loop', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connectionOf() }, () => {
    window.__notices = [];
    window.addEventListener('error', (e) => window.__notices.push(String(e.message)));
  });
  await page.setViewportSize({ width: 1600, height: 1000 });
  const row = page.locator('.engine-main');
  await page.waitForFunction(() => document.querySelector('.engine-main')?.style.contain === 'size layout');
  const held = (await row.boundingBox()).height;
  // The row's content grows while its height is held (as a figure of another size would).
  await row.evaluate((el) => { el.querySelector('.gear').style.paddingBottom = '24px'; });
  assert.equal((await row.boundingBox()).height, held);
  await page.setViewportSize({ width: 1280, height: 1000 });
  await page.waitForFunction((h) => document.querySelector('.engine-main').getBoundingClientRect().height >= h + 24, held, { timeout: PATIENCE_MS });
  // One more frame: a loop would have been reported by the end of the frame that held the row.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  assert.deepEqual(await page.evaluate(() => window.__notices), []);
  await page.close();
});

test('links and controls take the colours of every theme', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', {
    connection: connectionOf({ updatesConfigured: true }), updatesConfigured: true, language: 'en',
    update: { rid: 7, version: '0.7.0', body: 'Fixes', rawJson: { version: '0.7.0' } },
  });
  const notes = page.locator('.update-toast a');
  const language = page.locator('#settings-panel-general select').first();
  const preset = page.locator('input[name="comparison-preset"]').first();
  const token = (name) => page.evaluate((n) => {
    const probe = document.createElement('div');
    probe.style.color = `var(${n})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, name);
  const style = (locator, property) => locator.evaluate((el, p) => getComputedStyle(el)[p], property);
  for (const theme of ['mint', 'midnight', 'graphite', 'daylight', 'carbon', 'iris', 'sand']) {
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator(`input[name="theme"][value="${theme}"]`).check();
    const [accent, text, raised] = [await token('--accent'), await token('--text'), await token('--panel-2')];
    assert.equal(await style(language, 'color'), text, `${theme}: a select's text`);
    assert.equal(await style(language, 'backgroundColor'), raised, `${theme}: a select's ground`);
    assert.equal(await style(preset, 'accentColor'), accent, `${theme}: a radio`);
    // The update toast of the other screens, with its release notes link.
    await page.locator('[data-screen="dashboard"]').click();
    await notes.waitFor();
    assert.equal(await style(notes, 'color'), accent, `${theme}: the release notes link`);
  }
  await page.close();
});

// Every element of `selector` that shows text of its own, with the contrast of that text against
// what lies beneath it: the element's own ground and its ancestors', down to the page's. The page's
// ground is a gradient from the theme's panel colour to its bg, so both ends are measured and the
// worse one counts.
async function textContrasts(page, selector) {
  return page.evaluate((sel) => {
    const rgba = (text) => {
      const m = text.match(/^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/);
      if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
      const c = text.match(/^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/);
      if (c) return [c[1] * 255, c[2] * 255, c[3] * 255, c[4] === undefined ? 1 : +c[4]];
      throw new Error('colour not read: ' + text);
    };
    const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
    const luminance = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const ratio = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const token = (name) => {
      const probe = document.createElement('div');
      probe.style.color = `var(${name})`;
      document.body.append(probe);
      const colour = rgba(getComputedStyle(probe).color);
      probe.remove();
      return colour;
    };
    const page = [token('--panel'), token('--bg')];
    const out = [];
    for (const root of document.querySelectorAll(sel)) {
      for (const el of [root, ...root.querySelectorAll('*')]) {
        const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
        if (!own || el.getClientRects().length === 0) continue;
        const grounds = [];
        for (let at = el; at && at !== document.documentElement; at = at.parentElement) {
          const g = rgba(getComputedStyle(at).backgroundColor);
          if (g[3] > 0) grounds.push(g);
          if (g[3] === 1) break;
        }
        const worst = Math.min(...page.map((base) => {
          const ground = grounds.reduceRight((below, g) => over(g, below), base.concat(1));
          return ratio(over(rgba(getComputedStyle(el).color), ground), ground);
        }));
        out.push({ text: el.textContent.trim().slice(0, 40), tag: el.tagName.toLowerCase(), ratio: Math.round(worst * 100) / 100 });
      }
    }
    return out;
  }, selector);
}

test('every control and text of the recovery panel, the update toast and the dashboard banners reads at 4.5:1 in every theme', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', {
    connection: connectionOf({ updatesConfigured: true }), updatesConfigured: true, language: 'en',
    update: { rid: 7, version: '0.7.0', body: 'Fixes', rawJson: { version: '0.7.0' } },
    phase: 'blocked', storageFailed: true, incident: { id: 'inc-1', kind: 'startup' }, preview: '{"kind":"startup"}', reference: 'QS-REF-9',
  });
  await page.setViewportSize({ width: 1280, height: 720 });
  const stack = page.locator('.recovery-stack');
  // Every notice of the panel at once: the storage alert, the blocked phase with its retry, a sent
  // report with its dismiss, the next incident previewed with its send button, and a failed send.
  await stack.getByRole('button', { name: 'Try again' }).waitFor();
  await stack.getByRole('button', { name: 'Review report' }).click();
  await stack.getByRole('button', { name: 'Send this report' }).click();
  await stack.getByText('Report sent. Reference: QS-REF-9').waitFor();
  await page.evaluate(() => { window.__stub.incident = { id: 'inc-2', kind: 'unhandled' }; });
  await stack.getByRole('button', { name: 'Review report' }).click();
  await stack.locator('pre.recovery-preview').waitFor();
  await page.evaluate(() => { window.__stub.answers = { send_incident: { fail: 'offline' } }; });
  await stack.getByRole('button', { name: 'Send this report' }).click();
  await stack.getByText('The action failed.', { exact: false }).waitFor();
  await page.locator('.update-toast').waitFor();
  const faults = [];
  for (const theme of ['mint', 'midnight', 'graphite', 'daylight', 'carbon', 'iris', 'sand']) {
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator(`input[name="theme"][value="${theme}"]`).check();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await page.locator('[data-screen="dashboard"]').click();
    await page.locator('.update-toast').waitFor();
    const measured = await textContrasts(page, '.recovery-stack, .update-toast, .dashboard-banners');
    for (const needed of ['Try again', 'Send this report', 'Dismiss', 'Report sent. Reference: QS-REF-9', 'The action failed.', '{"kind"']) {
      assert.ok(measured.some((m) => m.text.startsWith(needed)), `${theme}: "${needed}" measured (${JSON.stringify(measured.map((m) => m.text))})`);
    }
    faults.push(...measured.filter((m) => m.ratio < 4.5).map((m) => `${theme}: ${m.tag} "${m.text}" ${m.ratio}:1`));
  }
  assert.deepEqual(faults, []);
  await page.close();
});

test('saving diagnostics writes a ZIP with the manifest, the front-end lines and the log', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connectionOf() });
  await page.getByRole('button', { name: 'Настройки' }).click();
  await page.getByRole('tab', { name: 'Диагностика и поддержка' }).click();
  await page.getByRole('button', { name: 'Сохранить диагностику' }).click();
  await page.getByText('Диагностика сохранена.').waitFor();
  const saved = await page.evaluate(() => window.__stub.saved[0]);
  assert.match(saved.suggestedName, /^QuillStep-diagnostics-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.zip$/);
  const dir = tempDir('quill-fe-zip-');
  try {
    const file = join(dir, saved.suggestedName);
    writeFileSync(file, Buffer.from(saved.contentBase64, 'base64'));
    const listing = execFileSync('zipinfo', ['-1', file], { encoding: 'utf8' }).trim().split('\n');
    assert.deepEqual(listing, ['manifest.json', 'frontend.jsonl', 'application.log']);
    const manifest = JSON.parse(execFileSync('unzip', ['-p', file, 'manifest.json'], { encoding: 'utf8' }));
    assert.equal(manifest.mode, 'desktop');
    assert.equal(manifest.language, 'ru');
    const lines = execFileSync('unzip', ['-p', file, 'frontend.jsonl'], { encoding: 'utf8' });
    assert.match(lines, /"message":"Interface starting"/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  await page.close();
});

test('without configured updates the button is disabled and says so', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', { connection: connectionOf() });
  await page.getByRole('button', { name: 'Настройки' }).click();
  await page.getByText('Обновления не настроены.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Проверить обновления' }).isDisabled(), true);
  const calls = await page.evaluate(() => window.__stub.calls.map((c) => c.command));
  assert.ok(!calls.includes('plugin:updater|check'));
  await page.close();
});

test('update_save_failed opens the data-loss choice; updating without saving allows the loss', async () => {
  const { page } = await openPage(browser, web.url + '/index.html', {
    connection: connectionOf({ updatesConfigured: true }), updatesConfigured: true,
    update: { rid: 7, version: '0.7.0', body: 'Fixes', rawJson: { version: '0.7.0' } }, stopFail: 'update_save_failed', stopFailUnlessDataLoss: true,
  });
  await page.locator('.update-toast').getByText('Доступно обновление').waitFor();
  await page.locator('.update-toast').getByRole('button', { name: 'Установить обновление' }).click();
  const choice = page.locator('.update-recovery-choice');
  await choice.getByText('Не удалось сохранить заезд ни в архив, ни в аварийную копию.').waitFor();
  await choice.getByRole('button', { name: 'Обновить без сохранения' }).click();
  await page.waitForFunction(() => window.__stub.installed === true);
  const stops = await page.evaluate(() => window.__stub.calls.filter((c) => c.command === 'stop_desktop_backend').map((c) => c.args));
  assert.deepEqual(stops, [{ allowDataLoss: false }, { allowDataLoss: true }]);
  await page.close();
});
