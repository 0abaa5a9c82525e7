// The engineer's settings: the voices of each engineer language (from the built-in voice
// catalogue, read when the front end is built), the defaults, and the reading of the stored
// object with its older forms.
import catalogue from '../../../native/data/voice-catalogue.json';

export const engineerLanguages = ['ru', 'en', 'uk', 'de', 'es', 'fr', 'it', 'pt'] as const;
export type EngineerLanguage = (typeof engineerLanguages)[number];
export const engineerLanguageNames: Record<EngineerLanguage, string> = {
  ru: 'Русский', en: 'English', uk: 'Українська', de: 'Deutsch', es: 'Español', fr: 'Français', it: 'Italiano', pt: 'Português (Brasil)',
};

const voices = (catalogue as { voices: { id: string; language: string; name: string }[] }).voices;
export const voiceLists: Record<EngineerLanguage, string[]> = Object.fromEntries(
  engineerLanguages.map((l) => [l, voices.filter((v) => v.language === l).map((v) => v.id)]),
) as Record<EngineerLanguage, string[]>;
export const voiceFallbackNames: Record<string, string> = Object.fromEntries(voices.map((v) => [v.id, v.name]));

export function isEngineerLanguage(value: unknown): value is EngineerLanguage {
  return typeof value === 'string' && (engineerLanguages as readonly string[]).includes(value);
}

export function engineerLanguageFor(language: string): EngineerLanguage {
  return isEngineerLanguage(language) ? language : 'en';
}

export function firstVoice(language: EngineerLanguage): string {
  return voiceLists[language][0];
}

// The call-out switches in the order the settings list them.
export const calloutSwitches = [
  'starting_position', 'position', 'position_on_lap', 'lap', 'lap_diff', 'lap_number', 'remaining_laps', 'best', 'fuel',
  'fuel_estimate', 'refueled', 'paused', 'cold_tires', 'warm_tires', 'hot_tires', 'race_start', 'race_finish', 'pit_average',
  'encourage_pit', 'fast_lap', 'sector_delta', 'crash', 'connection', 'goal_completed',
] as const;
export type CalloutSwitch = (typeof calloutSwitches)[number];

export interface EngineerSettings extends Record<CalloutSwitch, boolean> {
  enabled: boolean;
  auto_start: boolean;
  language: EngineerLanguage;
  voice: string;
  follow_app_language: boolean;
  radio: boolean;
  speech_gain: number;
  beep_gain: number;
  driver_name_enabled: boolean;
  driver_name: string;
}

const switchDefaults: Record<CalloutSwitch, boolean> = {
  lap: true, best: true, lap_diff: false, lap_number: false, remaining_laps: true, fuel: true, fuel_estimate: true, refueled: true,
  connection: true, position: true, starting_position: true, position_on_lap: false, paused: true, cold_tires: true,
  warm_tires: true, hot_tires: true, race_start: true, race_finish: true, pit_average: false, encourage_pit: true,
  fast_lap: false, sector_delta: false, crash: false, goal_completed: true,
};

export const settingsKeys = ['enabled', 'auto_start', 'language', 'voice', 'follow_app_language', 'radio', 'speech_gain', 'beep_gain',
  'driver_name_enabled', 'driver_name', ...Object.keys(switchDefaults)] as (keyof EngineerSettings)[];
const booleanKeys = settingsKeys.filter((k) => !['language', 'voice', 'speech_gain', 'beep_gain', 'driver_name'].includes(k));

export function defaultSettings(interfaceLanguage: string): EngineerSettings {
  const language = engineerLanguageFor(interfaceLanguage);
  return {
    enabled: false, auto_start: false, language, voice: firstVoice(language), follow_app_language: true, radio: true,
    speech_gain: 0.8, beep_gain: 0.8, driver_name_enabled: false, driver_name: '', ...switchDefaults,
  };
}

const clampGain = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : fallback);

// The stored object over the defaults; anything unreadable leaves the defaults.
export function readSettings(text: string | null, interfaceLanguage: string): EngineerSettings {
  const settings = defaultSettings(interfaceLanguage);
  let stored: Record<string, unknown>;
  try {
    const value = text === null ? null : JSON.parse(text);
    if (!value || typeof value !== 'object' || Array.isArray(value)) return settings;
    stored = value;
  } catch {
    return settings;
  }
  const out = settings as unknown as Record<string, unknown>;
  for (const key of booleanKeys) if (typeof stored[key] === 'boolean') out[key] = stored[key];
  settings.driver_name = typeof stored.driver_name === 'string' ? [...stored.driver_name].slice(0, 24).join('') : '';
  // The engineer starts switched on only with auto-start; records from before auto-start existed
  // take it from the stored `enabled`.
  if (typeof stored.auto_start === 'boolean') settings.enabled = stored.auto_start;
  else {
    settings.auto_start = stored.enabled === true;
    settings.enabled = settings.auto_start;
  }
  if (stored.encourage_pit === undefined && typeof stored.pit_stop === 'boolean') settings.encourage_pit = stored.pit_stop;
  settings.follow_app_language = typeof stored.follow_app_language === 'boolean' ? stored.follow_app_language : typeof stored.language !== 'string';
  if (!settings.follow_app_language && isEngineerLanguage(stored.language)) settings.language = stored.language;
  const list = voiceLists[settings.language];
  settings.voice = typeof stored.voice === 'string' && list.includes(stored.voice) ? stored.voice : list[0];
  settings.speech_gain = clampGain(stored.speech_gain, 0.8);
  settings.beep_gain = clampGain(stored.beep_gain, 0.8);
  return settings;
}

// Exactly the keys of the settings, nothing else.
export function settingsRecord(settings: EngineerSettings): Record<string, unknown> {
  return Object.fromEntries(settingsKeys.map((k) => [k, settings[k]]));
}

// A package size in MB as the settings show it.
export function packageSizeText(bytes: unknown): string | null {
  return typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? Math.ceil(bytes / 1_000_000) + ' MB' : null;
}
