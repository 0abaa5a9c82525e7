import { describe, expect, test } from 'vitest';
import {
  ProgressSync, retry_after_delay_s, sync_failure_delay_s, type SyncAnswer, type SyncState,
} from '../../src/pilot/progressSync';
import {
  account_avatar, account_display_name, account_error_text, goal_amount, goal_start_disabled,
  latest_combination_sessions, level_progress, level_tier, presentation_toggle_pin, profile_switch_error_text, recap_achievements, record_times, sector_delta_text, track_progress,
} from '../../src/pilot/pilotRules';
import { achievement_texts, goal_description, progression_tables_consistent, progression_text } from '../../src/pilot/progressionTexts';

const now = Date.UTC(2026, 11, 15, 12, 0, 0);

describe('sync back-off', () => {
  test.each([
    // count, status, Retry-After, wait in seconds
    [1, 500, null, 60],
    [2, 500, null, 120],
    [3, null, null, 240],
    [4, 502, null, 480],
    [5, 500, null, 900],
    [30, 500, null, 900],
    [1, 429, null, 300],
    [2, 429, null, 600],
    [3, 429, null, 900],
    [1, 429, '7200', 3600],
    [1, 429, '120', 300],
    [1, 503, '90.5', 90.5],
    [1, 503, 'Tue, 15 Dec 2026 12:20:00 GMT', 1200],
    [1, 503, 'Tue, 15 Dec 2026 11:00:00 GMT', 60],
    [1, 503, 'Wed, 16 Dec 2026 12:00:00 GMT', 3600],
    [1, 503, 'soon', 60],
    [1, 503, '-5', 60],
    [1, 503, '1e3', 60],
    [1, 503, '2026-12-15', 60],
  ])('failure %i, status %s, Retry-After %s → %d s', (count, status, header, wait) => {
    expect(sync_failure_delay_s(count, status, retry_after_delay_s(header, now))).toBe(wait);
  });
});

// A clock and a request the test steps by hand.
function harness(answers: Array<SyncAnswer | 'throw' | 'hang'>) {
  const timers: { run: () => void; at: number; id: number }[] = [];
  const states: SyncState[] = [];
  const ledgers: unknown[] = [];
  const signals: AbortSignal[] = [];
  let clock = now;
  let nextId = 1;
  const waiters: Array<(a: SyncAnswer) => void> = [];
  const sync = new ProgressSync({
    request: (signal) => {
      signals.push(signal);
      const a = answers.shift() ?? 'hang';
      if (a === 'throw') return Promise.reject(new Error('network'));
      if (a === 'hang') return new Promise((ok) => waiters.push(ok));
      return Promise.resolve(a);
    },
    onLedger: (l) => ledgers.push(l),
    onState: (s) => states.push(s),
    now: () => clock,
    setTimer: (run, ms) => { const id = nextId++; timers.push({ run, at: clock + ms, id }); return id; },
    clearTimer: (id) => { const i = timers.findIndex((t) => t.id === id); if (i >= 0) timers.splice(i, 1); },
  });
  // Runs the next timer and lets its request settle; answers the wait it scheduled next.
  const step = async (): Promise<number | null> => {
    const timer = timers.shift();
    if (!timer) return null;
    clock = timer.at;
    timer.run();
    for (let i = 0; i < 5; i++) await Promise.resolve();
    return timers.length ? (timers[0].at - clock) / 1000 : null;
  };
  return { sync, step, states, ledgers, signals, waiters, timers };
}

const ok = (pendingMore: boolean): SyncAnswer => ({ ok: true, status: 200, retryAfter: null, body: { ledger: { sync_revision: 'r2' }, pending_more: pendingMore } });
const fail = (status: number, retryAfter: string | null = null): SyncAnswer => ({ ok: false, status, retryAfter, body: { detail: 'x' } });

