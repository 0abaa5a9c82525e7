// The progression's own text tables: titles, frames, achievements, goals and the profile's words.
// Each table lists its keys once and holds, per language, one text with the values in key order
// separated by "|"; a language without a text reads English. Milestones and counted goals are
// built from templates that hold "{count}".
import { current_language } from '../i18n';
import { own_texts } from '../i18n/own';
import progressionRules from '../../../native/data/progression-rules.json';

const ownProgression = own_texts('progression');
// One progression table's rows in the languages that translate it.
const own_rows = (table: keyof (typeof ownProgression)[string]) =>
  Object.fromEntries(Object.entries(ownProgression).map(([code, rows]) => [code, rows[table]]));

interface TextTable {
  keys: readonly string[];
  text: Record<string, string>;
}

const titles: TextTable = {
  keys: ['title_', 'title_newcomer', 'title_consistent', 'title_record_hunter', 'title_explorer', 'title_endurance',
    'title_contributor', 'title_first_horizons', 'title_road_ahead', 'title_apex_seeker', 'title_track_rhythm',
    'title_thousand_club', 'title_far_horizons', 'title_asphalt_veteran', 'title_kilometre_collector',
    'title_distance_master', 'title_long_haul', 'title_circuit_marathoner', 'title_iron_will', 'title_distance_legend',
    'title_endless_road', 'title_metronome', 'title_pace_architect', 'title_clockwork', 'title_benchmark',
    'title_record_legend', 'title_breakthrough', 'title_pace_setter', 'title_iron_driver', 'title_marathon_driver'],
  text: {
    en: 'No title|Newcomer|Consistent|Record hunter|Explorer|Endurance|Contributor|First horizons|Road ahead|Apex seeker|Track rhythm|Thousand club|Far horizons|Asphalt veteran|Kilometre collector|Distance master|Long haul|Circuit marathoner|Iron will|Distance legend|Endless road|Metronome|Pace architect|Clockwork|Benchmark|Record legend|Breakthrough|Pace setter|Iron driver|Marathon driver',
    ru: 'Без титула|Новичок|Стабильный|Охотник за рекордами|Исследователь|Выносливый|Участник сообщества|Первые горизонты|Дорога впереди|Искатель апексов|Ритм трассы|Клуб тысячи|Дальние горизонты|Ветеран асфальта|Собиратель километров|Мастер дистанции|Дальний путь|Марафонец трасс|Железная воля|Легенда дистанции|Бесконечная дорога|Метроном|Архитектор темпа|Часовой механизм|Эталон|Легенда рекордов|Прорыв|Задающий темп|Железный пилот|Марафонец',
    ...own_rows('titles'),
  },
};

const frames: TextTable = {
  keys: ['frame_none', 'frame_mint', 'frame_steel', 'frame_gold', 'frame_platinum', 'frame_sapphire', 'frame_amethyst',
    'frame_ruby', 'frame_champion'],
  text: {
    en: 'No frame|Mint|Steel|Gold|Platinum|Sapphire|Amethyst|Ruby|Champion',
    ru: 'Без рамки|Мятная|Стальная|Золотая|Платиновая|Сапфировая|Аметистовая|Рубиновая|Чемпионская',
    ...own_rows('frames'),
  },
};

// Milestone templates per measure: the name, then the description.
const milestones: TextTable = {
  keys: ['laps', 'laps_desc', 'sessions', 'sessions_desc', 'tracks', 'tracks_desc', 'classes', 'classes_desc',
    'stable', 'stable_desc', 'bests', 'bests_desc', 'gain', 'gain_desc', 'endurance', 'endurance_desc',
    'publications', 'publications_desc', 'kilometres', 'kilometres_desc'],
  text: {
    en: 'Laps: {count}|Laps in total: {count}|Sessions: {count}|Sessions to drive: {count}|Tracks: {count}|Different tracks to drive: {count}|Car classes: {count}|Car classes to drive: {count}|Steady laps: {count}|Steady laps in one session: {count}|Personal bests: {count}|Personal bests to set: {count}|{count} s faster|Improve a personal best by {count} s in total|{count}-lap run|Drive {count} laps in one session|Publications: {count}|Sessions to publish: {count}|{count} km|Drive {count} km in total',
    ru: 'Кругов: {count}|Проедьте всего кругов: {count}|Сессий: {count}|Проведите сессий: {count}|Трасс: {count}|Проедьте разных трасс: {count}|Классов машин: {count}|Проедьте классов машин: {count}|Стабильных кругов: {count}|Стабильных кругов за сессию: {count}|Личных рекордов: {count}|Установите личных рекордов: {count}|Быстрее на {count} с|Улучшите личный рекорд в сумме на {count} с|Серия кругов: {count}|Кругов за одну сессию: {count}|Публикаций: {count}|Опубликуйте сессий: {count}|{count} км|Проедьте всего км: {count}',
    ...own_rows('milestones'),
  },
};

