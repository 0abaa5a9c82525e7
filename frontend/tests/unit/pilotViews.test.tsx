// The goal strip, the results banner and the showcase of the pilot profile, rendered.
import { act, createElement } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, expect, test } from 'vitest';
import { DashboardBanners } from '../../src/pilot/AccountButton';
import { PilotProfile } from '../../src/pilot/PilotProfile';
import { closeRoots, english, openRoot } from './rendered';

let root: Root;
afterEach(closeRoots);

async function render(element: ReturnType<typeof createElement>) {
  await english();
  const opened = openRoot();
  root = opened.root;
  await act(async () => root.render(element));
  return opened.host;
}

const profile = { level: 7, xp: 640, level_start_xp: 600, next_level_xp: 800, presentation: { title: '', frame: 'none', pinned: [] } };

test('the strip shows the level and the goal; the banner only for a finished session with a recap', async () => {
  let opened = 0;
  const view = {
    profile,
    active_goal: { kind: 'sector_gain', target: 0.2, progress: 0.0456, unit: 's', status: 'active', xp: 140 },
    latest: { session_id: 's1', track_name: 'Tsukuba Circuit', best_lap_s: 61.234, finished: true, recap: { xp: 85 } },
  };
  const host = await render(createElement(DashboardBanners, { view, onOpen: () => { opened += 1; } }));
  const strip = host.querySelector('.goal-strip')!;
  expect(strip.querySelector('.level-emblem')!.textContent).toBe('7');
  expect(strip.querySelector('.goal-strip-progress')!.textContent).toBe('0.046 s / 0.2 s');
  const banner = host.querySelector('.results-banner')!;
  expect(banner.textContent).toContain('Tsukuba Circuit');
  expect(banner.textContent).toContain('1:01.234');
  expect(banner.textContent).toContain('+85 XP');
  await act(async () => (banner as HTMLButtonElement).click());
  await act(async () => (strip as HTMLButtonElement).click());
  expect(opened).toBe(2);

  await act(async () => root.render(createElement(DashboardBanners, { view: { latest: { ...view.latest, finished: false } }, onOpen: () => undefined })));
  expect(host.querySelector('.goal-strip')).toBeNull();
  expect(host.querySelector('.results-banner')).toBeNull();
});

test('with three pinned achievements a fourth cannot be pinned, and a pinned one unpins', async () => {
  const posted: unknown[] = [];
  const ids = ['first_lap', 'ten_laps', 'twenty_five', 'five_sessions'];
  const view = {
    profile: { ...profile, presentation: { title: 'newcomer', frame: 'mint', pinned: ids.slice(0, 3) } },
    achievements: ids.map((id) => ({ id, unlocked: true, target: 1 })),
  };
  const host = await render(createElement(PilotProfile, {
    view, loading: false, syncState: 'synced', goalFailed: false, presentationFailed: false,
    onStartGoal: () => undefined, onPresentation: (p) => posted.push(p), onOpenSession: () => undefined,
  }));
  const buttons = [...host.querySelectorAll('.pilot-achievements li button')] as HTMLButtonElement[];
  expect(buttons.map((b) => [b.textContent, b.disabled])).toEqual([['Unpin', false], ['Unpin', false], ['Unpin', false], ['Pin', true]]);
  await act(async () => buttons[1].click());
  expect(posted).toEqual([{ title: 'newcomer', frame: 'mint', pinned: ['first_lap', 'twenty_five'] }]);
  expect(host.querySelector('[data-sync-state]')!.textContent).toBe('Synced');
});

test('without a view the profile says it is loading, or unavailable', async () => {
  const props = { loading: true, syncState: 'offline' as const, goalFailed: false, presentationFailed: false,
    onStartGoal: () => undefined, onPresentation: () => undefined, onOpenSession: () => undefined };
  const host = await render(createElement(PilotProfile, { ...props, view: null }));
  expect(host.textContent).toBe('Loading the progress…');
  await act(async () => root.render(createElement(PilotProfile, { ...props, loading: false, view: null })));
  expect(host.textContent).toBe('Progress is unavailable.');
});
