// Interface texts: looked up by their Russian source phrase. Russian maps every key to itself;
// other languages fall back to English. The training-task and coaching texts are keyed by their
// Russian phrase too, so every language translates them here; the overlay page's English-keyed
// table (`english_text_translate`) serves the texts that page shares.
import i18next from 'i18next';
import { initReactI18next, useTranslation } from 'react-i18next';
import { translateCopy } from '../../../native/src/obs/page/translations.mjs';
import { english } from './en';
import { de } from './de';
import { fr } from './fr';
import { es } from './es';
import { it as italian } from './it';
import { pt } from './pt';
import { pl } from './pl';
import { nl } from './nl';
import { ja } from './ja';
import { uk } from './uk';
import { language_detect, language_part, languageCodes, locale_of, type LanguageCode } from './languages';
import { plain_storage } from '../prefs/storage';

export const languageStorageKey = 'gt7.language';

// The languages whose tables are complete, the cards' own tables included; the catalogue check
// holds each of them to every key. The main table of every language is held to every key too.
export const catalogueLanguages = ['ru', 'en', 'de', 'fr', 'es', 'it', 'pt', 'pl', 'nl', 'ja', 'uk'] as const;

export const russian: Record<string, string> = Object.fromEntries(Object.keys(english).map((k) => [k, k]));
// User-facing texts name no operating system: the one source phrase that does is reworded.
russian['Не удалось безопасно сохранить вход в Windows.'] = 'Не удалось безопасно сохранить вход на этом устройстве.';

export const tables: Record<string, Record<string, string>> = {
  en: english, ru: russian, de, fr, es, it: italian, pt, pl, nl, ja, uk,
};

// A text composed from a key with numbered placeholders {{value0}}, {{value1}} … and its values.
export interface ComposedText {
  key: string;
  values: ReadonlyArray<string | number | ComposedText | null | undefined>;
}
export type TextSource = string | ComposedText;

export function composed(key: string, ...values: ComposedText['values']): ComposedText {
  return { key, values };
}

let initialised = false;

export function i18n_initialize(): LanguageCode {
  const language = language_detect(plain_storage.get(languageStorageKey), globalThis.navigator?.language);
  if (!initialised) {
    initialised = true;
    void i18next.use(initReactI18next).init({
      lng: language,
      fallbackLng: 'en',
      supportedLngs: [...languageCodes],
      keySeparator: false,
      nsSeparator: false,
      interpolation: { escapeValue: false },
      returnEmptyString: false,
      initAsync: false,
      resources: Object.fromEntries(
        languageCodes.map((code) => [code, { translation: tables[code] ?? {} }]),
      ),
    });
    i18next.on('languageChanged', (lng) => document.documentElement.setAttribute('lang', lng));
  }
  document.documentElement.setAttribute('lang', i18next.language || language);
  return language;
}

export function current_language(): string {
  return language_part(i18next.language) ?? 'en';
}

export function interface_locale(): string {
  return locale_of(current_language());
}

export function language_store(code: string): boolean {
  return plain_storage.set(languageStorageKey, code);
}

// Changes the interface language and reports whether the choice could be stored.
export function language_change(code: string): boolean {
  const stored = language_store(code);
  void i18next.changeLanguage(code);
  return stored;
}

function lookup(key: string, options?: Record<string, unknown>): string {
  if (!initialised) i18n_initialize();
  return i18next.t(key, { ...options, defaultValue: key }) as string;
}

export function text_translate(source: TextSource): string {
  if (typeof source !== 'string') {
    const options: Record<string, unknown> = {};
    source.values.forEach((v, i) => {
      options['value' + i] = v !== null && typeof v === 'object' ? text_translate(v) : (v ?? '');
    });
    return lookup(source.key, options);
  }
  if (source.trim() === '') return source;
  const lead = source.match(/^\s*/)?.[0] ?? '';
  const trail = source.match(/\s*$/)?.[0] ?? '';
  return lead + lookup(source.trim()) + trail;
}

// Text with named placeholders ("Версия {{version}} готова к установке.").
export function text_format(key: string, values: Record<string, string | number>): string {
  return lookup(key, values);
}

export function english_text_translate<T>(language: string | boolean, value: T): T {
  return translateCopy(language, value) as T;
}

// The React binding: re-renders on a language change.
export function useText() {
  const { i18n } = useTranslation();
  return { t: text_translate, tf: text_format, language: language_part(i18n.language) ?? 'en' };
}