// Each achievement's measure and threshold, from the service's own rules table: an entry of
// the progression view carries its `target`, while an achievement named without it (another
// player's pinned one in the catalog) takes the threshold of the table.
const achievementRules = progressionRules.rules as unknown as Record<string, [string, number]>;

const goals: TextTable = {
  keys: ['practice_five', 'practice_five_desc', 'practice_ten', 'practice_ten_desc', 'steady_three', 'steady_three_desc',
    'steady_five', 'steady_five_desc', 'beat_record', 'beat_record_desc', 'long_run', 'long_run_desc', 'new_track',
    'new_track_desc', 'rhythm_three', 'rhythm_three_desc', 'sector_gain', 'sector_gain_desc', 'sector_repeat',
    'sector_repeat_desc', 'steady_precision', 'steady_precision_desc', 'steady_ten', 'steady_ten_desc',
    'record_half_second', 'record_half_second_desc', 'three_records', 'three_records_desc', 'long_run_pace',
    'long_run_pace_desc', 'finish_stronger', 'finish_stronger_desc'],
  text: {
    en: 'Practice run|Drive {count} laps|Long practice|Drive {count} laps|Steady three|Drive {count} steady laps|Steady five|Drive {count} steady laps|Beat the record|Set {count} personal best|Long run|Drive {count} laps in one go|New track|Drive {count} new track|Rhythm|Drive {count} laps in a steady rhythm|Sector gain|Gain {count} s in one sector|Sector repeat|Repeat a best sector {count} times|Precision|Drive {count} laps within a tight spread|Steady ten|Drive {count} steady laps in a row|Half a second|Improve the record by {count} s|Three records|Improve the record {count} times|Long-run pace|Hold the pace for {count} laps|Finish stronger|End the run {count} s faster than it began',
    ru: 'Тренировка|Проедьте кругов: {count}|Длинная тренировка|Проедьте кругов: {count}|Три стабильных|Стабильных кругов: {count}|Пять стабильных|Стабильных кругов: {count}|Побить рекорд|Личных рекордов: {count}|Длинный отрезок|Кругов без перерыва: {count}|Новая трасса|Новых трасс: {count}|Ритм|Кругов в ровном ритме: {count}|Выигрыш в секторе|Выиграйте в одном секторе {count} с|Повтор сектора|Повторов лучшего сектора: {count}|Точность|Кругов в узком разбросе: {count}|Десять стабильных|Стабильных кругов подряд: {count}|Полсекунды|Улучшите рекорд на {count} с|Три рекорда|Улучшений рекорда: {count}|Темп на длинной дистанции|Держите темп кругов: {count}|Сильный финиш|Закончите отрезок на {count} с быстрее начала',
    ...own_rows('goals'),
  },
};

