// The dashboard's cards rendered from the frame's live state: the waiting form before data and
// after the stream stops, the units of every figure in the metric and US systems, the lap-time
// format on every card, and the engineer's part of the radio card.
import { act, createElement } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { DashboardScreen } from '../../src/dashboard/DashboardScreen';
import { MotionFeed } from '../../src/dashboard/motionFeed';
import { LiveData, type LiveLink } from '../../src/frame/useLiveLink';
import { apply_lap, apply_sample, initial_collections } from '../../src/frame/live';
import { UnitSystem } from '../../src/prefs/units';
import { VoiceEngineerStore, settingsStorageKey, type AudioOut } from '../../src/voice/store';
import { closeRoots, english, openRoot } from './rendered';

let root: Root;
let host: HTMLElement;

beforeEach(async () => {
  await english();
  // jsdom draws no canvas; the plots are drawn in the browser tests.
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  ({ host, root } = openRoot());
});

afterEach(() => {
  closeRoots();
  UnitSystem.set('metric');
});

// A sample and a lap event as the service sends them in the middle of lap 3.
const sample = {
  session_id: 's1', lap_number: 3, speed_kph: 180, rpm: 6500, throttle: 80, brake: 0, gear: 4,
  race: { state: 'running', total_laps: 10, grid_position: 2, grid_size: 12, time_of_day_s: 50400, theoretical_vmax_kph: 250 },
  fuel: { level_l: 40, capacity_l: 100, percent: 40, per_lap_avg_l: 2.5, per_lap_avg_pct: 2.5, last_lap_valid: true },
  engine_aux: { turbo_bar: 0.5, oil_pressure_bar: 4.5 },
  tyres: { loads: [0, 0, 0, 0], temps: [80, 90, 70, 75], suspension_mm: [10, 12, 14, 16], ride_height_mm: 80, balance: 0 },
  gforce: { lat: 0.4, lon: -0.2, available: true },
};
const lapEvent = {
  race_state: 'running', is_partial: false, last_lap_time_s: 32.809, best_lap_time_s: 31.5, theoretical_best_lap_s: 31.2,
  current_lap_sector_times: [10.1, 11.2, null], current_sector_delta_to_best: [-0.2, 0.3, null], best_sector_times: [10.3, 10.9, 10.0],
};

function link(source: LiveData, telemetry: boolean): LiveLink {
  return { source, connected: true, telemetry, status: '' };
}

const text = (id: string) => host.querySelector(`[data-testid="${id}"]`)!.textContent;
const card = (title: string) => host.querySelector(`section[aria-label="${title}"]`)!.textContent!;

async function show(source: LiveData, telemetry: boolean, engineer?: VoiceEngineerStore, feed?: MotionFeed) {
  await act(async () => root.render(createElement(DashboardScreen, { live: link(source, telemetry), engineer, feed })));
}

function driving(): LiveData {
  const source = new LiveData();
  source.set(apply_lap(apply_sample(initial_collections(), sample), lapEvent));
  return source;
}

describe('the stalled form', () => {
  test('before any data every live figure and the session highs read "--"', async () => {
    await show(new LiveData(), false);
    expect(text('top-speed')).toBe('--');
    expect(text('top-rpm')).toBe('--');
    expect(text('fuel-level')).toBe('--L --');
    expect(text('lap-line')).toBe('Lap --');
  });

  test('once the stream stops the live figures go to "--" and the complete laps\' times stay', async () => {
    const source = driving();
    await show(source, true);
    expect(text('lap-line')).toBe('Lap 3 / 10');
    expect(text('sector-1')).toBe('S100:10.100-00:00.20000:10.300');
    expect(text('fuel-level')).toBe('40.0L 40%');
    await show(source, false);
    expect(text('lap-line')).toBe('Lap --');
    expect([1, 2, 3].map((i) => text('sector-' + i))).toEqual(['S1--:--.-----00:10.300', 'S2--:--.-----00:10.900', 'S3--:--.-----00:10.000']);
    expect(text('fuel-level')).toBe('--L --');
    expect(text('theoretical-vmax')).toBe('--');
    expect(text('oil-pressure')).toBe('--');
    expect(text('tyre-spread')).toBe('--');
    // Kept: the complete laps, the use per lap, the tank and the session's highs.
    expect(text('last-lap')).toBe('00:32.809');
    expect(text('best-lap')).toBe('00:31.500');
    expect(text('theoretical-best')).toBe('≈ 00:31.200');
    expect(text('fuel-use')).toBe('2.50 L · 2.50 %/lap');
    expect(text('fuel-capacity')).toBe('100.0 L');
    expect(text('top-speed')).toBe('180 km/h');
    expect(text('top-rpm')).toBe('6500 rpm');
  });
});

