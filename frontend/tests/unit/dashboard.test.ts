// The dashboard's rules and the motion feed: refused payloads, the delta history, the lap timer
// per display frame, time and delta texts, tyre bands and the pit-stop snapshot.
import { describe, expect, test } from 'vitest';
import { MotionFeed, motion_normalise, type MotionFeedClock } from '../../src/dashboard/motionFeed';
import {
  dashboard_delta, dashboard_lap_time, delta_colour, expected_lap_time, fuel_use_per_lap, gear_text, pit_disclosure,
  pitDisclosureStart, pit_event_key, pit_phase, pit_snapshot_normalise, progress_segments, race_state_label, rpm_fill,
  sector_delta_class, tyre_band, tyre_spread,
} from '../../src/dashboard/rules';
import { lap_is_loop, last_full_lap, thin_path } from '../../src/dashboard/trackMap';
import { grip_scale } from '../../src/dashboard/LiveFrictionCircle';

function fakeClock() {
  const clock = {
    t: 0,
    frames: [] as (() => void)[],
    now: () => clock.t,
    frame: (cb: () => void) => { clock.frames.push(cb); return clock.frames.length; },
    cancel: () => { clock.frames = []; },
    run() { const f = clock.frames; clock.frames = []; f.forEach((cb) => cb()); },
  };
  return clock as MotionFeedClock & typeof clock;
}

const motion = (over: Record<string, unknown> = {}) => ({
  session_id: 's1', lap_number: 3, current_lap_time_s: 10, throttle: 50, brake: 0, is_partial: false,
  race_state: 'running', reference_id: 'ref', live_delta_s: 0.2, reference_progress_ratio: 0.5, ...over,
});

describe('motion payloads', () => {
  test.each([
    ['no session id', { session_id: 7 }],
    ['lap number not finite', { lap_number: NaN }],
    ['lap time missing', { current_lap_time_s: undefined }],
    ['throttle text', { throttle: '50' }],
    ['brake infinite', { brake: Infinity }],
  ])('%s is refused', (_, over) => {
    expect(motion_normalise(motion(over))).toBeNull();
    expect(new MotionFeed(fakeClock()).push(motion(over))).toBe(false);
  });

  test('values are clamped and a missing is_partial counts as partial, so no live delta', () => {
    const sample = motion_normalise(motion({ throttle: 140, brake: -3, clutch_pct: 120, progress_ratio: 1.4, is_partial: undefined, best_lap_time_s: -1 }))!;
    expect([sample.throttle, sample.brake, sample.clutch_pct, sample.progress_ratio, sample.is_partial]).toEqual([100, 0, 100, 1, true]);
    expect('best_lap_time_s' in sample).toBe(false);
    const feed = new MotionFeed(fakeClock());
    feed.push(motion({ is_partial: undefined }));
    expect(feed.getSnapshot()!.sample.live_delta_s).toBeNull();
    expect(feed.getSnapshot()!.deltaHistory.every((v) => v === null)).toBe(true);
  });

  test('a negative lap time is shown as 00:00.000', () => {
    const feed = new MotionFeed(fakeClock());
    feed.push(motion({ current_lap_time_s: -2.5 }));
    expect(dashboard_lap_time(feed.getSnapshot()!.time_s)).toBe('00:00.000');
  });
});

