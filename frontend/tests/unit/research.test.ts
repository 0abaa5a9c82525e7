// The research invitation's rules: stored decisions, eligible sessions and when the card shows.
import { describe, expect, test } from 'vitest';
import {
  decision_for_import, decision_parse, eligible_session_count, invitation_shows, laterMs, research_idle, research_owner,
  research_queue_text, research_short_text, research_status_valid, type ResearchStatus,
} from '../../src/research/researchRules';

describe('stored decisions', () => {
  test.each([
    ['{"decision":"never"}', { decision: 'never' }],
    ['{"decision":"accepted"}', { decision: 'accepted' }],
    ['{"decision":"later","until":0}', { decision: 'later', until: 0 }],
    ['{"decision":"later","until":253402300799999}', { decision: 'later', until: 253402300799999 }],
    ['{"decision":"later","until":253402300800000}', null],
    ['{"decision":"later","until":-1}', null],
    ['{"decision":"later","until":1.5}', null],
    ['{"decision":"later","until":"5"}', null],
    ['{"decision":"later"}', null],
    ['{"decision":"shown"}', null],
    ['["never"]', null],
    ['null', null],
    ['{not json', null],
    [null, null],
  ])('%s reads as %j', (text, decision) => {
    expect(decision_parse(text)).toEqual(decision);
  });

  test('only "never" and "later" are handed to the service', () => {
    expect(decision_for_import({ decision: 'accepted' })).toBeNull();
    expect(decision_for_import({ decision: 'never' })).toEqual({ decision: 'never' });
    expect(decision_for_import(null)).toBeNull();
  });
});

test.each([
  [null, 'guest'],
  [{ username: 'ada', member_id: 42 }, 'member:42'],
  [{ username: 'ada', member_id: '' }, 'member:ada'],
  [{ username: 'ada' }, 'member:ada'],
])('owner of %j is %s', (account, owner) => {
  expect(research_owner(account)).toBe(owner);
});

describe('eligible sessions', () => {
  const own = (id: string, extra: Record<string, unknown> = {}) => ({ session_id: id, status: 'finished', laps_completed: 2, ...extra });
  test.each([
    ['finished with laps', own('a'), 1],
    ['interrupted', own('a', { status: 'interrupted' }), 1],
    ['running', own('a', { status: 'active' }), 0],
    ['imported', own('a', { imported_at: '2026-01-01T00:00:00Z' }), 0],
    ['published copy', own('a', { catalog_publication_id: 'p1' }), 0],
    ['other progression', own('a', { progression_source: 'catalog' }), 0],
    ['replay recording', own('a', { recording_source: 'replay' }), 0],
    ['id import-', own('import-a'), 0],
    ['id community-', own('community-a'), 0],
    ['id replay- with completed laps', own('replay-a'), 0],
    ['no completed laps', own('a', { laps_completed: 0 }), 0],
    ['lap list with a full lap', { session_id: 'a', status: 'finished', laps: [{ is_partial: false, lap_time_s: 90 }] }, 1],
    ['lap list with only partial laps', { session_id: 'a', status: 'finished', laps: [{ is_partial: true, lap_time_s: 40 }] }, 0],
  ])('%s', (_name, row, count) => {
    expect(eligible_session_count([row])).toBe(count);
  });

  test('a session listed twice counts once', () => {
    expect(eligible_session_count([own('a'), own('a'), own('b')])).toBe(2);
  });
});

describe('when the invitation shows', () => {
  const now = Date.parse('2026-06-01T12:00:00Z');
  const status = (extra: Partial<ResearchStatus> = {}): ResearchStatus => ({ enabled: false, service_enabled: true, invitation: 'new', ...extra });
  test.each([
    ['three sessions, nothing decided', 3, status(), null, true],
    ['two sessions', 2, status(), null, false],
    ['no status', 3, null, null, false],
    ['service not collecting', 3, status({ service_enabled: false }), null, false],
    ['already participating', 3, status({ enabled: true }), null, false],
    ['declined on the service', 3, status({ invitation: 'never' }), null, false],
    ['accepted on the service', 3, status({ invitation: 'accepted' }), null, false],
    ['service later, time passed', 3, status({ invitation: 'later', invitation_after: '2026-05-30T00:00:00Z' }), null, true],
    ['service later, still ahead', 3, status({ invitation: 'later', invitation_after: '2026-06-02T00:00:00Z' }), null, false],
    ['service later without a time', 3, status({ invitation: 'later', invitation_after: 'soon' }), null, false],
    ['declined here', 3, status(), { decision: 'never' }, false],
    ['local later a week ago', 3, status(), { decision: 'later', until: now - laterMs }, true],
    ['local later tomorrow', 3, status(), { decision: 'later', until: now + 86_400_000 }, false],
  ] as const)('%s', (_name, eligible, s, local, shown) => {
    expect(invitation_shows(eligible, s as ResearchStatus | null, local as any, now)).toBe(shown);
  });
});

test.each([
  [false, 'running', false, true],
  [true, 'running', false, false],
  [true, 'menu', false, true],
  [true, 'finished', false, true],
  [false, null, true, false],
])('idle with telemetry %s, race %s, replay %s: %s', (telemetry, race, replay, idle) => {
  expect(research_idle(telemetry, race, replay)).toBe(idle);
});

test('research answers need both switches', () => {
  expect(research_status_valid({ enabled: false, service_enabled: true })).toBe(true);
  expect(research_status_valid({ enabled: 'no', service_enabled: true })).toBe(false);
  expect(research_status_valid(null)).toBe(false);
});

test('short texts end at the first full stop and queue labels join with dots', () => {
  expect(research_short_text('No account is needed. Without an account…')).toBe('No account is needed.');
  expect(research_short_text('アカウントは不要です。削除は')).toBe('アカウントは不要です。');
  expect(research_queue_text({ pending: 2, done: 5, failed: 0 }, { pending: 'Pending', done: 'Processed', failed: 'Failed' }))
    .toBe('Pending: 2 · Processed: 5 · Failed: 0');
  expect(research_queue_text(undefined, { pending: 'P', done: 'D', failed: 'F' })).toBeNull();
});
