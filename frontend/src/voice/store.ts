// The voice engineer of the window: its settings (kept per profile), the call-out filter and
// queue, the speech requests to the service and the playback of the returned audio, one
// call-out at a time, and the package watch while the engineer is on.
import { diagnostics_report } from '../diagnostics/recorder';
import { profile_storage } from '../prefs/storage';
import { answer_read, api_path, service_fetch } from '../shell/connection';
import { answers } from '../shell/shapes';
import {
  engineerLanguageFor, firstVoice, readSettings, settingsRecord, type CalloutSwitch, type EngineerLanguage, type EngineerSettings,
} from './settings';
import { CalloutTriggers, type Callout } from './triggers';

export const settingsStorageKey = 'quillstep.voice-engineer.v1';
export const queueLimit = 8;

export interface VoiceState {
  settings: EngineerSettings;
  caption: string;
  error: boolean;
  unlocked: boolean;
  speaking: boolean;
  preparing: boolean;
  saveFailed: boolean;
  catalogError: boolean;
  packageStatuses: Record<string, string>;
}

interface Entry {
  callout: Callout;
  expires: number;
  driverName?: string | null;
  variant?: number;
  // An entry gets one retry when the engine is busy; a second busy answer counts as a failure,
  // so a long synthesis is not asked again every 300 ms until the entry expires.
  retried?: boolean;
}

// The parts of the web view's audio output the store uses.
export interface AudioOut {
  state: string;
  resume(): Promise<void>;
  decodeAudioData(data: ArrayBuffer): Promise<AudioBuffer>;
  createBufferSource(): AudioBufferSourceNode;
  destination: AudioNode;
}

export interface VoiceDeps {
  fetch(path: string, init: { method?: string; headers?: Record<string, string>; body?: string; signal?: AbortSignal }): Promise<Response>;
  createAudio(): AudioOut;
  now(): number;
  monotonic(): number;
  storage: { get(key: string): string | null; set(key: string, value: string): boolean };
  language(): string;
}

const frontKinds = new Set(['fuel', 'connection', 'crash', 'race_finish', 'refueled']);
const namedAlways = new Set(['test', 'race_start', 'race_finish', 'crash']);
const namedSometimes = new Set(['lap', 'fast_lap', 'encourage_pit', 'goal_completed']);

// Addresses the driver by name on some call-outs, never on two in a row of the rotating kinds.
export class DriverNameRotation {
  private used = false;
  private since = 0;

  private rotating(c: Callout) {
    return namedSometimes.has(c.kind) || (c.kind === 'position' && c.context === 'change');
  }

  choose(c: Callout, enabled: boolean, name: string): string | null {
    const trimmed = name.trim();
    if (!enabled || !trimmed) return null;
    if (namedAlways.has(c.kind)) return trimmed;
    if (this.rotating(c)) return !this.used || this.since >= 2 ? trimmed : null;
    return null;
  }

  played(c: Callout, name: string | null): void {
    if (c.kind === 'test') return;
    if (name) {
      this.used = true;
      this.since = 0;
    } else if (this.rotating(c)) {
      this.since += 1;
    }
  }

  reset(): void {
    this.used = false;
    this.since = 0;
  }
}

// The percent-decoded spoken text; a malformed header gives an empty caption, never a lost sound.
export function captionText(header: string | null): string {
  if (!header) return '';
  try {
    return decodeURIComponent(header);
  } catch {
    return '';
  }
}

function defaultDeps(): VoiceDeps {
  let context: AudioContext | null = null;
  return {
    fetch: (path, init) => service_fetch(path, init),
    createAudio: () => {
      if (!context) context = new AudioContext();
      return context as unknown as AudioOut;
    },
    now: () => Date.now(),
    monotonic: () => performance.now(),
    storage: { get: profile_storage.get, set: profile_storage.set },
    language: () => document.documentElement.lang || 'en',
  };
}

type Listener = (state: VoiceState) => void;

export class VoiceEngineerStore {
  private state: VoiceState;
  private listeners = new Set<Listener>();
  private queue: Entry[] = [];
  private generation = 0;
  private inFlight = false;
  private controller: AbortController | null = null;
  private source: AudioBufferSourceNode | null = null;
  private audio: AudioOut | null = null;
  private variants = new Map<string, number>();
  readonly rotation = new DriverNameRotation();
  private triggers: CalloutTriggers | null = null;
  private lastSession: string | null = null;
  private readonly deps: VoiceDeps;

  constructor(deps: Partial<VoiceDeps> = {}) {
    this.deps = { ...defaultDeps(), ...deps };
    this.state = {
      settings: readSettings(this.deps.storage.get(settingsStorageKey), this.deps.language()),
      caption: '', error: false, unlocked: false, speaking: false, preparing: false, saveFailed: false, catalogError: false,
      packageStatuses: {},
    };
  }