describe('sync loop', () => {
  test('runs first after 1 s, then 30 s while more is pending and 120 s once done', async () => {
    const h = harness([ok(true), ok(false)]);
    h.sync.start();
    expect(h.timers[0].at - now).toBe(1000);
    expect(await h.step()).toBe(30);
    expect(h.states.at(-1)).toBe('syncing');
    expect(await h.step()).toBe(120);
    expect(h.states.at(-1)).toBe('synced');
    expect(h.ledgers).toHaveLength(2);
  });

  test('failures double the wait, the fourth waits 480 s, and a success resets the count', async () => {
    const h = harness([fail(500), 'throw', fail(502), fail(500), ok(false), fail(500)]);
    h.sync.start();
    expect([await h.step(), await h.step(), await h.step(), await h.step()]).toEqual([60, 120, 240, 480]);
    expect(h.states.at(-1)).toBe('sync_error');
    expect(await h.step()).toBe(120);
    expect(await h.step()).toBe(60);
  });

  test('a 429 with Retry-After "7200" waits an hour; an answer without a ledger is a failure', async () => {
    const h = harness([fail(429, '7200'), { ok: true, status: 200, retryAfter: null, body: { pending_more: false } }]);
    h.sync.start();
    expect(await h.step()).toBe(3600);
    expect(await h.step()).toBe(120);
    expect(h.ledgers).toEqual([]);
  });

  test('stopping aborts the request and drops its late answer', async () => {
    const h = harness(['hang']);
    h.sync.start();
    await h.step();
    h.sync.stop();
    expect(h.signals[0].aborted).toBe(true);
    const before = h.states.length;
    h.waiters[0](ok(false));
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(h.ledgers).toEqual([]);
    expect(h.states.length).toBe(before);
    expect(h.timers).toEqual([]);
  });

  test('stopping before the first run cancels its timer', () => {
    const h = harness([]);
    h.sync.start();
    h.sync.stop();
    expect(h.timers).toEqual([]);
  });
});

