// The personal cloud storage card's logic: error texts, the usage line, when buttons are off and
// a poll is due, and the controller's requests, notices and dropped late answers.
import { describe, expect, test } from 'vitest';
import { english } from '../../src/i18n/en';
import {
  VaultController, vault_awaited_outcome, vault_error_text, vault_poll_due, vault_record_subject, vault_switch_disabled,
  vault_upload_disabled, vault_usage_text, vaultEmptyState, vaultErrorTexts, type VaultRecord, type VaultState,
} from '../../src/cards/vault';

const usage = { bytes: 12_940_000, quota_bytes: 83_886_080, recent: 3, recent_limit: 10 };
const status = { enabled: true, service_enabled: true, usage, expires_at: null };
const record: VaultRecord = {
  id: '0b5e7c3e-8f1d-4c52-9a47-2f0e6f1d2a10', title: '', track_name: 'Suzuka', car_name: 'Test Car',
  lap_count: 4, size_bytes: 2_000_000, created_at: '2026-12-15T03:00:00Z',
};

describe('error texts', () => {
  test.each(Object.keys(vaultErrorTexts))('%s has its own text in English', (code) => {
    expect(english[vault_error_text(code)]).toBeTruthy();
    expect(vault_error_text(code)).not.toBe(vault_error_text('something_else'));
  });
  test.each(['', 'something_else', 'constructor', '__proto__', 'toString', null, undefined])('%s reads as the general failure', (code) => {
    expect(english[vault_error_text(code)]).toBe('Could not complete the operation. Refresh and try again later.');
  });
});

describe('display rules', () => {
  test('usage is used MiB with two decimals against the quota without', () => {
    expect(vault_usage_text(usage, 'MiB')).toBe('12.34 / 80 MiB');
    expect(vault_usage_text({ ...usage, bytes: 0 }, 'MiB')).toBe('0.00 / 80 MiB');
  });
  test('the subject names title or track, car and laps', () => {
    expect(vault_record_subject(record, 'laps')).toBe('Suzuka · Test Car · 4 laps');
    expect(vault_record_subject({ ...record, title: 'Evening' }, 'laps')).toBe('Evening · Test Car · 4 laps');
  });
  const base: VaultState = { ...vaultEmptyState, status };
  test.each<[string, VaultState, boolean, boolean]>([
    ['storage on, idle', base, false, false],
    ['an action running', { ...base, running: 'refresh' }, true, true],
    ['a job queued', { ...base, jobs: [{ id: 'j', status: 'queued', error: '' }] }, true, false],
    ['a job processing', { ...base, jobs: [{ id: 'j', status: 'processing', error: '' }] }, true, false],
    ['jobs done or failed', { ...base, jobs: [{ id: 'j', status: 'complete', error: '' }, { id: 'k', status: 'failed', error: 'x' }] }, false, false],
    ['an upload awaited', { ...base, awaitedJob: 'j' }, true, false],
    ['storage off', { ...base, status: { ...status, enabled: false } }, true, false],
    ['not offered', { ...base, status: { ...status, service_enabled: false } }, true, true],
    ['status unknown', vaultEmptyState, true, true],
  ])('%s: upload off %s, switch off %s', (_name, state, upload, toggle) => {
    expect(vault_upload_disabled(state)).toBe(upload);
    expect(vault_switch_disabled(state)).toBe(toggle);
  });
  test.each<[string, Partial<VaultState>, boolean, boolean]>([
    ['a queued job', { jobs: [{ id: 'j', status: 'receiving', error: '' }] }, true, true],
    ['an awaited upload', { awaitedJob: 'j' }, true, true],
    ['nothing pending', { jobs: [{ id: 'j', status: 'complete', error: '' }] }, true, false],
    ['an action running', { awaitedJob: 'j', running: 'upload' }, true, false],
    ['a hidden card', { awaitedJob: 'j' }, false, false],
  ])('poll with %s: %s', (_name, change, visible, due) => {
    expect(vault_poll_due({ ...vaultEmptyState, ...change }, visible)).toBe(due);
  });
  test.each<[string, string, { kind: string; error?: string } | null]>([
    ['complete', 'complete', { kind: 'complete' }],
    ['failed', 'failed', { kind: 'failed', error: 'invalid_record' }],
    ['queued', 'queued', null],
  ])('an awaited job that is %s', (_name, jobStatus, outcome) => {
    expect(vault_awaited_outcome([{ id: 'JOB-1', status: jobStatus, error: 'invalid_record' }], 'job-1')).toEqual(outcome);
  });
});

