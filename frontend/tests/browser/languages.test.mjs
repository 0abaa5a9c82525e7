// Every interface language at 1,280 × 720 against the real service (and the community stand-in
// for the account dialog): the dashboard, each settings tab and each tab of the account dialog
// must show every button, tab and side-bar label whole. Screenshots of the dashboard, each
// settings tab and each account tab in de, ja and uk go to the output folder (QUILL_TEST_OUTPUT,
// by default frontend/test-output) under "languages".
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { freeUdpPort, launchBrowser, openPage, repoRoot, startService, startStatic, stopAll, tempDir } from './harness.mjs';
import { startCommunityStandin } from './community.mjs';

const languages = ['ru', 'en', 'de', 'fr', 'es', 'it', 'pt', 'pl', 'nl', 'ja', 'uk'];
const screenshotLanguages = new Set(['de', 'ja', 'uk']);
const viewport = { width: 1280, height: 720 };
const shots = join(process.env.QUILL_TEST_OUTPUT ?? join(repoRoot, 'frontend/test-output'), 'languages');

let service, web, browser, dataDir, standin;

before(async () => {
  mkdirSync(shots, { recursive: true });
  standin = await startCommunityStandin();
  dataDir = tempDir('quill-fe-languages-');
  service = await startService(dataDir, await freeUdpPort(), { env: { ...process.env, ...standin.serviceEnv } });
  web = await startStatic();
  browser = await launchBrowser();
});

after(async () => {
  await stopAll({ browser, web, service, dataDir });
  await standin?.stop();
});

const connection = () => ({ port: service.port, token: service.token, updatesConfigured: false });

