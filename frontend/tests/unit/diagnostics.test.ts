import { expect, test, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { cut_at_code_point, diagnostic_error_text, redact_frontend_text } from '../../src/diagnostics/redact';
import { DiagnosticsRecorder } from '../../src/diagnostics/recorder';
import { support_bundle_build } from '../../src/diagnostics/bundle';
import { unzipSync, strFromU8 } from 'fflate';

test.each([
  ['token=abc 192.168.1.20:33739 /root/a', 'token=<redacted> <ip> <path>'],
  ['at https://x.test/assets/main-1.js:10:20', 'at <source>/main-1.js:10:20'],
  ['see https://example.test/a?b=c', 'see <url>'],
  ['Authorization: Bearer abc', '<header redacted>'],
  ['bearer abc.def', '<authorization>'],
  ['"password": "hunter2"', '"password": <redacted>'],
  ['C:\\Users\\me\\app\\main.rs', '<source>/main.rs'],
  ['C:\\Users\\me\\file.txt', '<path>'],
  ['/home/me/file and /run/user/1000/x', '<path>'],
  ['mail me@example.org', 'mail <email>'],
])('redacts %s', (input, output) => {
  expect(redact_frontend_text(input)).toBe(output);
});

// The desktop's table of shared cases: the front end's copy of the rules writes the same text.
const sharedCases: [string, string][] = JSON.parse(
  readFileSync(join(__dirname, '../../../desktop/tests/fixtures/redaction_cases.json'), 'utf8'));

test.each(sharedCases)('redacts %s as the desktop does', (input, output) => {
  expect(redact_frontend_text(input)).toBe(output);
});

test('messages are cut to 8,000 units, never inside a surrogate pair', () => {
  expect(redact_frontend_text('a'.repeat(20000))).toHaveLength(8000);
  const text = 'a'.repeat(7999) + '😀' + 'b';
  const cut = cut_at_code_point(text, 8000);
  expect(cut).toHaveLength(7999);
  expect(/[\uD800-\uDBFF]$/.test(cut)).toBe(false);
});

test('values that are neither errors nor texts are their type name', () => {
  expect(diagnostic_error_text(42)).toBe('[number]');
  expect(diagnostic_error_text({})).toBe('[object]');
  expect(diagnostic_error_text('x')).toBe('x');
  const e = new Error('boom');
  e.stack = undefined;
  expect(diagnostic_error_text(e)).toBe('Error: boom');
  // The desktop window's engine gives the frames only: the name and message come first.
  e.stack = 'aS@quillstep://app/assets/index-abc123.js:1:2345\nglobal code@quillstep://app/assets/index-abc123.js:9:1';
  expect(diagnostic_error_text(e)).toBe('Error: boom\naS@<source>/index-abc123.js:1:2345\nglobal code@<source>/index-abc123.js:9:1');
  e.stack = 'Error: boom\n    at render (http://127.0.0.1:5173/assets/app.js:12:34)';
  expect(diagnostic_error_text(e)).toBe('Error: boom\n    at render (<source>/app.js:12:34)');
});

test('the recorder keeps one identical entry per 30 s and 100 a minute', () => {
  const r = new DiagnosticsRecorder();
  for (let i = 0; i < 10; i++) r.record('ERROR', 'window', 'same', 1000 + i * 500);
  expect(r.entries).toHaveLength(1);
  expect(r.suppressed).toBe(9);
  const s = new DiagnosticsRecorder();
  for (let i = 0; i < 150; i++) s.record('ERROR', 'window', 'e' + i, 1000 + i);
  expect(s.entries).toHaveLength(100);
  expect(s.suppressed).toBe(50);
  expect(s.record('ERROR', 'window', 'later', 61_000)).not.toBeNull();
  for (let i = 0; i < 400; i++) s.record('INFO', 'x', 'k' + i, 200_000 + i * 61_000);
  expect(s.entries).toHaveLength(300);
});

test('the support bundle holds the manifest, the front-end lines and the log files', async () => {
  const snapshot = { entries: [{ time: 't', level: 'INFO' as const, source: 'frontend', message: 'Interface starting' }], suppressed: 2, persistenceFailures: 1 };
  const native = { version: '0.6.10', os: 'linux', arch: 'x86_64', backendStatus: 'running', files: [{ name: 'application.log', content: 'line\n' }] };
  const zip = unzipSync(await support_bundle_build('0.6.10', 'ru', snapshot, native));
  expect(Object.keys(zip)).toEqual(['manifest.json', 'frontend.jsonl', 'application.log']);
  const manifest = JSON.parse(strFromU8(zip['manifest.json']));
  expect(Object.keys(manifest)).toEqual(['format', 'application', 'version', 'createdAt', 'mode', 'language', 'native',
    'suppressedFrontendEvents', 'logWriteFailures', 'contents']);
  expect(manifest).toMatchObject({ mode: 'desktop', suppressedFrontendEvents: 2, logWriteFailures: 1, native: { backendStatus: 'running' } });
  expect(strFromU8(zip['frontend.jsonl'])).toBe('{"time":"t","level":"INFO","source":"frontend","message":"Interface starting"}\n');
  const empty = unzipSync(await support_bundle_build('0.6.10', 'en', { entries: [], suppressed: 0, persistenceFailures: 0 }, null));
  expect(strFromU8(empty['frontend.jsonl'])).toBe('\n');
  await expect(support_bundle_build('0.6.10', 'ru', snapshot, { ...native, files: [{ name: '../x', content: '' }] }))
    .rejects.toThrow('Unexpected diagnostic file');
});

// A reload during start-up cancels the page's requests: what fails then is the leaving page's, and
// neither a log line nor an incident comes of it. A page brought back from the back-forward
// cache reports again.
test('a page being left reports no failure and no incident', async () => {
  vi.resetModules();
  const calls: [string, unknown][] = [];
  window.__QUILLSTEP_DESKTOP__ = { invoke: async (command, args) => void calls.push([command, args]) };
  try {
    const fresh = await import('../../src/diagnostics/recorder');
    fresh.diagnostics_capture_install();
    fresh.diagnostics_report('ERROR', 'api', 'before');
    expect(fresh.page_leaving()).toBe(false);
    window.dispatchEvent(new Event('beforeunload'));
    expect(fresh.page_leaving()).toBe(true);
    fresh.diagnostics_report('ERROR', 'api', 'GET <unmatched>: request failed');
    fresh.critical_incident_report('startup');
    window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true }));
    fresh.diagnostics_report('ERROR', 'api', 'after');
    await fresh.diagnostics_snapshot();
    expect(calls).toEqual([
      ['log_diagnostic', { level: 'INFO', message: 'frontend: Interface starting' }],
      ['log_diagnostic', { level: 'ERROR', message: 'api: before' }],
      ['log_diagnostic', { level: 'ERROR', message: 'api: after' }],
    ]);
  } finally {
    delete window.__QUILLSTEP_DESKTOP__;
  }
});