// A scripted web of answers by "METHOD path"; each call is recorded and may be held back.
function fakeService(answers: Record<string, unknown | (() => unknown)>) {
  const calls: { key: string; body?: unknown }[] = [];
  const held: { key: string; release: () => void }[] = [];
  let holding = false;
  const request = async (path: string, options: { method?: string; body?: unknown }) => {
    const key = (options.method ?? 'GET') + ' ' + path;
    calls.push({ key, body: options.body });
    if (holding) await new Promise<void>((release) => held.push({ key, release }));
    const answer = answers[key];
    const value = typeof answer === 'function' ? (answer as () => unknown)() : answer;
    if (value instanceof Error) throw value;
    return value;
  };
  return { calls, held, request, hold(on: boolean) { holding = on; } };
}

function controller(answers: Record<string, unknown | (() => unknown)>) {
  const service = fakeService(answers);
  const restored: unknown[] = [];
  const c = new VaultController(service.request, () => undefined, (run) => restored.push(run));
  return { c, service, restored };
}

describe('controller', () => {
  test('an upload is queued, then complete once the refresh finds its job done', async () => {
    let jobStatus = 'queued';
    const { c, service } = controller({
      'GET /api/community/vault': status,
      'GET /api/community/vault/records': () => ({ records: [], jobs: [{ id: 'JOB-1', status: jobStatus, error: '' }] }),
      'POST /api/community/vault/upload': { status: 'queued', job_id: 'job-1' },
    });
    await c.setAccount('7:driver');
    await c.upload('run-a');
    expect(service.calls.find((x) => x.key === 'POST /api/community/vault/upload')?.body).toEqual({ session_id: 'run-a' });
    expect(c.current()).toMatchObject({ notice: 'queued', awaitedJob: 'job-1', running: null });
    expect(vault_poll_due(c.current(), true)).toBe(true);
    jobStatus = 'complete';
    await c.refresh();
    expect(c.current()).toMatchObject({ notice: 'complete', awaitedJob: null });
  });

  test('a copy verified between the status and the list answers has the usage asked again', async () => {
    // The web service counts a copy once its job has completed: the status answered before the
    // list that completed it still counts nothing.
    let stored = 0;
    let jobStatus = 'queued';
    const { c, service } = controller({
      'GET /api/community/vault': () => ({ ...status, usage: { ...usage, bytes: stored * record.size_bytes, recent: stored } }),
      'GET /api/community/vault/records': () => {
        const done = jobStatus === 'complete';
        if (done) stored = 1;
        return { records: done ? [record] : [], jobs: [{ id: 'job-1', status: jobStatus, error: '' }] };
      },
      'POST /api/community/vault/upload': { status: 'queued', job_id: 'job-1' },
    });
    await c.setAccount('7:driver');
    await c.upload('run-a');
    const before = service.calls.length;
    jobStatus = 'complete';
    await c.refresh();
    expect(service.calls.slice(before).map((x) => x.key)).toEqual(['GET /api/community/vault', 'GET /api/community/vault/records', 'GET /api/community/vault']);
    expect(c.current()).toMatchObject({ notice: 'complete', records: [record] });
    expect(c.current().status?.usage).toMatchObject({ recent: 1, bytes: record.size_bytes });
    // An unchanged list asks nothing more.
    const settled = service.calls.length;
    await c.refresh();
    expect(service.calls.length - settled).toBe(2);
  });

  test('a failed job shows its error and ends the wait', async () => {
    const { c } = controller({
      'GET /api/community/vault': status,
      'GET /api/community/vault/records': { records: [], jobs: [{ id: 'job-1', status: 'failed', error: 'invalid_record' }] },
      'POST /api/community/vault/upload': { status: 'queued', job_id: 'job-1' },
    });
    await c.setAccount('7:driver');
    await c.upload('run-a');
    expect(c.current()).toMatchObject({ error: 'invalid_record', awaitedJob: null });
  });

  test('a cancelled delete sends nothing; a confirmed one removes the copy', async () => {
    const { c, service } = controller({
      'GET /api/community/vault': status,
      'GET /api/community/vault/records': { records: [record], jobs: [] },
      'POST /api/community/vault/delete': { deleted: record.id },
    });
    await c.setAccount('7:driver');
    const before = service.calls.length;
    await c.remove(record, async () => false);
    expect(service.calls.length).toBe(before);
    expect(c.current().records).toHaveLength(1);
    await c.remove(record, async () => true);
    expect(service.calls[before]).toEqual({ key: 'POST /api/community/vault/delete', body: { record_id: record.id } });
    expect(c.current().notice).toBe('deleted');
  });

  test.each([[false, 'restored'], [true, 'exists']])('a restore with already_exists %s announces the run (%s)', async (exists, notice) => {
    const run = { session_id: 'restored-1' };
    const { c, restored } = controller({
      'GET /api/community/vault': status,
      'GET /api/community/vault/records': { records: [record], jobs: [] },
      'POST /api/community/vault/restore': { already_exists: exists, run, ts: 1 },
    });
    await c.setAccount('7:driver');
    await c.restore(record);
    expect(c.current().notice).toBe(notice);
    expect(restored).toEqual([run]);
  });

  test('a failed action keeps the lists and shows its code', async () => {
    const { c } = controller({
      'GET /api/community/vault': status,
      'GET /api/community/vault/records': { records: [record], jobs: [] },
      'POST /api/community/vault/upload': new Error('vault_opt_in_required'),
    });
    await c.setAccount('7:driver');
    await c.upload('run-a');
    expect(c.current()).toMatchObject({ error: 'vault_opt_in_required', records: [record], running: null });
  });

  test.each([['a sign-out', null], ['another account', '8:other']])('answers that arrive after %s are dropped', async (_name, next) => {
    const { c, service, restored } = controller({
      'GET /api/community/vault': status,
      'GET /api/community/vault/records': { records: [record], jobs: [] },
      'POST /api/community/vault/restore': { already_exists: false, run: { session_id: 'x' } },
    });
    await c.setAccount('7:driver');
    service.hold(true);
    const restoring = c.restore(record);
    await Promise.resolve();
    const switched = c.setAccount(next);
    service.hold(false);
    for (const h of service.held.splice(0)) h.release();
    await restoring;
    await switched;
    expect(restored).toEqual([]);
    expect(c.current().notice).toBeNull();
    if (next === null) expect(c.current()).toEqual(vaultEmptyState);
    else expect(c.current().records).toEqual([record]);
  });

  test('one action at a time', async () => {
    let enabled = true;
    const { c, service } = controller({
      'GET /api/community/vault': () => ({ ...status, enabled }),
      'GET /api/community/vault/records': { records: [record], jobs: [] },
      'POST /api/community/vault': () => { enabled = false; return { ...status, enabled }; },
    });
    await c.setAccount('7:driver');
    service.hold(true);
    const first = c.setEnabled(false);
    const second = c.setEnabled(true);
    await second;
    expect(service.calls.filter((x) => x.key === 'POST /api/community/vault')).toHaveLength(1);
    service.hold(false);
    for (const h of service.held.splice(0)) h.release();
    await first;
    expect(c.current().status?.enabled).toBe(false);
  });
});