describe('delta history', () => {
  test.each([
    [0.53, true],
    [0.56, false],
  ])('0.50 → %s fills the slots between: %s', (second, filled) => {
    const feed = new MotionFeed(fakeClock());
    feed.push(motion({ reference_progress_ratio: 0.5, live_delta_s: 0.1 }));
    feed.push(motion({ reference_progress_ratio: second, live_delta_s: 0.4, current_lap_time_s: 11 }));
    const history = feed.getSnapshot()!.deltaHistory;
    const last = Math.floor(second * 120);
    expect(history[60]).toBe(0.1);
    expect(history[last]).toBe(0.4);
    const between = history.slice(61, last);
    expect(between.length).toBeGreaterThan(0);
    expect(between.every((v) => v !== null)).toBe(filled);
    if (filled) {
      // The straight line between the two deltas at each slot's centre.
      expect(between[0]).toBeCloseTo(0.1 + 0.3 * ((61.5 / 120 - 0.5) / (second - 0.5)), 9);
    }
  });

  test('a new lap or another reference empties the history; a change of session too', () => {
    const feed = new MotionFeed(fakeClock());
    feed.push(motion());
    feed.push(motion({ lap_number: 4, reference_progress_ratio: 0.01 }));
    expect(feed.getSnapshot()!.deltaHistory.filter((v) => v !== null)).toHaveLength(1);
    feed.push(motion({ lap_number: 4, reference_id: 'other', reference_progress_ratio: 0.02 }));
    expect(feed.getSnapshot()!.deltaHistory.filter((v) => v !== null)).toHaveLength(1);
    feed.push(motion({ session_id: 's2', race_state: 'menu', reference_progress_ratio: 0.03 }));
    expect(feed.getSnapshot()!.deltaHistory.every((v) => v === null)).toBe(true);
  });
});

describe('display frames', () => {
  test('while running the timer runs on by at most 100 ms and goes stale after 500 ms', () => {
    const clock = fakeClock();
    const feed = new MotionFeed(clock);
    let notified = 0;
    feed.subscribe(() => notified++);
    feed.push(motion({ current_lap_time_s: 10 }));
    clock.t = 40;
    clock.run();
    expect(feed.getSnapshot()!.time_s).toBeCloseTo(10.04, 9);
    clock.t = 300;
    clock.run();
    expect(feed.getSnapshot()!.time_s).toBeCloseTo(10.1, 9);
    expect(feed.getSnapshot()!.stale).toBe(false);
    clock.t = 520;
    clock.run();
    expect(feed.getSnapshot()!.stale).toBe(true);
    expect(clock.frames).toHaveLength(0);
    expect(notified).toBeGreaterThan(2);
  });

  test('a new lap restarts the timer and empties the pedal trail; disconnect marks stale; reset forgets', () => {
    const clock = fakeClock();
    const feed = new MotionFeed(clock);
    feed.subscribe(() => undefined);
    feed.push(motion({ current_lap_time_s: 80 }));
    clock.t = 90;
    clock.run();
    feed.push(motion({ lap_number: 4, current_lap_time_s: 0.2 }));
    expect(feed.getSnapshot()!.time_s).toBe(0.2);
    expect(feed.getSnapshot()!.pedals).toHaveLength(1);
    feed.disconnect();
    expect(feed.getSnapshot()!.stale).toBe(true);
    feed.reset();
    expect(feed.getSnapshot()).toBeNull();
  });

  test('a burst of payloads between two frames reaches the listeners once, at the frame', () => {
    const clock = fakeClock();
    const feed = new MotionFeed(clock);
    let notified = 0;
    feed.subscribe(() => notified++);
    for (let i = 0; i < 5; i++) feed.push(motion({ race_state: 'paused', current_lap_time_s: 10 + i, throttle: 10 * i }));
    expect(notified).toBe(0);
    expect(feed.getSnapshot()!.sample.throttle).toBe(40);
    clock.run();
    expect(notified).toBe(1);
    expect(feed.getSnapshot()!.pedals.map((p) => p.throttle)).toEqual([0, 10, 20, 30, 40]);
    clock.run();
    expect(notified).toBe(1);
  });

  test('outside a running race the timer shows the payload time', () => {
    const clock = fakeClock();
    const feed = new MotionFeed(clock);
    feed.subscribe(() => undefined);
    feed.push(motion({ race_state: 'paused', current_lap_time_s: 12 }));
    clock.t = 80;
    clock.run();
    expect(feed.getSnapshot()!.time_s).toBe(12);
  });
});