const words: TextTable = {
  keys: ['loading', 'unavailable', 'level', 'xp_distance', 'xp_laps', 'xp_goals', 'xp_achievements', 'xpBySource',
    'offline', 'syncing', 'synced', 'sync_error', 'showcase', 'frame', 'title', 'pinned', 'unpin', 'pin',
    'pinLimit', 'needsLevel', 'needsAchievement', 'laps', 'sessions', 'tracks', 'goal', 'recommendation',
    'recommend_consistency', 'recommend_precision', 'recommend_stint', 'recommend_pace', 'recommend_sectors',
    'recommend_goal', 'basis', 'startingGoal', 'useRecommendation', 'activeGoal', 'noGoal', 'completed', 'reward',
    'start', 'replace', 'needsBaseline', 'completedGoals', 'latest', 'sessionXp', 'achievementsXp', 'sectorDeltas',
    'openSession', 'records', 'allTracks', 'bestLap', 'improvement', 'history', 'achievements', 'allAchievements',
    'earnedOnly', 'trackProgress', 'spread', 'compareWith', 'tyresUnknown', 'sectors', 'none', 'stableSeries',
    'goalStrip', 'resultsBanner'],
  text: {
    en: 'Loading the progress…|Progress is unavailable.|Level|Distance|Laps|Goals|Achievements|XP by source|Offline|Syncing|Synced|Sync error|Showcase|Frame|Title|Pinned achievements|Unpin|Pin|Up to three achievements can be pinned.|From level {count}|Needs an achievement|Laps|Sessions|Tracks|Goal|Recommended|Build a steady series first.|Your laps are steady: tighten the spread.|Hold the pace over a longer stint.|Work on the pace of the long run.|Gain time in the sectors.|Recommended goal|Based on|This is a starting goal.|Choose this goal|Active goal|No active goal.|Completed|Reward|Start|Replace|Needs a sector baseline first.|Completed goals|Latest session|Session XP|Achievement XP|Sector deltas|Open the session|Records|All tracks|Best lap|Improvement|History|Achievements|All|Earned only|Track progress|Spread|Compare with|Tyres unknown on one side.|Sectors|None|best steady series|Pilot goal|Session results',
    ru: 'Загружаем прогресс…|Прогресс недоступен.|Уровень|Дистанция|Круги|Цели|Достижения|XP по источникам|Не синхронизировано|Синхронизация|Синхронизировано|Ошибка синхронизации|Витрина|Рамка|Титул|Закреплённые достижения|Открепить|Закрепить|Закрепить можно не больше трёх достижений.|С уровня {count}|Нужно достижение|Круги|Сессии|Трассы|Цель|Рекомендация|Сначала наберите стабильную серию.|Круги ровные: сократите разброс.|Удержите темп на более длинном отрезке.|Поработайте над темпом длинного отрезка.|Выигрывайте время в секторах.|Рекомендуемая цель|Основа|Это стартовая цель.|Выбрать эту цель|Активная цель|Нет активной цели.|Выполнено|Награда|Начать|Заменить|Сначала нужна база секторов.|Выполненные цели|Последняя сессия|XP за сессию|XP за достижения|Разница по секторам|Открыть сессию|Рекорды|Все трассы|Лучший круг|Улучшение|История|Достижения|Все|Только полученные|Прогресс на трассе|Разброс|Сравнить с|Шины неизвестны с одной стороны.|Секторы|Нет|лучшая стабильная серия|Цель пилота|Итоги сессии',
    ...own_rows('words'),
  },
};

const allTables = [titles, frames, milestones, goals, words];

// For the catalogue check: each table's rows per language.
export const progressionRows = allTables.map((t) => t.text);

function table_values(table: TextTable, language: string): Record<string, string> {
  const english = table.text.en.split('|');
  const own = table.text[language]?.split('|');
  const usable = own && own.length === table.keys.length ? own : english;
  return Object.fromEntries(table.keys.map((key, i) => [key, usable[i]]));
}

const cache = new Map<string, Map<TextTable, Record<string, string>>>();

function values_of(table: TextTable, language: string): Record<string, string> {
  let perLanguage = cache.get(language);
  if (!perLanguage) cache.set(language, (perLanguage = new Map()));
  let values = perLanguage.get(table);
  if (!values) perLanguage.set(table, (values = table_values(table, language)));
  return values;
}

function fill(template: string, count: number | string | undefined): string {
  return template.split('{count}').join(count === undefined ? '' : String(count));
}

// A progression text by key, in the interface language; an unknown key reads as itself.
export function progression_text(key: string, count?: number | string, language = current_language()): string {
  for (const table of allTables) {
    const values = values_of(table, language);
    if (key in values) return fill(values[key], count);
  }
  return key;
}

export const progression_title = (id: string) => progression_text('title_' + id);
export const progression_frame = (id: string) => progression_text('frame_' + id);
export const goal_name = (kind: string) => progression_text(kind);
export const goal_description = (kind: string, target: unknown) =>
  progression_text(kind + '_desc', typeof target === 'number' ? target : undefined);

// An achievement's name and description from its measure's template and its threshold.
export function achievement_texts(id: string, target?: unknown): { name: string; description: string } {
  const rule = Object.prototype.hasOwnProperty.call(achievementRules, id) ? achievementRules[id] : undefined;
  if (!rule) return { name: id, description: '' };
  const [measure, threshold] = rule;
  const count = typeof target === 'number' ? target : threshold;
  return { name: progression_text(measure, count), description: progression_text(measure + '_desc', count) };
}

// For the catalogue check: every table has as many texts as keys in every language it holds.
export function progression_tables_consistent(): boolean {
  return allTables.every((t) => Object.values(t.text).every((text) => text.split('|').length === t.keys.length));
}