test.each([
  ['metric', { 'fuel-capacity': '100.0 L', 'top-speed': '180 km/h', 'theoretical-vmax': '250 km/h', 'oil-pressure': '4.50 bar', 'tyre-spread': '20 °C', 'ride-height': '80 mm', turbo: '+0.50 bar' }],
  ['us', { 'fuel-capacity': '26.4 gal (US)', 'top-speed': '112 mph', 'theoretical-vmax': '155 mph', 'oil-pressure': '65.27 psi', 'tyre-spread': '36 °F', 'ride-height': '3.15 in', turbo: '+7.25 psi' }],
] as const)('every figure carries its unit in the %s system', async (system, figures) => {
  UnitSystem.set(system);
  await show(driving(), true);
  for (const [id, value] of Object.entries(figures)) expect(text(id), id).toBe(value);
  expect(card('Tyres and chassis')).toContain(system === 'us' ? '/ 0.63 in' : '10 / 12 mm');
});

test('the live delta names the reference lap the motion stream sends, until the stream stops', async () => {
  const frames: (() => void)[] = [];
  const feed = new MotionFeed({ now: () => 0, frame: (cb) => frames.push(cb), cancel: () => {} });
  const source = driving();
  await show(source, true, undefined, feed);
  const delta = () => host.querySelector('[data-testid="live-delta"]')!.getAttribute('title');
  expect(delta()).toBeNull();
  feed.push({ session_id: 's1', lap_number: 3, current_lap_time_s: 12, is_partial: false, race_state: 'running', throttle: 80, brake: 0,
    reference_id: 'r', reference_lap_number: 2, live_delta_s: -0.1, reference_progress_ratio: 0.3 });
  await act(async () => frames.splice(0).forEach((cb) => cb()));
  expect(delta()).toBe('Reference: lap 2');
  await show(source, false, undefined, feed);
  expect(delta()).toBeNull();
});

describe('the engineer radio', () => {
  function engineer() {
    const audio: AudioOut = {
      state: 'suspended',
      resume: async () => { audio.state = 'running'; },
      decodeAudioData: async () => ({}) as AudioBuffer,
      createBufferSource: () => ({ connect() {}, onended: null, start() {}, stop() {} }) as unknown as AudioBufferSourceNode,
      destination: {} as AudioNode,
    };
    const stored = new Map([[settingsStorageKey, JSON.stringify({ auto_start: true, language: 'en' })]]);
    const store = new VoiceEngineerStore({
      fetch: async () => new Response(new Uint8Array([82, 73, 70, 70]), { headers: { 'X-Engineer-Text': encodeURIComponent('Lap three, thirty-two eight') } }),
      createAudio: () => audio,
      storage: { get: (k) => stored.get(k) ?? null, set: () => true },
      language: () => 'en',
    });
    store.setPackageStatuses({ en: 'ready' });
    return store;
  }
  const unlock = () => [...host.querySelectorAll('button')].find((b) => b.textContent === 'Enable sound');

  test('without the engineer the card reads the last and best laps as MM:SS.mmm', async () => {
    await show(driving(), true);
    expect(text('radio-line')).toBe('Last lap: 00:32.809. Best: 00:31.500.');
    expect(unlock()).toBeUndefined();
  });

  test('with the engineer on: the unlock button while audio is locked, then the last caption', async () => {
    const store = engineer();
    await show(driving(), true, store);
    expect(text('radio-line')).toBe('Last lap: 00:32.809. Best: 00:31.500.');
    await act(async () => unlock()!.click());
    expect(unlock()).toBeUndefined();
    await act(async () => store.testVoice());
    await act(async () => new Promise((ok) => setTimeout(ok, 0)));
    expect(text('radio-line')).toBe('Lap three, thirty-two eight');
    // Switched off, the card reads the laps again.
    await act(async () => store.updateSettings({ enabled: false }));
    expect(text('radio-line')).toBe('Last lap: 00:32.809. Best: 00:31.500.');
  });
});