describe('texts and figures', () => {
  test.each([
    [null, '--:--.---'], [-0.001, '--:--.---'], [0, '00:00.000'], [83.4567, '01:23.457'], [725.1, '12:05.100'],
  ])('lap time %s → %s', (v, text) => expect(dashboard_lap_time(v)).toBe(text));

  test.each([[0, '+00:00.000'], [-1.25, '-00:01.250'], [0.4, '+00:00.400'], [null, '--']])('delta %s → %s', (v, text) => {
    expect(dashboard_delta(v)).toBe(text);
  });

  test.each([
    [null, 'unknown'], [59.9, 'cold'], [60, 'working'], [95, 'working'], [95.1, 'hot'], [110, 'hot'], [110.1, 'overheating'],
  ])('tyre %s °C is %s', (v, band) => expect(tyre_band(v)).toBe(band));

  test.each([
    [0.0004, 'muted'], [0.1, 'yellow'], [0.3, 'orange'], [0.9, 'negative'], [-0.05, 'lime'], [-0.5, 'positive'], [-0.6, 'purple'],
  ])('delta colour of %s is %s', (v, name) => expect(delta_colour(v)).toContain('--theme-' + name));

  test.each([
    [[80, 90, null, null], 10], [[80, null, null, null], null], [[70.5, 90, 85, 71], 19.5],
  ])('tyre spread of %j is %s', (temps, spread) => expect(tyre_spread(temps)).toBe(spread));

  test.each([
    [-0.2, 'better'], [0.15, 'worse'], [0, 'neutral'], [0.0004, 'neutral'], [-0.0004, 'neutral'], [null, 'neutral'],
  ])('a sector delta of %s is %s', (v, cls) => expect(sector_delta_class(v)).toBe(cls));

  test('gear, rpm bar, segments, race-state labels, fuel use and expected lap time', () => {
    expect([gear_text(0), gear_text(4), gear_text(null)]).toEqual(['N', '4', '--']);
    expect([rpm_fill(4000, 8000), rpm_fill(4000, null), rpm_fill(9000, 8000)]).toEqual([50, 0, 100]);
    expect(progress_segments(0.35).filter(Boolean)).toHaveLength(3);
    expect(progress_segments(1).every(Boolean)).toBe(true);
    expect([race_state_label('running'), race_state_label('menu'), race_state_label('odd')]).toEqual(['На трассе', 'Вне заезда', 'Нет состояния']);
    expect(fuel_use_per_lap({ per_lap_ema_l: 2.5, per_lap_ema_pct: 5, per_lap_last_l: 3 })).toEqual({ litres: 2.5, percent: 5 });
    const base = { stale: false, is_partial: false, race_state: 'running', best_lap_time_s: 90, best_lap_delta_s: 0.5, current_lap_time_s: 40 };
    expect(expected_lap_time(base)).toBe(90.5);
    expect(expected_lap_time({ ...base, stale: true })).toBeNull();
    expect(expected_lap_time({ ...base, current_lap_time_s: 91 })).toBeNull();
  });
});

