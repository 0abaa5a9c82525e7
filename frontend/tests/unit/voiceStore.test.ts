// The engineer store: settings reading, the filter and queue, playback through a stand-in audio
// output and service, the busy re-queue, failures, and stopping mid-sentence.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { DriverNameRotation, VoiceEngineerStore, captionText, settingsStorageKey, type AudioOut, type VoiceDeps } from '../../src/voice/store';
import { packageSizeText, readSettings, voiceLists } from '../../src/voice/settings';

describe('reading stored settings', () => {
  test('unreadable text gives the defaults of the interface language', () => {
    for (const text of [null, '{bad', '[1]', '"x"']) {
      const s = readSettings(text, 'ru');
      expect(s.language).toBe('ru');
      expect(s.voice).toBe(voiceLists.ru[0]);
      expect(s.enabled).toBe(false);
      expect(s.lap).toBe(true);
      expect(s.lap_diff).toBe(false);
    }
    expect(readSettings(null, 'ja').language).toBe('en');
  });
  test.each([
    [{ enabled: true }, { enabled: true, auto_start: true }],
    [{ enabled: true, auto_start: false }, { enabled: false, auto_start: false }],
    [{ enabled: false, auto_start: true }, { enabled: true, auto_start: true }],
    [{ pit_stop: false }, { encourage_pit: false }],
    [{ pit_stop: false, encourage_pit: true }, { encourage_pit: true }],
    [{ speech_gain: 3, beep_gain: -1 }, { speech_gain: 1, beep_gain: 0 }],
    [{ speech_gain: 'loud' }, { speech_gain: 0.8 }],
    [{ driver_name: 'x'.repeat(30) }, { driver_name: 'x'.repeat(24) }],
    [{ language: 'de' }, { follow_app_language: false, language: 'de', voice: 'de' }],
    [{ language: 'de', follow_app_language: true }, { follow_app_language: true, language: 'en' }],
    [{ language: 'it', voice: 'it+f3' }, { language: 'it', voice: 'it+f3' }],
    [{ language: 'it', voice: 'ru' }, { language: 'it', voice: 'it' }],
    [{ language: 'xx' }, { follow_app_language: false, language: 'en' }],
  ])('%j', (stored, expected) => {
    expect(readSettings(JSON.stringify(stored), 'en')).toMatchObject(expected);
  });
});

test.each([
  [312_400_000, '313 MB'],
  [1_000_000, '1 MB'],
  [0, null],
])('package size %d bytes → %s', (bytes, text) => {
  expect(packageSizeText(bytes)).toBe(text);
});

test('a malformed caption header gives an empty caption', () => {
  expect(captionText('%D0%9A%D1%80%D1%83%D0%B3')).toBe('Круг');
  expect(captionText('%E0%A4%A')).toBe('');
  expect(captionText(null)).toBe('');
});

test('the driver-name rotation skips two rotating call-outs after a use', () => {
  const r = new DriverNameRotation();
  const lap = { kind: 'lap' };
  const seq: (string | null)[] = [];
  for (let i = 0; i < 5; i++) {
    const name = r.choose(lap, true, ' Alex ');
    seq.push(name);
    r.played(lap, name);
  }
  expect(seq).toEqual(['Alex', null, null, 'Alex', null]);
  expect(r.choose({ kind: 'crash' }, true, 'Alex')).toBe('Alex');
  expect(r.choose({ kind: 'fuel' }, true, 'Alex')).toBeNull();
  expect(r.choose({ kind: 'test' }, false, 'Alex')).toBeNull();
});

// A stand-in service and audio output.
interface Call { body: Record<string, any>; resolve(r: Response): void; reject(e: unknown): void; signal?: AbortSignal }

