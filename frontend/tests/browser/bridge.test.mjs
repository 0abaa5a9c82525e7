// The page's side of the desktop bridge (the script the desktop windows get) in a real browser,
// with the shell's side stood in for: callback channels, refused arguments, answers and failures;
// and the stand-in itself, which may answer only what the shell answers.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { bridgeScript, desktopCommands, launchBrowser, openPage, startStatic } from './harness.mjs';

let web, browser;

// An empty document of our own origin: no application runs beside the bridge.
let blank;

before(async () => {
  web = await startStatic();
  browser = await launchBrowser();
  blank = web.url + '/bridge-page';
  await browser.context.route(blank, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>bridge</title>' }));
});

after(async () => {
  await browser?.close();
  await web?.close();
});

// A page with the real bridge over a transport the test scripts: `reply(message, deliver)`
// answers one request; deliver(channel, index, event) hands an event to the page.
async function bridgePage(transport) {
  const page = await browser.context.newPage();
  await page.addInitScript({
    content: `window.__sent = []; window.webkit = { messageHandlers: { quillstep: { postMessage: (text) => {
      window.__sent.push(text);
      return (${transport})(JSON.parse(text), (c, i, e) => window.__QUILLSTEP_CHANNEL__(c, i, e));
    } } } };`,
  });
  await page.addInitScript({ content: bridgeScript });
  await page.goto(blank);
  return page;
}

test('a callback channel gets every event in order, all before the call settles', async () => {
  // The answer comes first and the events after it, out of order: the call still settles last.
  const page = await bridgePage(`(message, deliver) => {
    const channel = message.args.onEvent.__channel;
    setTimeout(() => deliver(channel, 2, { event: 'Finished' }), 0);
    setTimeout(() => deliver(channel, 0, { event: 'Started', data: { contentLength: 4 } }), 0);
    setTimeout(() => deliver(channel, 1, { event: 'Progress', data: { chunkLength: 4 } }), 0);
    return Promise.resolve({ ok: null, events: { [channel]: 3 } });
  }`);
  const seen = await page.evaluate(async () => {
    const log = [];
    const answer = await window.desktop_invoke('plugin:updater|download', { rid: 1, onEvent: (e) => log.push(e.event) });
    log.push('settled:' + answer);
    return { log, sent: JSON.parse(window.__sent[0]) };
  });
  assert.deepEqual(seen.log, ['Started', 'Progress', 'Finished', 'settled:null']);
  // The function travels as a channel number beside the plain arguments.
  assert.deepEqual(seen.sent.args.rid, 1);
  assert.equal(typeof seen.sent.args.onEvent.__channel, 'number');
  await page.close();
});

test('an argument the bridge cannot carry refuses the call at once, before the shell hears of it', async () => {
  const page = await bridgePage(`() => Promise.resolve({ ok: 'sent', events: {} })`);
  const answers = await page.evaluate(async () => {
    const cyclic = {};
    cyclic.self = cyclic;
    const bad = {
      date: new Date(0), map: new Map(), nan: Number.NaN, infinite: Infinity, big: 10n, symbol: Symbol('s'),
      cyclic, hole: [undefined], bytes: new Uint8Array(2),
    };
    const out = {};
    for (const [key, value] of Object.entries(bad)) {
      out[key] = await window.desktop_invoke('log_diagnostic', { level: 'INFO', [key]: value }).then((v) => ({ ok: v }), (e) => ({ err: e }));
    }
    out.notObject = await window.desktop_invoke('log_diagnostic', 5).then((v) => ({ ok: v }), (e) => ({ err: e }));
    out.sentBefore = window.__sent.length;
    // An undefined member is an absent one, as in JSON.
    out.plain = await window.desktop_invoke('log_diagnostic', { level: 'INFO', message: undefined });
    out.sent = window.__sent.map((t) => JSON.parse(t));
    return out;
  });
  for (const key of ['date', 'map', 'nan', 'infinite', 'big', 'symbol', 'cyclic', 'hole', 'bytes']) {
    assert.match(answers[key].err ?? '', /^invalid args `[a-z]+(\.self|\[0\])?` for command `log_diagnostic`: cannot carry /, key);
  }
  assert.match(answers.notObject.err, /cannot carry arguments that are not an object/);
  assert.equal(answers.sentBefore, 0);
  assert.equal(answers.plain, 'sent');
  assert.deepEqual(answers.sent, [{ cmd: 'log_diagnostic', args: { level: 'INFO' } }]);
  await page.close();
});

test('a failure answer and a failed transport both end the call with a text', async () => {
  const page = await bridgePage(`(message) => message.cmd === 'broken'
    ? Promise.reject(new Error('transport closed'))
    : Promise.resolve({ err: 'backend_unavailable', events: {} })`);
  const answers = await page.evaluate(async () => ({
    refused: await window.desktop_invoke('desktop_connection').catch((e) => 'rejected:' + e),
    broken: await window.desktop_invoke('broken', { a: () => undefined }).catch((e) => 'rejected:' + e),
    frozen: Object.isFrozen(window.__QUILLSTEP_DESKTOP__),
  }));
  assert.deepEqual(answers, { refused: 'rejected:backend_unavailable', broken: 'rejected:transport closed', frozen: true });
  await page.close();
});

test('the stand-in answers only the shell commands, shaped as the shell answers them', async () => {
  const harness = readFileSync(fileURLToPath(new URL('./harness.mjs', import.meta.url)), 'utf8');
  const stubbed = [...harness.matchAll(/^\s+case '([^']+)':/gm)].map((m) => m[1]);
  assert.ok(stubbed.includes('plugin:updater|download'));
  assert.deepEqual(stubbed.filter((name) => !(name in desktopCommands)), []);

  const { page } = await openPage(browser, blank, {
    update: { rid: 3, version: '0.7.0', body: 'notes' }, answers: { save_record: 42 },
  });
  const answers = await page.evaluate(async () => {
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const events = [];
    return {
      unknown: await settle(window.desktop_invoke('plugin:updater|download_and_install_all')),
      check: await settle(window.desktop_invoke('plugin:updater|check', { timeout: 15000 })),
      saved: await settle(window.desktop_invoke('save_record', { suggestedName: 'a', sessionId: 's', lapNumber: null, profileId: null })),
      download: await settle(window.desktop_invoke('plugin:updater|download', { rid: 3, onEvent: (e) => events.push(e.event) })),
      events,
      violations: window.__stub.violations.map((v) => v.command),
    };
  });
  assert.deepEqual(answers.unknown, { err: 'command plugin:updater|download_and_install_all not found' });
  assert.match(answers.check.err, /answer\.rawJson: missing/);
  assert.match(answers.saved.err, /answer: boolean expected, number given/);
  assert.deepEqual(answers.download, { ok: null });
  assert.deepEqual(answers.events, ['Started', 'Progress', 'Finished']);
  assert.deepEqual(answers.violations, ['plugin:updater|check', 'save_record']);
  await page.close();
});