describe('pilot rules', () => {
  test('account name and avatar fall back from the account to the profile to the guest', () => {
    expect(account_display_name({ username: 'Anna' }, null)).toBe('Anna');
    expect(account_display_name(null, { id: 'p', account: { username: 'Bo' } })).toBe('Bo');
    expect(account_display_name(null, { id: 'p', account: null, legacy_account: 'Old' })).toBe('Old');
    expect(account_display_name(null, { id: 'p', account: null, legacy_account: null })).toBeNull();
    expect(account_avatar({ username: 'anna', avatar_url: 'https://example.test/a.png' }, 'anna')).toEqual({ image: 'https://example.test/a.png' });
    expect(account_avatar({ username: 'anna', avatar_url: 'javascript:alert(1)' }, 'anna')).toEqual({ letter: 'A' });
    expect(account_avatar({ username: 'ёж' }, 'ёж')).toEqual({ letter: 'Ё' });
    expect(account_avatar(null, null)).toBeNull();
  });

  test('level tier, bar and goal numbers', () => {
    expect([0, 2, 3, 8, 12, 40].map(level_tier)).toEqual([0, 0, 1, 2, 4, 4]);
    expect(level_progress({ xp: 150, level_start_xp: 100, next_level_xp: 300 })).toEqual({ value: 50, max: 200, ratio: 0.25 });
    expect(goal_amount(0.12345, 's')).toBe('0.123 s');
    expect(goal_amount(3, null)).toBe('3');
  });

  test('a fourth pin is refused; unpinning keeps the rest of the presentation', () => {
    const three = { title: 'newcomer', frame: 'mint', pinned: ['a', 'b', 'c'] };
    expect(presentation_toggle_pin(three, 'd')).toBeNull();
    expect(presentation_toggle_pin(three, 'b')).toEqual({ title: 'newcomer', frame: 'mint', pinned: ['a', 'c'] });
    expect(presentation_toggle_pin({ pinned: ['a'] }, 'e')).toEqual({ title: '', frame: 'none', pinned: ['a', 'e'] });
  });

  test('goal start is refused for the active kind and for unavailable options', () => {
    const active = { kind: 'steady_three', status: 'active' };
    expect(goal_start_disabled({ kind: 'steady_three', available: true }, active)).toBe(true);
    expect(goal_start_disabled({ kind: 'steady_five', available: true }, active)).toBe(false);
    expect(goal_start_disabled({ kind: 'sector_gain', available: false }, null)).toBe(true);
    expect(goal_start_disabled({ kind: 'steady_three', available: true }, { ...active, status: 'completed' })).toBe(false);
  });

  test('recap achievements group by id; sector deltas are signed with three decimals', () => {
    expect(recap_achievements([{ id: 'personal_best', xp: 50 }, { id: 'first_lap', xp: 50 }, { id: 'personal_best', xp: 25 }]))
      .toEqual([{ id: 'personal_best', count: 2, xp: 75 }, { id: 'first_lap', count: 1, xp: 50 }]);
    expect([-0.1234, 0.2, 0, null].map(sector_delta_text)).toEqual(['−0.123', '+0.200', '±0.000', '—']);
  });

  test('a record reads the members the service sends: best and previous best, each history time', () => {
    // The shape of the combination record: 90.0, 89.0 and 88.5 s on one combination.
    const record = {
      best_lap_s: 88.5, previous_best_s: 89.0, session_id: 's1',
      history: [{ time_s: 90.0, session_id: 's1' }, { time_s: 89.0, session_id: 's1' }, { time_s: 88.5, session_id: 's2' }],
    };
    const times = record_times(record);
    expect(times.best).toBe(88.5);
    expect(times.improvement).toBeCloseTo(0.5, 9);
    expect(times.history.map((h) => h.time)).toEqual([90.0, 89.0, 88.5]);
    expect(times.history.map((h) => (h.improvement === null ? null : Number(h.improvement.toFixed(3))))).toEqual([null, 1.0, 0.5]);
    expect(times.history[2].session_id).toBe('s2');
    // The first record of a combination has no previous best; a member that is not a time is no time.
    expect(record_times({ best_lap_s: 91.2, previous_best_s: null, history: [{ time_s: 'x' }] }))
      .toEqual({ best: 91.2, improvement: null, history: [{ time: null, improvement: null, session_id: null }] });
  });

  test('track progress compares the last session with the others of its key and charts their spread', () => {
    const sessions = [
      { session_id: 'a', comparison_key: 'k', lap_count: 5, spread_s: 0.4 },
      { session_id: 'x', comparison_key: 'other', lap_count: 5, spread_s: 2 },
      { session_id: 'b', comparison_key: 'k', lap_count: 1, spread_s: 0.1 },
      { session_id: 'c', comparison_key: 'k', lap_count: 3, spread_s: 0.2 },
    ];
    const p = track_progress(sessions, null);
    expect(p.current?.session_id).toBe('c');
    expect(p.comparisons.map((s) => s.session_id)).toEqual(['b', 'a']);
    expect(p.compared?.session_id).toBe('b');
    expect(track_progress(sessions, 'a').compared?.session_id).toBe('a');
    expect(p.chart).toEqual([{ x: 8, y: 10, session_id: 'a' }, { x: 292, y: 36, session_id: 'c' }]);
    expect(track_progress([{ session_id: 'z', comparison_key: '', lap_count: 2, spread_s: 0.01 }], null).max).toBe(0.1);
  });

  test('track progress follows the sessions of the latest session\'s record', () => {
    const records = [
      { track_name: 'A', sessions: [{ session_id: 'a1' }] },
      { track_name: 'B', sessions: [{ session_id: 'b1' }, { session_id: 'b2' }] },
    ];
    expect(latest_combination_sessions({ latest: { session_id: 'b2' }, records }).map((s) => s.session_id)).toEqual(['b1', 'b2']);
    for (const view of [{ latest: null, records }, { latest: { session_id: 'gone' }, records }, { latest: { session_id: 'a1' } }]) {
      expect(latest_combination_sessions(view)).toEqual([]);
    }
  });

  test('failure texts of the account and of a profile switch', () => {
    expect(account_error_text('invalid_credentials')).toBe('Неверное имя пользователя, email или пароль.');
    expect(account_error_text('something_new')).toBe('Не удалось выполнить запрос. Попробуйте ещё раз.');
    expect(account_error_text('constructor')).toBe('Не удалось выполнить запрос. Попробуйте ещё раз.');
    expect(profile_switch_error_text('profile_busy')).toBe('Профиль занят. Повторите переключение через несколько секунд.');
    expect(profile_switch_error_text('boom')).toBe('Не удалось переключить профиль.');
  });
});

describe('progression texts', () => {
  test('every table holds one text per key in each language', () => {
    expect(progression_tables_consistent()).toBe(true);
  });

  test('templates take the count; a missing language reads English', () => {
    expect(achievement_texts('hundred_laps', 100)).toEqual({ name: 'Laps: 100', description: 'Laps in total: 100' });
    expect(achievement_texts('hundred_laps', 100).name).not.toContain('{count}');
    expect(progression_text('title_newcomer', undefined, 'ru')).toBe('Новичок');
    expect(progression_text('title_newcomer', undefined, 'xx')).toBe('Newcomer');
    expect(goal_description('practice_five', 5)).toBe('Drive 5 laps');
    expect(progression_text('recommend_precision', undefined, 'ru')).toBe('Круги ровные: сократите разброс.');
  });
});