function harness(stored: Record<string, unknown> = {}) {
  let now = 1_000_000;
  const calls: Call[] = [];
  const started: { stop: ReturnType<typeof vi.fn>; end(): void }[] = [];
  const audio: AudioOut = {
    state: 'suspended',
    resume: async () => { audio.state = 'running'; },
    decodeAudioData: async (data: ArrayBuffer) => {
      const bytes = new Uint8Array(data);
      if (String.fromCharCode(...bytes.slice(0, 4)) !== 'RIFF') throw new Error('not audio');
      return {} as AudioBuffer;
    },
    createBufferSource: () => {
      const node: any = { connect() {}, onended: null, start() {}, stop: vi.fn() };
      started.push({ stop: node.stop, end: () => node.onended?.() });
      return node;
    },
    destination: {} as AudioNode,
  };
  const storage = new Map<string, string>([[settingsStorageKey, JSON.stringify({ auto_start: true, language: 'en', ...stored })]]);
  const deps: Partial<VoiceDeps> = {
    fetch: (_path, init) => new Promise<Response>((resolve, reject) => {
      calls.push({ body: init.body ? JSON.parse(init.body) : {}, resolve, reject, signal: init.signal });
      init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    }),
    createAudio: () => audio,
    now: () => now,
    monotonic: () => now,
    storage: { get: (k) => storage.get(k) ?? null, set: (k, v) => { storage.set(k, v); return true; } },
    language: () => 'en',
  };
  const store = new VoiceEngineerStore(deps);
  store.setPackageStatuses({ en: 'ready' });
  const wav = (text = 'Lap') => new Response(new Uint8Array([82, 73, 70, 70, 0]), { headers: { 'X-Engineer-Text': encodeURIComponent(text) } });
  return { store, calls, started, storage, wav, advance: (ms: number) => { now += ms; } };
}


