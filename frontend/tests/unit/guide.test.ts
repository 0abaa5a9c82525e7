// The guides' rules: the tour and section-guide contents, the spotlight geometry and the
// first-session checklist's stored progress.
import { describe, expect, test } from 'vitest';
import { section_content, tour_content } from '../../src/guide/guideContent';
import {
  dialog_top, first_session_current, first_session_done_count, first_session_initialize, first_session_observe,
  first_session_read, first_session_status, lap_is_analysable, shade_boxes, spotlight_box,
} from '../../src/guide/guideRules';

describe('tour', () => {
  test('runs connection, dashboard, profile, sessions, training, engineer', () => {
    expect(tour_content('en').steps.map((s) => s.target)).toEqual(['connection', 'dashboard', 'profile', 'sessions', 'training', 'engineer']);
  });
  test('the engineer step carries the quick-switch hint; languages without a table fall back to English', () => {
    const de = tour_content('xx');
    expect(de.welcomeTitle).toBe(tour_content('en').welcomeTitle);
    expect(de.steps.at(-1)!.body).toMatch(/switch beside the button/);
    expect(tour_content('ru').labels.next).toBe('Далее');
  });
});

describe('section guides', () => {
  const context = { goalShown: false, recapShown: false, desktop: false };
  test('Russian for Russian, English for every other language', () => {
    expect(section_content('sessions', 'ru', context).welcomeTitle).toBe('Сессии');
    expect(section_content('sessions', 'ja', context).welcomeTitle).toBe('Sessions');
    expect(section_content('sessions', 'ja', context).labels.next).toBe('Next');
  });
  test('the dashboard points to the profile until the goal strip and the results banner are shown', () => {
    expect(section_content('dashboard', 'en', context).steps.map((s) => s.target)).toEqual(['dashboard', 'profile', 'profile']);
    expect(section_content('dashboard', 'en', { ...context, goalShown: true, recapShown: true }).steps.map((s) => s.target))
      .toEqual(['dashboard', 'goal-strip', 'results-banner']);
  });
  test('the analysis pages get playback and both comparison modes', () => {
    expect(section_content('telemetry', 'en', context).steps).toHaveLength(5);
  });
  test('the settings guide has an OBS step and the longer support text in the desktop build', () => {
    const web = section_content('settings', 'en', context);
    const desktop = section_content('settings', 'en', { ...context, desktop: true });
    expect(web.steps.map((s) => s.target)).toEqual(['settings-general', 'settings-engineer', 'settings-support']);
    expect(desktop.steps.map((s) => s.target)).toEqual(['settings-general', 'settings-engineer', 'settings-obs', 'settings-support']);
    expect(desktop.steps.at(-1)!.body).not.toBe(web.steps.at(-1)!.body);
  });
  test('every step falls back to its screen', () => {
    expect(section_content('catalog', 'en', context).steps.every((s) => s.fallbackTarget === 'catalog')).toBe(true);
  });
});

describe('spotlight', () => {
  const view = { width: 1000, height: 800 };
  test.each([
    ['grown by 8 px', { left: 100, top: 100, width: 50, height: 20 }, { left: 92, top: 92, width: 66, height: 36 }],
    ['clipped at the corner', { left: 2, top: 780, width: 50, height: 40 }, { left: 0, top: 772, width: 60, height: 28 }],
    ['without size', { left: 10, top: 10, width: 0, height: 20 }, null],
    ['outside the window', { left: 1200, top: 10, width: 40, height: 20 }, null],
  ])('%s', (_name, target, spot) => {
    expect(spotlight_box(target, view)).toEqual(spot);
  });
  test('four shades cover the window around the spot, one without a spot', () => {
    const spot = { left: 92, top: 92, width: 66, height: 36 };
    const shades = shade_boxes(spot, view);
    expect(shades.reduce((sum, b) => sum + b.width * b.height, 0) + spot.width * spot.height).toBe(view.width * view.height);
    expect(shade_boxes(null, view)).toEqual([{ left: 0, top: 0, ...view }]);
  });
  test.each([
    ['profile below', 'profile-level', { left: 0, top: 40, width: 100, height: 40 }, 96],
    ['themes above when below does not fit', 'settings-themes', { left: 0, top: 600, width: 100, height: 100 }, 384],
    ['other targets keep their place', 'sessions', { left: 0, top: 40, width: 100, height: 40 }, null],
  ])('%s', (_name, target, spot, top) => {
    expect(dialog_top(target, spot, 200, 800)).toBe(top);
  });
});

