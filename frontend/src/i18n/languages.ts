// The interface languages, in the order the language selector lists them.
export const interfaceLanguages = [
  { code: 'en', name: 'English', locale: 'en-GB' },
  { code: 'ru', name: 'Русский', locale: 'ru-RU' },
  { code: 'de', name: 'Deutsch', locale: 'de-DE' },
  { code: 'fr', name: 'Français', locale: 'fr-FR' },
  { code: 'es', name: 'Español', locale: 'es-ES' },
  { code: 'it', name: 'Italiano', locale: 'it-IT' },
  { code: 'pt', name: 'Português', locale: 'pt-PT' },
  { code: 'pl', name: 'Polski', locale: 'pl-PL' },
  { code: 'nl', name: 'Nederlands', locale: 'nl-NL' },
  { code: 'ja', name: '日本語', locale: 'ja-JP' },
  { code: 'uk', name: 'Українська', locale: 'uk-UA' },
] as const;

export type LanguageCode = (typeof interfaceLanguages)[number]['code'];
export const languageCodes: readonly string[] = interfaceLanguages.map((l) => l.code);

// The language part of a locale identifier ("de-AT" → "de"), or null when it is none of ours.
export function language_part(value: unknown): LanguageCode | null {
  if (typeof value !== 'string') return null;
  const code = value.trim().toLowerCase().split(/[-_]/)[0];
  return languageCodes.includes(code) ? (code as LanguageCode) : null;
}

export function language_detect(stored: string | null, browser: string | null | undefined): LanguageCode {
  return language_part(stored) ?? language_part(browser) ?? 'en';
}

export function locale_of(code: string): string {
  return interfaceLanguages.find((l) => l.code === code)?.locale ?? 'en-GB';
}