// Runs in the page. A label is whole when each of its text runs lies inside the box that shows
// it, measured from the laid-out text (a range over each text node) rather than from scroll
// sizes, which miss text that spills out of a box with visible overflow:
// - inside the nearest box between the text and the control whose overflow is not visible
//   (the text is cut there), or else inside the control's own border box (the text would spill
//   over its neighbours); a tolerance of 1 px absorbs sub-pixel rounding;
// - a cut text passes only as an ellipsis whose full text is also a title on the control or one
//   of its ancestors, where the reader can still get it;
// - the control itself lies inside the window and inside every ancestor that clips it
//   horizontally (a tab strip that scrolls or hides its last tab cuts that tab off just as well).
// Candidates are the visible buttons, tabs, switches and the side bar's texts; the side bar
// counts as a clipping ancestor, as it is a fixed column beside the screen.
function overflowFindings() {
  const tolerance = 1;
  const norm = (s) => (s ?? '').replace(/\s+/g, ' ').trim();
  const clips = (cs, axis) => cs[axis] !== 'visible';
  const shown = (el) => {
    if (!el || el.getClientRects().length === 0) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== 'hidden' && cs.visibility !== 'collapse' && Number(cs.opacity) > 0;
  };
  const describe = (el) => {
    let name = el.tagName.toLowerCase();
    if (el.id) name += '#' + el.id;
    for (const c of el.classList) name += '.' + c;
    for (const a of ['role', 'data-screen', 'data-account-tab', 'aria-label']) {
      if (el.hasAttribute(a)) name += `[${a}="${el.getAttribute(a)}"]`;
    }
    const place = el.closest('.settings-card, [role="tabpanel"], dialog, .side-bar, .top-bar, section');
    const heading = place?.querySelector('h1, h2, h3');
    if (place && place !== el) name += ' in ' + (place.className ? '.' + String(place.className).split(' ')[0] : place.tagName.toLowerCase()) + (heading ? ` «${norm(heading.textContent)}»` : '');
    return name;
  };
  const titled = (from, text) => {
    for (let el = from; el; el = el.parentElement) {
      if (el.hasAttribute('title') && norm(el.getAttribute('title')).includes(text)) return true;
    }
    return false;
  };
  // An inline label's box is its text: what it must stay inside is the block that holds it.
  const block = (el) => {
    let b = el;
    while (b.parentElement && getComputedStyle(b).display === 'inline') b = b.parentElement;
    return b;
  };
  const candidates = new Set(document.querySelectorAll('button, [role="tab"], [role="button"], [role="switch"]'));
  for (const el of document.querySelectorAll('.side-bar *')) {
    if ([...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) candidates.add(el);
  }
  const findings = [];
  const windowWidth = document.documentElement.clientWidth;
  for (const el of candidates) {
    if (!shown(el)) continue;
    const text = norm(el.textContent);
    if (!text) continue;
    const box = el.getBoundingClientRect();
    const problems = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim() || !shown(node.parentElement)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 || r.height > 0);
      if (rects.length === 0) continue;
      const extent = {
        left: Math.min(...rects.map((r) => r.left)), right: Math.max(...rects.map((r) => r.right)),
        top: Math.min(...rects.map((r) => r.top)), bottom: Math.max(...rects.map((r) => r.bottom)),
      };
      let clipper = null;
      for (let a = node.parentElement; a; a = a === el ? null : a.parentElement) {
        const cs = getComputedStyle(a);
        if (clips(cs, 'overflowX') || clips(cs, 'overflowY')) { clipper = a; break; }
      }
      const frame = (clipper ?? block(el)).getBoundingClientRect();
      const over = Math.max(frame.left - extent.left, extent.right - frame.right, frame.top - extent.top, extent.bottom - frame.bottom);
      if (over <= tolerance) continue;
      const runText = norm(node.textContent);
      const width = `${Math.round(extent.right - extent.left)}×${Math.round(extent.bottom - extent.top)} px of text in ${Math.round(frame.width)}×${Math.round(frame.height)} px`;
      if (!clipper) {
        problems.push(`"${runText}" spills out of its box (${width})`);
      } else if (getComputedStyle(clipper).textOverflow !== 'ellipsis') {
        problems.push(`"${runText}" is cut off (${width})`);
      } else if (!titled(clipper, norm(clipper.textContent))) {
        problems.push(`"${runText}" ends in an ellipsis with no title holding the full text (${width})`);
      }
    }
    if (box.left < -tolerance || box.right > windowWidth + tolerance) {
      problems.push(`lies outside the window (${Math.round(box.left)}…${Math.round(box.right)} of ${windowWidth} px)`);
    } else {
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        // The side bar is a fixed column: a label that leaves it lies over the screen beside it.
        if (!clips(getComputedStyle(a), 'overflowX') && !a.classList.contains('side-bar')) continue;
        const r = a.getBoundingClientRect();
        const inner = { left: r.left + a.clientLeft, right: r.left + a.clientLeft + a.clientWidth };
        if (box.left < inner.left - tolerance || box.right > inner.right + tolerance) {
          problems.push(`sticks out of ${describe(a)} (${Math.round(box.left)}…${Math.round(box.right)} in ${Math.round(inner.left)}…${Math.round(inner.right)} px)`);
          break;
        }
      }
    }
    for (const p of problems) findings.push(`${describe(el)} "${text}": ${p}`);
  }
  return findings;
}

// Loading texts and late answers change what a screen shows: wait for the requests to calm down
// and for the fonts before measuring.
async function settle(page) {
  await page.waitForLoadState('networkidle', { timeout: 4000 }).catch(() => undefined);
  await page.evaluate(async () => {
    await document.fonts.ready;
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  });
}

async function check(page, findings, where) {
  await settle(page);
  for (const f of await page.evaluate(overflowFindings)) findings.push(`${where}: ${f}`);
}

