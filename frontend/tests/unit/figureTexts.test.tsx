// Figures as the screens write them, where a plain reading of the value would say more than the
// service sent: a rounded zero without a sign, a line without a missing part's separator, the
// same words for one pit stop live and in the history, no top speed for a lap without speed
// readings, and the fuel card's range apart from its laps remaining.
import { act, createElement } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { dotJoined, lapTopSpeed, tyreChangeText } from '../../src/analysis/lapRules';
import { metric_text } from '../../src/analysis/TrajectoryView';
import { DashboardScreen } from '../../src/dashboard/DashboardScreen';
import { fuel_tank_range } from '../../src/dashboard/rules';
import { LiveData } from '../../src/frame/useLiveLink';
import { apply_sample, initial_collections } from '../../src/frame/live';
import { text_translate } from '../../src/i18n';
import { fixed_text, unit_format } from '../../src/prefs/units';
import { SessionPanel } from '../../src/sessions/ExternalRecording';
import { closeRoots, english, openRoot } from './rendered';

let root: Root;
let host: HTMLElement;

beforeEach(async () => {
  await english();
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  ({ host, root } = openRoot());
});

afterEach(() => closeRoots());

describe('the texts of single figures', () => {
  const t = (key: string) => text_translate(key);
  test.each<[string, () => string | number | null, string | number | null]>([
    ['a largest offset that rounds to zero has no sign', () => metric_text({ label: 'Макс. смещение ≈', unit: 'distance', a: null, b: null }, -0.04, 'metric'), '0.0'],
    ['a negative offset beyond the rounding keeps it', () => metric_text({ label: 'Макс. смещение ≈', unit: 'distance', a: null, b: null }, -0.06, 'metric'), '-0.1'],
    ['a time metric rounding to zero', () => metric_text({ label: 'Накат', unit: 's', a: null, b: null }, -0.001, 'metric'), '0.00'],
    ['a unit value rounding to zero', () => unit_format('metric', 'distance', -0.02, 1), '0.0 m'],
    ['a whole number rounding to zero', () => fixed_text(-0.4, 0), '0'],
    ['a record without a car', () => dotJoined(['BB Raceway', null]), 'BB Raceway'],
    ['a record without a car but with its category', () => dotJoined(['BB Raceway', '', 'GR3']), 'BB Raceway · GR3'],
    ['a blank author before the car', () => dotJoined(['  ', 'Test Car', undefined]), 'Test Car'],
    ['nothing to join', () => dotJoined([null, '']), ''],
    ['a stop without a tyre change', () => tyreChangeText(false, t), 'no'],
    ['a stop with an inferred tyre change', () => tyreChangeText(true, t), '≈ yes'],
    ['no stop at all', () => tyreChangeText(null, t), '--'],
    ['a lap stored without speed readings', () => lapTopSpeed({ vmax_kph: 0 }), null],
    ['a lap with a top speed', () => lapTopSpeed({ vmax_kph: 251.5 }), 251.5],
    ['a lap without the member', () => lapTopSpeed({}), null],
    ['a full tank at the use per lap', () => fuel_tank_range(100, 2.5), 40],
    ['no tank capacity', () => fuel_tank_range(null, 2.5), null],
    ['a tank of no capacity', () => fuel_tank_range(0, 2.5), null],
    ['no use per lap yet', () => fuel_tank_range(100, null), null],
  ])('%s', (_, actual, expected) => {
    expect(actual()).toBe(expected);
  });
});

describe('the same texts on the screens', () => {
  const text = (id: string) => host.querySelector(`[data-testid="${id}"]`)!.textContent;

  test('the fuel card: the range of a full tank beside its capacity, not the laps remaining again', async () => {
    const source = new LiveData();
    source.set(apply_sample(initial_collections(), {
      session_id: 's1', lap_number: 3, speed_kph: 180, rpm: 6500, throttle: 80, brake: 0, gear: 4,
      fuel: { level_l: 40, capacity_l: 100, percent: 40, per_lap_avg_l: 2.5, per_lap_avg_pct: 2.5, last_lap_valid: true },
      pit_stop: {
        count: 1, current: null, entry_candidate: null,
        last_stop: { session_id: 's1', lap_number: 2, status: 'completed', entry_started_at: null, stopped_at: '2026-03-01T10:05:00Z', service_ended_at: null,
          entry_duration_s: null, stationary_duration_s: 8, exit_duration_s: null, total_duration_s: 20, fuel_added_l: 10, tyre_change_inferred: false },
      },
    }));
    await act(async () => root.render(createElement(DashboardScreen, { live: { source, connected: true, telemetry: true, status: '' } })));
    const fuel = host.querySelector('section[aria-label="Fuel"]')!;
    const figures = Object.fromEntries([...fuel.querySelectorAll('dl > div')].map((d) => [d.querySelector('dt')!.textContent, d.querySelector('dd')!.textContent]));
    expect(figures['Laps remaining']).toBe('16.0');
    expect(text('fuel-range')).toBe('40.0 laps');

    // The pit card of the completed stop says what the pit history says of it.
    const toggle = host.querySelector<HTMLButtonElement>('.pit-toggle')!;
    if (toggle.getAttribute('aria-expanded') !== 'true') await act(async () => toggle.click());
    expect(text('pit-tyres')).toBe('no');
  });

  test('a previewed session: "--" for the top speed of a lap stored without speed readings', async () => {
    const lap = (n: number, vmax: number) => ({
      lap_number: n, session_lap_number: n, lap_time_s: 90 + n, is_partial: false, sectors: [30, 30, 30], vmax_kph: vmax,
      fuel_used_l: null, sample_count: 5400, trace_points: [],
    });
    await act(async () => root.render(createElement(SessionPanel, { run: { session_id: 'catalog-preview-x', laps: [lap(2, 0), lap(1, 248)] } })));
    const speeds = [...host.querySelectorAll('tbody tr')].map((r) => r.querySelectorAll('td')[5].textContent);
    expect(speeds).toEqual(['248 km/h', '--']);
  });
});