describe('first-session progress', () => {
  test.each([
    ['nothing stored, tour not done', null, false, { hidden: false, done: {} }],
    ['nothing stored, tour done', null, true, { hidden: true, done: {} }],
    ['not JSON', '{oops', false, { hidden: false, done: {} }],
    ['hidden not a bool', '{"hidden":"no","done":{}}', true, { hidden: true, done: {} }],
    ['done an array', '{"hidden":false,"done":[]}', false, { hidden: false, done: {} }],
    ['keeps only true steps it knows', '{"hidden":false,"done":{"connected":true,"saved":1,"other":true}}', false, { hidden: false, done: { connected: true } }],
    ['experienced stays hidden with steps undone', '{"hidden":false,"done":{},"audience":"experienced"}', false, { hidden: true, done: {}, audience: 'experienced' }],
    ['new audience shown', '{"hidden":false,"done":{"connected":true},"audience":"new"}', false, { hidden: false, done: { connected: true }, audience: 'new' }],
    ['unknown audience dropped', '{"hidden":false,"done":{},"audience":"pro"}', false, { hidden: false, done: {} }],
    ['all five done hides', '{"hidden":false,"done":{"connected":true,"saved":true,"analyzed":true,"compared":true,"task":true}}', false,
      { hidden: true, done: { connected: true, saved: true, analyzed: true, compared: true, task: true } }],
  ])('%s', (_name, text, tour, progress) => {
    expect(first_session_read(text, tour)).toEqual(progress);
  });

  test.each([
    ['an own live session with laps makes an experienced driver', [{ session_id: 'run-1', laps_completed: 3 }], 'experienced', true],
    ['laps_count counts when laps_completed is missing', [{ session_id: 'run-1', laps_count: 1 }], 'experienced', true],
    ['the demo does not count', [{ session_id: 'demo:first-session', laps_completed: 2 }], 'new', false],
    ['an import does not count', [{ session_id: 'import-1', laps_completed: 2 }], 'new', false],
    ['a session without laps does not count', [{ session_id: 'run-1', laps_completed: 0 }], 'new', false],
  ])('%s', (_name, sessions, audience, hidden) => {
    const next = first_session_initialize({ hidden: false, done: {} }, sessions);
    expect(next.audience).toBe(audience);
    expect(next.hidden).toBe(hidden);
  });

  test('an audience once set is kept', () => {
    const progress = { hidden: false, done: {}, audience: 'new' as const };
    expect(first_session_initialize(progress, [{ session_id: 'run-1', laps_completed: 3 }])).toBe(progress);
  });

  test('steps are marked, never undone, and the current step follows', () => {
    let p = first_session_observe({ hidden: false, done: {}, audience: 'new' }, ['connected']);
    expect(first_session_done_count(p)).toBe(1);
    expect(first_session_current(p, null)).toBe('saved');
    expect(first_session_observe(p, ['connected'])).toBe(p);
    p = first_session_observe(p, ['saved', 'analyzed', 'compared', 'task']);
    expect(first_session_current(p, null)).toBe('task');
    expect(first_session_current(p, 'saved')).toBe('saved');
  });

  test.each([
    [false, false, null, false, 'service'],
    [true, false, null, false, 'waiting'],
    [true, true, 'running', true, 'replay'],
    [true, true, 'running', false, 'driving'],
    [true, true, 'menu', false, 'receiving'],
  ])('status with service %s, telemetry %s, race %s, replay %s: %s', (service, connected, race, replay, status) => {
    expect(first_session_status(service, connected, race, replay)).toBe(status);
  });
});

describe('analysable laps', () => {
  const points = Array.from({ length: 40 }, (_, k) => ({
    x: Math.cos((k / 39) * 2 * Math.PI) * 100, z: Math.sin((k / 39) * 2 * Math.PI) * 100, speed: 120, throttle: 80, brake: 0, time_s: k * 2,
  }));
  const lap = (extra: Record<string, unknown> = {}) => ({ lap_time_s: 80, is_partial: false, trace_points: points, ...extra });
  test.each([
    ['a full lap with its trace', lap(), true],
    ['partial lap', lap({ is_partial: true }), false],
    ['telemetry marked incomplete', lap({ telemetry_complete: false }), false],
    ['broken trajectory', lap({ trajectory_continuous: false }), false],
    ['no trace', lap({ trace_points: [] }), false],
    ['times estimated from speed', lap({ trace_points: points.map(({ time_s: _t, ...p }) => p) }), false],
  ])('%s', (_name, l, ok) => {
    expect(lap_is_analysable(l)).toBe(ok);
  });
});