describe('pit stops', () => {
  const at = (s: number) => new Date(Date.UTC(2026, 0, 1, 12, 0, s)).toISOString();
  const raw = (status: string, over: Record<string, unknown> = {}) => ({
    count: 1,
    current: { session_id: 's1', lap_number: 5, status, entry_started_at: at(0), stopped_at: at(10), service_ended_at: at(30), entry_duration_s: 10, stationary_duration_s: 20, exit_duration_s: 8, total_duration_s: 38, fuel_added_l: 12.5, tyre_change_inferred: 1, ...over },
    last_stop: null,
  });
  const t = (s: number) => Date.UTC(2026, 0, 1, 12, 0, s);

  test('records of another session or an unknown status are dropped; tyre change only when exactly true', () => {
    expect(pit_snapshot_normalise(raw('servicing', { session_id: 's2' }), 's1')!.current).toBeNull();
    expect(pit_snapshot_normalise(raw('parked'), 's1')!.current).toBeNull();
    expect(pit_snapshot_normalise(raw('servicing'), 's1')!.current!.tyre_change_inferred).toBe(false);
    expect(pit_snapshot_normalise({ entry_candidate: { confidence: 'high', started_at: at(0) } }, 's1')!.entry_candidate).toBeNull();
  });

  test.each([
    ['servicing', 25, { phase: 'servicing', entry: 10, service: 15, exit: null, total: 25 }],
    ['exiting', 34, { phase: 'exiting', entry: 10, service: 20, exit: 4, total: 34 }],
    ['completed', 60, { phase: 'completed', entry: 10, service: 20, exit: 8, total: 38 }],
  ])('%s at t+%s s', (status, seconds, expected) => {
    const phase = pit_phase(pit_snapshot_normalise(raw(status), 's1'), t(seconds));
    expect({ phase: phase.phase, entry: phase.entry, service: phase.service, exit: phase.exit, total: phase.total }).toEqual(expected);
  });

  test('a candidate is the entering phase; no record is idle; no snapshot unavailable', () => {
    const candidate = pit_snapshot_normalise({ count: 0, entry_candidate: { confidence: 'unconfirmed', started_at: at(0), lap_number: 4 } }, 's1');
    expect(pit_phase(candidate, t(3))).toMatchObject({ phase: 'entering', active: true, entry: 3, total: null });
    expect(pit_phase(pit_snapshot_normalise({ count: 0 }, 's1'), t(0)).phase).toBe('idle');
    expect(pit_phase(null, 0).phase).toBe('unavailable');
  });

  test('the card opens during a stop, holds over the out-lap and closes after it', () => {
    const servicing = pit_snapshot_normalise(raw('servicing'), 's1');
    const completed = pit_snapshot_normalise(raw('completed'), 's1');
    let d = pit_disclosure(pitDisclosureStart, 's1', pit_phase(servicing, t(20)), pit_event_key(servicing), 5);
    expect(d.open).toBe(true);
    d = pit_disclosure(d, 's1', pit_phase(completed, t(60)), pit_event_key(completed), 6);
    expect(d.open).toBe(true);
    d = pit_disclosure(d, 's1', pit_phase(completed, t(90)), pit_event_key(completed), 6);
    expect(d.open).toBe(true);
    d = pit_disclosure(d, 's1', pit_phase(completed, t(190)), pit_event_key(completed), 7);
    expect(d.open).toBe(false);
  });
});

describe('track map and grip plot', () => {
  const circle = (n: number, lap: number, gap = 0) => Array.from({ length: n }, (_, i) => {
    const a = ((2 * Math.PI - gap) * i) / (n - 1);
    return { x: 100 * Math.cos(a), z: 100 * Math.sin(a), throttle: 0, brake: 0, speed: 100, lapNumber: lap };
  });
  test('the last full lap is the highest lap below the current one; a loop closes within 2.5 %', () => {
    const path = [...circle(20, 1), ...circle(20, 2), ...circle(5, 3)];
    expect(last_full_lap(path, 3).every((p) => p.lapNumber === 2)).toBe(true);
    expect(lap_is_loop(circle(20, 1))).toBe(true);
    expect(lap_is_loop(circle(20, 1, 0.5))).toBe(false);
    expect(lap_is_loop(circle(15, 1))).toBe(false);
  });
  test('thinning keeps at most about 400 segments and the last point', () => {
    const points = Array.from({ length: 1000 }, (_, i) => i);
    const thin = thin_path(points);
    expect(thin.length).toBeLessThanOrEqual(402);
    expect(thin[thin.length - 1]).toBe(999);
  });
  test.each([[[], 1.5], [[{ lat: 1.7, lon: 0.2 }], 2], [[{ lat: 0.1, lon: -2.1 }], 2.5]])('grip scale of %j is %s', (entries, scale) => {
    expect(grip_scale(entries)).toBe(scale);
  });
});
