// Dates as the interface language writes them, whatever the browser's own locale: a session's
// start as day, month and year with hours and minutes, and a day alone (a task's completion, a
// cloud copy), two digits each. Lists draw them again on every reload, so texts are kept per
// form, language and value.
import { current_language } from './index';
import { locale_of } from './languages';

type DateForm = 'day' | 'start';
const options: Record<DateForm, Intl.DateTimeFormatOptions> = {
  day: { year: 'numeric', month: '2-digit', day: '2-digit' },
  start: { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' },
};
const formats = new Map<string, Intl.DateTimeFormat>();
const texts = new Map<string, string | null>();

function format_of(form: DateForm, language: string): Intl.DateTimeFormat {
  const key = form + '\n' + language;
  let format = formats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale_of(language), options[form]);
    formats.set(key, format);
  }
  return format;
}

// Null when the value is missing or no date.
function date_text(form: DateForm, value: unknown, language: string): string | null {
  if (typeof value !== 'string' && typeof value !== 'number') return null;
  const key = form + '\n' + language + '\n' + value;
  let text = texts.get(key);
  if (text === undefined) {
    const date = new Date(value);
    text = value === '' || Number.isNaN(date.getTime()) ? null : format_of(form, language).format(date);
    if (texts.size > 4096) texts.clear();
    texts.set(key, text);
  }
  return text;
}

export function start_time_text(value: unknown, language: string = current_language()): string | null {
  return date_text('start', value, language);
}

export function day_text(value: unknown, language: string = current_language()): string | null {
  return date_text('day', value, language);
}