  getState(): VoiceState {
    return this.state;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(changes: Partial<VoiceState>) {
    this.state = { ...this.state, ...changes };
    for (const l of [...this.listeners]) l(this.state);
  }

  // Enabled, audio running and the language's package ready.
  ready(): boolean {
    const s = this.state;
    return s.settings.enabled && s.unlocked && !s.catalogError && s.packageStatuses[s.settings.language] === 'ready';
  }

  // The first pointer or key press of the window unlocks the audio while the engineer is on.
  installGestureUnlock(target: Window = window): () => void {
    const handler = () => {
      if (this.state.settings.enabled && !this.state.unlocked) void this.unlockAudio();
    };
    target.addEventListener('pointerdown', handler, true);
    target.addEventListener('keydown', handler, true);
    return () => {
      target.removeEventListener('pointerdown', handler, true);
      target.removeEventListener('keydown', handler, true);
    };
  }

  updateSettings(changes: Partial<EngineerSettings>): void {
    this.stopSpeech();
    if ('driver_name' in changes || 'driver_name_enabled' in changes) this.rotation.reset();
    const settings = { ...this.state.settings, ...changes };
    if (typeof settings.driver_name === 'string') settings.driver_name = [...settings.driver_name].slice(0, 24).join('');
    let saved = false;
    try {
      saved = this.deps.storage.set(settingsStorageKey, JSON.stringify(settingsRecord(settings)));
    } catch {
      saved = false;
    }
    this.set({ settings, saveFailed: !saved });
  }

  followAppLanguage(language: string): void {
    const s = this.state.settings;
    const target = engineerLanguageFor(language);
    if (s.follow_app_language && target !== s.language) this.updateSettings({ language: target, voice: firstVoice(target) });
  }

  async unlockAudio(): Promise<void> {
    try {
      if (!this.audio) this.audio = this.deps.createAudio();
      await this.audio.resume();
      this.set({ unlocked: this.audio.state === 'running', error: false });
      this.pump();
    } catch {
      this.set({ error: true });
    }
  }

  stopSpeech(): void {
    this.generation += 1;
    this.queue = [];
    this.controller?.abort();
    this.controller = null;
    const source = this.source;
    this.source = null;
    if (source) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // Already ended.
      }
    }
    this.set({ speaking: false, preparing: false, error: false, caption: '' });
  }

  async testVoice(): Promise<void> {
    this.stopSpeech();
    await this.unlockAudio();
    if (!this.state.unlocked) return;
    this.set({ preparing: true });
    this.queue.unshift({ callout: { kind: 'test' }, expires: this.deps.now() + 120_000 });
    this.pump();
  }

  setPackageStatuses(statuses: Record<string, string> | null): void {
    if (statuses === null) {
      if (!this.state.catalogError) this.set({ catalogError: true });
      return;
    }
    const same = JSON.stringify(statuses) === JSON.stringify(this.state.packageStatuses);
    if (!same || this.state.catalogError) this.set({ packageStatuses: same ? this.state.packageStatuses : statuses, catalogError: false });
  }

  // Polls the package status every 2 s while it runs and starts the download of a missing
  // package once; answers the function that stops it.
  watchPackages(language: EngineerLanguage): () => void {
    let stopped = false;
    let running = false;
    let requested = false;
    const controller = new AbortController();
    const poll = async () => {
      if (running || stopped) return;
      running = true;
      try {
        const response = await this.deps.fetch('/api/engineer/voices', { signal: controller.signal });
        if (!response.ok) throw new Error('status');
        const body = answer_read(answers.voices, await response.json(), 'GET /api/engineer/voices');
        const statuses = packageStatusMap(body);
        if (stopped) return;
        if (statuses[language] === 'missing' && !requested) {
          requested = true;
          const accepted = await this.deps.fetch(api_path(['api', 'engineer', 'packages', language]), { method: 'POST', signal: controller.signal });
          if (!accepted.ok) throw new Error('refused');
          statuses[language] = 'downloading';
        }
        if (!stopped) this.setPackageStatuses(statuses);
      } catch {
        if (!stopped) this.setPackageStatuses(null);
      } finally {
        running = false;
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), 2000);
    return () => {
      stopped = true;
      clearInterval(timer);
      controller.abort();
    };
  }

  // Every live event the frame receives, before the frame handles it.
  ingest(event: Record<string, unknown>): void {
    if (!this.ready()) {
      if (this.triggers) {
        this.triggers = null;
        this.stopSpeech();
      }
      return;
    }
    const payload = (event.payload ?? event) as Record<string, unknown>;
    const becameActive = !this.triggers;
    const session = event.type === 'telemetry.sample' && typeof payload.session_id === 'string' ? payload.session_id : null;
    if (becameActive || (session !== null && session !== this.lastSession)) this.rotation.reset();
    if (session !== null) this.lastSession = session;
    if (becameActive) {
      this.triggers = new CalloutTriggers({
        announce: (c) => this.announce(c),
        stop: () => this.stopSpeech(),
        monotonic: this.deps.monotonic,
        wall: this.deps.now,
      });
    }
    this.triggers!.handle(event);
  }

  disconnect(): void {
    if (this.ready() && this.triggers) this.triggers.disconnect();
  }

  announce(callout: Callout): void {
    if (!this.ready()) return;
    const s = this.state.settings;
    let c: Callout = { ...callout };
    if (c.kind === 'lap') {
      const best = c.best === true && s.best;
      c = { ...c, best, include_lap_number: s.lap_number, include_time: s.lap };
      if (!s.lap_diff) delete c.lap_delta;
      if (!s.lap && !best && !s.lap_number && c.lap_delta === undefined) return;
    } else if (c.kind === 'position') {
      const key: CalloutSwitch = c.context === 'change' ? 'position' : c.context === 'starting' ? 'starting_position' : 'position_on_lap';
      if (!s[key]) return;
    } else if (c.kind !== 'test') {
      if (!s[c.kind as CalloutSwitch]) return;
    }
    this.queue = this.queue.filter((e) => {
      if (e.callout.kind !== c.kind) return true;
      if (c.kind === 'position') return e.callout.context !== c.context;
      if (c.kind === 'sector_delta') return e.callout.sector !== c.sector;
      return false;
    });
    const short = (c.kind === 'position' && c.context !== 'starting') || c.kind === 'sector_delta';
    const entry: Entry = { callout: c, expires: this.deps.now() + (short ? 15_000 : 120_000) };
    if (frontKinds.has(c.kind)) this.queue.unshift(entry);
    else this.queue.push(entry);
    if (this.queue.length > queueLimit) this.queue.pop();
    this.pump();
  }

  // The queue as it stands (kinds and expiry), for the side bar and tests.
  queued(): ReadonlyArray<Readonly<Entry>> {
    return this.queue;
  }

  private variantFor(c: Callout): number {
    const key = this.state.settings.language + ':' + c.kind + ':' + (c.kind === 'lap' ? String(c.best === true) : '');
    const variant = this.variants.get(key) ?? 0;
    this.variants.set(key, (variant + 1) % 3);
    return variant;
  }

  private pump(): void {
    if (this.inFlight || this.source || !this.audio || this.audio.state !== 'running') return;
    let entry: Entry | undefined;
    while ((entry = this.queue.shift())) {
      if (entry.expires > this.deps.now()) break;
    }
    if (!entry) return;
    void this.speak(entry, this.audio);
  }

  private async speak(entry: Entry, audio: AudioOut): Promise<void> {
    this.inFlight = true;
    this.set({ preparing: true });
    const generation = this.generation;
    const controller = new AbortController();
    this.controller = controller;
    const timer = setTimeout(() => controller.abort(), 120_000);
    const s = this.state.settings;
    if (entry.driverName === undefined) entry.driverName = this.rotation.choose(entry.callout, s.driver_name_enabled, s.driver_name);
    if (entry.variant === undefined) entry.variant = this.variantFor(entry.callout);
    const body: Record<string, unknown> = {
      ...entry.callout, variant: entry.variant, voice: s.voice, radio: s.radio, speech_gain: s.speech_gain, beep_gain: s.beep_gain,
    };
    if (entry.driverName) body.driver_name = entry.driverName;
    const current = () => generation === this.generation;
    try {
      const response = await this.deps.fetch('/api/engineer/speak', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal: controller.signal,
      });
      if (!response.ok) {
        const text = await response.text().catch(() => '');
        const busy = response.status === 409 && text.includes('Voice engine busy');
        if (busy && !entry.retried && current() && entry.expires > this.deps.now()) {
          entry.retried = true;
          await new Promise((ok) => setTimeout(ok, 300));
          if (current() && !this.queue.some((e) => e.callout.kind === entry.callout.kind)) this.queue.unshift(entry);
          return;
        }
        diagnostics_report('ERROR', 'voice-engineer', `Speech request failed: ${entry.callout.kind}, HTTP ${response.status}`);
        if (current()) this.set({ error: true });
        return;
      }
      const header = response.headers.get('X-Engineer-Text');
      const buffer = await audio.decodeAudioData(await response.arrayBuffer());
      if (!current() || entry.expires <= this.deps.now()) return;
      const source = audio.createBufferSource();
      source.buffer = buffer;
      source.connect(audio.destination);
      source.onended = () => {
        if (this.source !== source) return;
        this.source = null;
        this.set({ speaking: false });
        this.pump();
      };
      this.source = source;
      this.rotation.played(entry.callout, entry.driverName ?? null);
      this.set({ caption: captionText(header), speaking: true, error: false });
      source.start();
    } catch {
      if (current()) this.set({ error: true });
    } finally {
      clearTimeout(timer);
      if (this.controller === controller) this.controller = null;
      this.inFlight = false;
      if (current()) this.set({ preparing: false });
      if (!this.source) this.pump();
    }
  }
}

export function packageStatusMap(body: unknown): Record<string, string> {
  const packages = (body as { packages?: unknown })?.packages;
  const out: Record<string, string> = {};
  if (packages && typeof packages === 'object') {
    for (const [language, value] of Object.entries(packages as Record<string, any>)) {
      if (typeof value?.status === 'string') out[language] = value.status;
    }
  }
  return out;
}

let shared: VoiceEngineerStore | null = null;

// The one store of the window.
export function voiceEngineer(): VoiceEngineerStore {
  if (!shared) shared = new VoiceEngineerStore();
  return shared;
}
