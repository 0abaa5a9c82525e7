// A session's start as the interface language writes a date with its time: day, month and year
// with hours and minutes, two digits each. The session list and the lap pickers show the same
// text; both are drawn again on every reload of the archive, so texts are kept per language and
// value.
import { current_language } from './index';
import { locale_of } from './languages';

const formats = new Map<string, Intl.DateTimeFormat>();
const texts = new Map<string, string | null>();

function format_of(language: string): Intl.DateTimeFormat {
  let format = formats.get(language);
  if (!format) {
    format = new Intl.DateTimeFormat(locale_of(language), {
      year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
    });
    formats.set(language, format);
  }
  return format;
}

// Null when the value is missing or no date.
export function start_time_text(value: unknown, language: string = current_language()): string | null {
  if (typeof value !== 'string' && typeof value !== 'number') return null;
  const key = language + '\n' + value;
  let text = texts.get(key);
  if (text === undefined) {
    const date = new Date(value);
    text = value === '' || Number.isNaN(date.getTime()) ? null : format_of(language).format(date);
    if (texts.size > 4096) texts.clear();
    texts.set(key, text);
  }
  return text;
}
