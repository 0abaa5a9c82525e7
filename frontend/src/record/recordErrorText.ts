// The texts of recording-file failures, shared by every import and export path.
import { interface_locale, text_format, text_translate } from '../i18n';

export const importFileLimit = 536_870_912;

const limitKinds: Record<string, string> = {
  cells: 'значений телеметрии',
  file: 'размер файла',
  expanded: 'данных до сжатия',
  manifest: 'метаданных',
  block: 'размер блока',
  blocks: 'количество блоков',
};
const sizeKinds = new Set(['file', 'expanded', 'manifest', 'block']);

const codeTexts: Record<string, string> = {
  export_write_failed: 'Не удалось записать файл. Проверьте свободное место на диске и доступ к папке.',
  export_read_failed: 'Не удалось прочитать или передать запись. Повторите попытку.',
  full_telemetry_unavailable: 'Не вся телеметрия круга доступна. Экспорт остановлен, чтобы не создать неполную запись.',
  local_profile_changed: 'Профиль изменился. Повторите экспорт из нужного профиля.',
  import_too_large: 'Запись превышает допустимый объём. Исходные данные не изменены.',
  invalid_record: 'Файл .quillstep повреждён или не соответствует формату.',
  invalid_import: 'Файл .quillstep повреждён или не соответствует формату.',
  unsupported_record_version: 'Эта версия формата .quillstep пока не поддерживается.',
  import_save_failed: 'Не удалось сохранить импорт на диск.',
  file_unavailable: 'Не удалось прочитать файл. Проверьте, что он доступен.',
  import_no_complete_laps: 'В записи нет завершённых кругов.',
};

function limitValue(kind: string, value: number): string {
  const locale = interface_locale();
  if (sizeKinds.has(kind)) {
    const mib = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(value / 1_048_576);
    return mib + ' ' + text_translate('МиБ');
  }
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(value);
}

function errorCode(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return '';
}

function isAbort(error: unknown): boolean {
  const name = (error as { name?: string })?.name;
  return name === 'AbortError' || name === 'TimeoutError';
}

// The limit text of a "record_limit_<kind>:<actual>:<limit>" code, or null for other codes.
export function recordLimitText(code: string): string | null {
  const m = /^record_limit_(cells|file|expanded|manifest|block|blocks):(\d+):(\d+)$/.exec(code);
  if (!m) return null;
  const [, kind, actual, limit] = m;
  return text_format('Превышен лимит: {{kind}} — {{actual}}, разрешено {{limit}}. Исходные данные не изменены.', {
    kind: text_translate(limitKinds[kind]),
    actual: limitValue(kind, Number(actual)),
    limit: limitValue(kind, Number(limit)),
  });
}

export function recordErrorText(error: unknown): string {
  if (isAbort(error)) return text_translate('Операция заняла слишком много времени. Повторите попытку.');
  const code = errorCode(error);
  const limit = recordLimitText(code);
  if (limit) return limit;
  const key = codeTexts[code];
  return text_translate(key ?? 'Не удалось обработать запись. Исходные данные не изменены.');
}
