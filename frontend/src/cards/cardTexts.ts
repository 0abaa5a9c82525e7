// The relay, theme and comparison cards' own text tables, per interface language, English as fallback.
// (The catalogue keyed by Russian phrases does not hold them.)
import { current_language } from '../i18n';
import { own_texts } from '../i18n/own';

const relayEnglish = {
  title: 'Share telemetry with other apps',
  description: 'QuillStep receives GT7 telemetry and forwards it to up to eight local or LAN destinations. This setting applies to all players.',
  instructions: 'On this device use 127.0.0.1 and a separate UDP port, e.g. 33742. Set the same listening port in the other app and disable its direct console connection. Start with Original; select A for older receivers. Ports 33739/33740 are reserved.',
  enable: 'Enable forwarding', host: 'IPv4 address', port: 'UDP port', format: 'Packet format', original: 'Original packet',
  add: 'Add destination', unsaved: 'Unsaved changes', saved: 'Saved',
  loadError: 'Could not load forwarding settings.',
  saveError: 'Could not save settings. Previous settings remain active.',
  validationError: 'Check the addresses, ports and formats. Use unique local/LAN IPv4 destinations and unreserved ports; enabling requires at least one destination.',
  damaged: 'Saved settings are damaged or incompatible. Forwarding is disabled; save corrected settings.',
  counters: 'Counters show UDP sends, not confirmed delivery. They reset when settings are saved.',
  sent: 'Sent', errors: 'Errors', skipped: 'Skipped', check: 'Check destination or packet format',
  queueDrops: 'Queue drops', loops: 'Loops blocked', invalid: 'Invalid packets', remove: 'Remove', save: 'Save', saving: 'Saving…',
};

export type RelayTexts = typeof relayEnglish;

export const relayTexts: { en: RelayTexts } & Record<string, RelayTexts> = {
  en: relayEnglish,
  ru: {
    title: 'Передача телеметрии другим программам',
    description: 'QuillStep принимает телеметрию GT7 и пересылает её до восьми получателям на этом компьютере или в локальной сети. Настройка действует для всех игроков.',
    instructions: 'На этом устройстве используйте 127.0.0.1 и отдельный UDP-порт, например 33742. Укажите тот же порт приёма в другой программе и отключите в ней прямое подключение к консоли. Начните с исходного пакета; для старых программ выберите A. Порты 33739/33740 заняты.',
    enable: 'Включить пересылку', host: 'IPv4-адрес', port: 'UDP-порт', format: 'Формат пакета', original: 'Исходный пакет',
    add: 'Добавить получателя', unsaved: 'Есть несохранённые изменения', saved: 'Сохранено',
    loadError: 'Не удалось загрузить настройки пересылки.',
    saveError: 'Не удалось сохранить настройки. Действуют прежние настройки.',
    validationError: 'Проверьте адреса, порты и форматы. Нужны разные локальные IPv4-адреса и незанятые порты; для включения нужен хотя бы один получатель.',
    damaged: 'Сохранённые настройки повреждены или несовместимы. Пересылка выключена; сохраните исправленные настройки.',
    counters: 'Счётчики показывают отправки UDP, а не подтверждённую доставку. Они обнуляются при сохранении настроек.',
    sent: 'Отправлено', errors: 'Ошибки', skipped: 'Пропущено', check: 'Проверьте получателя или формат пакета',
    queueDrops: 'Сброшено из очереди', loops: 'Заблокировано петель', invalid: 'Неверных пакетов', remove: 'Удалить', save: 'Сохранить', saving: 'Сохранение…',
  },
  ...own_texts('relay'),
};

const themeEnglish = {
  title: 'Appearance',
  help: 'Choose a theme. It applies across the app immediately and is saved for your next launch.',
  error: 'The theme was applied but could not be saved on this device.',
  // Theme names by theme id; the card lists them in the order of the theme list.
  mint: 'Mint', midnight: 'Midnight', graphite: 'Graphite', daylight: 'Daylight', carbon: 'Carbon', iris: 'Iris', sand: 'Sand',
  // For a guide step that points at the theme picker (its target is "settings-themes").
  guide: 'Choose the look of QuillStep here. You can change the theme at any time.',
};

export type ThemeTexts = typeof themeEnglish;

export const themeTexts: { en: ThemeTexts } & Record<string, ThemeTexts> = {
  en: themeEnglish,
  ru: {
    title: 'Оформление',
    help: 'Выберите тему. Она сразу применяется во всём приложении и сохраняется до следующего запуска.',
    error: 'Тема применена, но её не удалось сохранить на этом устройстве.',
    mint: 'Мята', midnight: 'Полночь', graphite: 'Графит', daylight: 'Дневной свет', carbon: 'Карбон', iris: 'Ирис', sand: 'Песок',
    guide: 'Здесь выбирается оформление QuillStep. Тему можно сменить в любой момент.',
  },
  ...own_texts('theme'),
};

const comparisonEnglish = {
  title: 'Telemetry comparison',
  help: 'Applies immediately and is saved for your profile. A is the selected lap; B is the reference.',
  silver: 'Cool grey', ice: 'Ice blue', lilac: 'Lilac', amber: 'Amber · 0.6.0', classic: 'Classic · before 0.6.0',
  strip: 'Difference strip',
  stripHelp: 'The strip below each chart shows the A/B difference relative to its visible scale. Brighter means a larger difference, not time lost. Hidden without a reference or data.',
  without: 'Without strip', with: 'With difference strip', preview: 'Preview', saveError: 'Appearance applied, but the setting could not be saved.',
};

export type ComparisonTexts = typeof comparisonEnglish;

export const comparisonTexts: { en: ComparisonTexts } & Record<string, ComparisonTexts> = {
  en: comparisonEnglish,
  ru: {
    title: 'Сравнение телеметрии',
    help: 'Применяется сразу и сохраняется для вашего профиля. A — выбранный круг, B — эталон.',
    silver: 'Холодный серый', ice: 'Ледяной синий', lilac: 'Сиреневый', amber: 'Янтарный · 0.6.0', classic: 'Классический · до 0.6.0',
    strip: 'Полоса различий',
    stripHelp: 'Полоса под каждым графиком показывает разницу A/B относительно видимой шкалы. Ярче — больше разница, а не потеря времени. Без эталона или данных скрыта.',
    without: 'Без полосы', with: 'С полосой различий', preview: 'Предпросмотр', saveError: 'Вид применён, но настройку не удалось сохранить.',
  },
  ...own_texts('comparison'),
};

export function card_texts<T extends { en: Record<string, string> }>(table: T): T['en'] {
  const language = current_language().split('-')[0];
  const own = (table as Record<string, Record<string, string> | undefined>)[language];
  return { ...table.en, ...(own ?? {}) } as T['en'];
}