describe('queue and playback', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] }));
  afterEach(() => vi.useRealTimers());

  test('eight entries wait; a ninth ordinary call-out is dropped, a fuel warning goes first and drops the last', async () => {
    const h = harness({ sector_delta: true, fast_lap: true });
    await h.store.unlockAudio();
    h.store.announce({ kind: 'paused' }); // in flight
    for (let i = 0; i < 6; i++) h.store.announce({ kind: 'sector_delta', sector: (i % 3) + 1, delta: i });
    const kinds = () => h.store.queued().map((e) => e.callout.kind + (e.callout.sector ?? ''));
    // Entries of the same sector replace each other.
    expect(kinds()).toEqual(['sector_delta1', 'sector_delta2', 'sector_delta3']);
    for (const kind of ['race_start', 'cold_tires', 'warm_tires', 'hot_tires', 'fast_lap']) h.store.announce({ kind });
    expect(h.store.queued()).toHaveLength(8);
    h.store.announce({ kind: 'goal_completed' });
    expect(kinds()).toHaveLength(8);
    expect(kinds()).not.toContain('goal_completed');
    h.store.announce({ kind: 'fuel', laps: 2 });
    expect(kinds()).toEqual(['fuel', 'sector_delta1', 'sector_delta2', 'sector_delta3', 'race_start', 'cold_tires', 'warm_tires', 'hot_tires']);
    const expiry = h.store.queued().map((e) => e.expires - 1_000_000);
    expect(expiry).toEqual([120_000, 15_000, 15_000, 15_000, 120_000, 120_000, 120_000, 120_000]);
  });

  test.each([
    ['lap, best, lap number and delta off', { lap: false, best: false, lap_number: false, lap_diff: false }, null],
    ['only the lap number', { lap: false, best: false, lap_number: true }, { include_time: false, include_lap_number: true, best: false }],
    ['best off keeps the time', { best: false }, { include_time: true, best: false }],
    ['delta on', { lap_diff: true }, { lap_delta: -0.4 }],
  ])('lap filter: %s', async (_, stored, expected) => {
    const h = harness(stored);
    await h.store.unlockAudio();
    h.store.announce({ kind: 'lap', seconds: 90, include_time: true, include_lap_number: true, best: true, lap_number: 3, lap_delta: -0.4 });
    if (expected === null) expect(h.calls).toHaveLength(0);
    else expect(h.calls[0].body).toMatchObject({ kind: 'lap', ...expected });
    if (expected && !('lap_delta' in expected)) expect(h.calls[0].body).not.toHaveProperty('lap_delta');
  });

  test('switched-off call-outs and positions by context are filtered', async () => {
    const h = harness({ position_on_lap: false, crash: false });
    await h.store.unlockAudio();
    h.store.announce({ kind: 'crash' });
    h.store.announce({ kind: 'position', context: 'lap', position: 2 });
    expect(h.calls).toHaveLength(0);
    h.store.announce({ kind: 'position', context: 'change', position: 2, previous_position: 3 });
    expect(h.calls[0].body).toMatchObject({ kind: 'position', context: 'change', voice: 'en-gb', radio: true, variant: 0 });
  });

  test('a position change not spoken within 15 s is dropped when its turn comes', async () => {
    const h = harness();
    await h.store.unlockAudio();
    h.store.announce({ kind: 'paused' });
    h.store.announce({ kind: 'position', context: 'change', position: 2, previous_position: 3 });
    h.store.announce({ kind: 'race_start' });
    h.advance(15_001);
    h.calls[0].resolve(h.wav());
    await vi.advanceTimersByTimeAsync(0);
    h.started[0].end();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.calls.map((c) => c.body.kind)).toEqual(['paused', 'race_start']);
  });

  test('a spoken call-out shows its caption, and variants rotate per kind', async () => {
    const h = harness();
    await h.store.unlockAudio();
    for (let i = 0; i < 4; i++) {
      h.store.announce({ kind: 'paused' });
      h.calls[i].resolve(h.wav('Pause ' + i));
      await vi.advanceTimersByTimeAsync(0);
      expect(h.store.getState()).toMatchObject({ caption: 'Pause ' + i, speaking: true, preparing: false });
      h.started[i].end();
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(h.calls.map((c) => c.body.variant)).toEqual([0, 1, 2, 0]);
    expect(h.store.getState().speaking).toBe(false);
  });

  test('a malformed caption header still plays the sound', async () => {
    const h = harness();
    await h.store.unlockAudio();
    h.store.announce({ kind: 'paused' });
    h.calls[0].resolve(new Response(new Uint8Array([82, 73, 70, 70]), { headers: { 'X-Engineer-Text': '%E0%A4%A' } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(h.started).toHaveLength(1);
    expect(h.store.getState()).toMatchObject({ caption: '', speaking: true, error: false });
  });

  test('409 "Voice engine busy" re-queues once after 300 ms; a second 409 counts as failed', async () => {
    const h = harness();
    await h.store.unlockAudio();
    h.store.announce({ kind: 'paused' });
    h.calls[0].resolve(new Response('{"detail":"Voice engine busy"}', { status: 409 }));
    await vi.advanceTimersByTimeAsync(299);
    expect(h.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.calls).toHaveLength(2);
    expect(h.calls[1].body).toMatchObject({ kind: 'paused', variant: 0 });
    expect(h.store.getState().error).toBe(false);
    // The second busy answer is a failure like any refused request: no further retry.
    h.calls[1].resolve(new Response('{"detail":"Voice engine busy"}', { status: 409 }));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.calls).toHaveLength(2);
    expect(h.store.queued()).toHaveLength(0);
    expect(h.store.getState()).toMatchObject({ error: true, preparing: false });
  });

  test('a busy answer is not re-queued when a newer call-out of the kind waits', async () => {
    const h = harness();
    await h.store.unlockAudio();
    h.store.announce({ kind: 'position', context: 'change', position: 2, previous_position: 3 });
    h.calls[0].resolve(new Response('Voice engine busy', { status: 409 }));
    await vi.advanceTimersByTimeAsync(0);
    h.store.announce({ kind: 'position', context: 'change', position: 1, previous_position: 2 });
    await vi.advanceTimersByTimeAsync(300);
    expect(h.calls.map((c) => c.body.position)).toEqual([2, 1]);
  });

  test.each([
    ['a refused request (lap number above 999)', () => new Response('{"detail":"invalid"}', { status: 422 })],
    ['a body that is not WAV audio', () => new Response('<html>', { status: 200 })],
  ])('%s sets the error and the queue goes on', async (_, answer) => {
    const h = harness();
    await h.store.unlockAudio();
    h.store.announce({ kind: 'lap', seconds: 90, lap_number: 1000 });
    h.store.announce({ kind: 'paused' });
    h.calls[0].resolve(answer());
    await vi.advanceTimersByTimeAsync(0);
    expect(h.store.getState().error).toBe(true);
    expect(h.calls.map((c) => c.body.kind)).toEqual(['lap', 'paused']);
  });

  test('switching off mid-sentence stops the sound, empties the queue and drops the answer in flight', async () => {
    const h = harness();
    await h.store.unlockAudio();
    h.store.announce({ kind: 'paused' });
    h.calls[0].resolve(h.wav());
    await vi.advanceTimersByTimeAsync(0);
    h.store.announce({ kind: 'race_start' }); // waits for the sound to end
    expect(h.store.queued()).toHaveLength(1);
    h.store.updateSettings({ enabled: false });
    expect(h.started[0].stop).toHaveBeenCalled();
    expect(h.store.queued()).toHaveLength(0);
    expect(h.store.getState()).toMatchObject({ speaking: false, preparing: false, caption: '' });
    expect(JSON.parse(h.storage.get(settingsStorageKey)!).enabled).toBe(false);
  });

  test('an answer arriving after a stop is dropped', async () => {
    const h = harness();
    await h.store.unlockAudio();
    h.store.announce({ kind: 'paused' });
    h.store.stopSpeech();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.calls[0].signal?.aborted).toBe(true);
    expect(h.started).toHaveLength(0);
    expect(h.store.getState().error).toBe(false);
  });

  test('nothing is announced until the package is ready and the audio runs', async () => {
    const h = harness();
    h.store.announce({ kind: 'paused' });
    await h.store.unlockAudio();
    h.store.setPackageStatuses(null);
    h.store.announce({ kind: 'paused' });
    expect(h.calls).toHaveLength(0);
    h.store.setPackageStatuses({ en: 'ready' });
    h.store.announce({ kind: 'paused' });
    expect(h.calls).toHaveLength(1);
  });

  test('the test voice skips the filter and names the driver', async () => {
    const h = harness({ driver_name_enabled: true, driver_name: ' Alex ' });
    await h.store.testVoice();
    expect(h.calls[0].body).toMatchObject({ kind: 'test', driver_name: 'Alex' });
    expect(h.store.getState().preparing).toBe(true);
  });

  test('a race start from the live events empties the queue before its call-out', async () => {
    const h = harness();
    await h.store.unlockAudio();
    h.store.ingest({ type: 'telemetry.sample', payload: { session_id: 's', race: { state: 'grid' } } });
    h.store.ingest({ type: 'telemetry.sample', payload: { session_id: 's', race: { state: 'running' } } });
    expect(h.calls.map((c) => c.body.kind)).toEqual(['race_start']);
    h.store.ingest({ type: 'engineer.lap', payload: { lap_number: 1, seconds: 88.2 } });
    expect(h.store.queued().map((e) => e.callout.kind)).toEqual(['lap']);
  });

  test('following the interface language picks its first voice; a stored choice is kept otherwise', () => {
    const h = harness({ follow_app_language: true });
    h.store.followAppLanguage('uk');
    expect(h.store.getState().settings).toMatchObject({ language: 'uk', voice: voiceLists.uk[0] });
    h.store.followAppLanguage('ja');
    expect(h.store.getState().settings.language).toBe('en');
    h.store.updateSettings({ follow_app_language: false, language: 'de', voice: 'de' });
    h.store.followAppLanguage('ru');
    expect(h.store.getState().settings.language).toBe('de');
  });
});