async function shoot(page, language, name) {
  if (!screenshotLanguages.has(language)) return;
  const file = join(shots, `${language}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(statSync(file).size > 0);
}

// The check itself, on a page of known faults: it must find each of them and pass the sound ones.
test('the fit check finds cut, spilling and untitled ellipsis labels and passes whole ones', async () => {
  const page = await browser.context.newPage();
  try {
    await page.setViewportSize(viewport);
    await page.setContent(`<body style="font: 14px sans-serif; margin: 0">
      <button id="fits">Speichern</button>
      <button id="cut" style="width: 60px; overflow: hidden; white-space: nowrap">Einstellungen speichern</button>
      <button id="spills" style="width: 60px; white-space: nowrap">Einstellungen speichern</button>
      <button id="short" style="height: 20px; width: 70px">Sehr lange Beschriftung hier</button>
      <button id="ellipsis" style="width: 60px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis">Einstellungen speichern</button>
      <button id="titled" title="Einstellungen speichern" style="width: 60px"><span style="display: block; overflow: hidden; white-space: nowrap; text-overflow: ellipsis">Einstellungen speichern</span></button>
      <div style="width: 300px; overflow: hidden; white-space: nowrap" role="tablist"><button role="tab" style="width: 200px">Eins</button><button role="tab" id="hidden-tab" style="width: 200px">Zwei</button></div>
      <button id="outside" style="position: absolute; left: 1250px; width: 100px">Weiter</button>
      <nav class="side-bar" style="width: 40px"><span id="version" style="white-space: nowrap">0.6.10-beta-lang</span></nav>
      <button hidden>Versteckt und viel zu lang für alles</button>
    </body>`);
    const findings = await page.evaluate(overflowFindings);
    const about = (id) => findings.filter((f) => f.includes('#' + id));
    for (const id of ['cut', 'spills', 'short', 'ellipsis', 'hidden-tab', 'outside', 'version']) assert.ok(about(id).length >= 1, id + ': ' + findings.join('\n'));
    assert.match(about('cut')[0], /is cut off/);
    assert.match(about('spills')[0], /spills out/);
    assert.match(about('version').join(), /sticks out of nav\.side-bar/);
    assert.match(about('ellipsis')[0], /no title/);
    assert.match(about('hidden-tab')[0], /sticks out/);
    assert.match(about('outside')[0], /outside the window/);
    for (const id of ['fits', 'titled']) assert.deepEqual(about(id), []);
    assert.ok(!findings.some((f) => f.includes('Versteckt')), 'hidden controls are not measured');
  } finally {
    await page.close();
  }
});

for (const language of languages) {
  test(`${language}: dashboard, settings and account dialog labels fit at 1280×720`, async (t) => {
    const { page, errors } = await openPage(browser, web.url + '/index.html', { connection: connection(), language });
    try {
      await page.setViewportSize(viewport);
      await page.waitForFunction((code) => document.documentElement.lang === code, language);
      await page.locator('.live-status').filter({ hasText: /\S/ }).waitFor();
      const findings = [];

      await check(page, findings, 'dashboard');
      await shoot(page, language, 'dashboard');

      await page.locator('[data-screen="settings"]').click();
      const tabs = page.locator('.settings-screen [role="tab"]');
      await tabs.first().waitFor();
      const tabIds = await tabs.evaluateAll((list) => list.map((x) => x.id));
      assert.ok(tabIds.length >= 3, 'the settings have their tabs');
      for (const id of tabIds) {
        await page.locator('#' + id).click();
        await page.locator(`#${id.replace('settings-tab-', 'settings-panel-')}`).waitFor();
        await check(page, findings, 'settings ' + id.replace('settings-tab-', ''));
        await shoot(page, language, id.replace('settings-tab-', 'settings-'));
      }

      await page.locator('.account-button').click();
      const dialog = page.locator('dialog.account-dialog');
      await dialog.waitFor();
      const accountTabs = await dialog.locator('[data-account-tab]').evaluateAll((list) => list.map((x) => x.dataset.accountTab));
      assert.ok(accountTabs.length >= 2, 'the account dialog has its tabs');
      for (const id of accountTabs) {
        await dialog.locator(`[data-account-tab="${id}"]`).click();
        await dialog.locator(`[data-account-tab="${id}"][aria-selected="true"]`).waitFor();
        await check(page, findings, 'account dialog ' + id);
        await shoot(page, language, 'account-' + id);
      }

      if (findings.length) t.diagnostic(findings.join('\n'));
      assert.deepEqual(findings, [], `${language}: ${findings.length} labels do not fit`);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
}
