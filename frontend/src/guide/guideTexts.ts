// The guides' own text tables: the tour per interface language (English when missing), and the
// section guides and first-session checklist in Russian and English only (English for every
// language but Russian). (The catalogue keyed by Russian phrases does not hold them.)
import { own_texts } from '../i18n/own';

export interface TourTexts {
  welcomeTitle: string;
  welcomeText: string;
  skip: string;
  start: string;
  back: string;
  next: string;
  finish: string;
  progress: string; // {step} and {total}
  steps: Record<'connection' | 'dashboard' | 'profile' | 'sessions' | 'training' | 'engineer', { title: string; body: string }>;
  quickSwitch: string;
  helpButton: string;
}

export const tourTexts: Record<string, TourTexts> = {
  en: {
    welcomeTitle: 'Welcome to QuillStep',
    welcomeText: 'A short tour shows where to find the connection, your driving, your sessions and the training. It takes about a minute.',
    skip: 'Skip', start: 'Start', back: 'Back', next: 'Next', finish: 'Finish',
    progress: 'Step {step} of {total}',
    steps: {
      connection: { title: 'Console connection', body: 'This indicator turns green once the game sends telemetry. Keep the PS5 and this computer in the same network and start driving.' },
      dashboard: { title: 'Dashboard', body: 'While you drive, the dashboard shows lap times, deltas, fuel and the car live.' },
      profile: { title: 'Profile and progress', body: 'Your level, goals and account live here. Start a goal and follow it while you drive.' },
      sessions: { title: 'Sessions', body: 'Every session is saved with its laps. Open one to review it, export it or set a reference lap.' },
      training: { title: 'Training', body: 'Practice tasks are built from your own laps and point to the corners where time is lost.' },
      engineer: { title: 'Voice engineer', body: 'The engineer calls out lap times, fuel and gaps while you drive.' },
    },
    quickSwitch: 'The switch beside the button turns the engineer on or off at any time.',
    helpButton: 'About this section',
  },
  ru: {
    welcomeTitle: 'Добро пожаловать в QuillStep',
    welcomeText: 'Короткий обзор покажет, где связь с консолью, ваши заезды, сессии и тренировка. Это займёт около минуты.',
    skip: 'Пропустить', start: 'Начать', back: 'Назад', next: 'Далее', finish: 'Готово',
    progress: 'Шаг {step} из {total}',
    steps: {
      connection: { title: 'Связь с консолью', body: 'Индикатор становится зелёным, когда игра передаёт телеметрию. PS5 и компьютер должны быть в одной сети; начните заезд.' },
      dashboard: { title: 'Главная', body: 'Во время езды здесь видны время круга, дельта, топливо и машина в реальном времени.' },
      profile: { title: 'Профиль и прогресс', body: 'Здесь ваш уровень, цели и аккаунт. Начните цель и следите за ней во время езды.' },
      sessions: { title: 'Сессии', body: 'Каждая сессия сохраняется со всеми кругами. Откройте её, чтобы разобрать, экспортировать или выбрать эталонный круг.' },
      training: { title: 'Тренировка', body: 'Упражнения строятся по вашим кругам и показывают повороты, где теряется время.' },
      engineer: { title: 'Голосовой инженер', body: 'Инженер сообщает время круга, топливо и отрывы во время езды.' },
    },
    quickSwitch: 'Переключатель рядом с кнопкой включает и выключает инженера в любой момент.',
    helpButton: 'Об этом разделе',
  },
  ...own_texts('tour'),
};

export function tour_texts(language: string): TourTexts {
  return tourTexts[language] ?? tourTexts.en;
}

type Step = { title: string; body: string };

export interface SectionTexts {
  title: string;
  text: string;
  steps: Record<string, Step>;
}

export interface SectionTextSet {
  dashboard: SectionTexts & { goalProfile: Step; recapProfile: Step };
  telemetry: SectionTexts;
  trajectories: SectionTexts;
  sessions: SectionTexts;
  training: SectionTexts;
  catalog: SectionTexts;
  replay: SectionTexts;
  settings: SectionTexts & { obs: Step; supportDesktop: string };
  analysisExtra: { playback: Step; compareLaps: Step; compareSessions: Step };
}

export const sectionTexts: { ru: SectionTextSet; en: SectionTextSet } = {
  en: {
    dashboard: {
      title: 'Dashboard', text: 'The live view of your driving.',
      steps: {
        overview: { title: 'Live cards', body: 'Lap timer, delta to your reference, sectors, fuel, tyres and pedals update while the game sends telemetry.' },
        goal: { title: 'Goal', body: 'The goal strip shows how far you are in the goal you started.' },
        recap: { title: 'Results', body: 'After a session the banner sums up your best lap and what you earned.' },
      },
      goalProfile: { title: 'Goal', body: 'No goal is running. Open your profile at the top and start a goal; its strip then appears here.' },
      recapProfile: { title: 'Results', body: 'After a session a results banner appears here. Your profile keeps the full history.' },
    },
    telemetry: {
      title: 'Telemetry', text: 'Compare laps channel by channel.',
      steps: {
        overview: { title: 'Charts', body: 'Speed, throttle, brake and steering of lap A, with lap B as reference. Drag across a chart to zoom in.' },
        laps: { title: 'Laps', body: 'Choose the session and the two laps to compare.' },
      },
    },
    trajectories: {
      title: 'Trajectories', text: 'See your line through each corner.',
      steps: {
        overview: { title: 'Track map', body: 'The lines of both laps on the track, coloured by speed or pedals.' },
        laps: { title: 'Corners', body: 'Pick a corner to see where you braked, turned in and accelerated.' },
      },
    },
    sessions: {
      title: 'Sessions', text: 'Everything you recorded.',
      steps: {
        overview: { title: 'Session list', body: 'Sessions with track, car and best lap. Favourites stay at the top.' },
        detail: { title: 'Session detail', body: 'Laps, stints and exports of the selected session; set a reference lap here.' },
      },
    },
    training: {
      title: 'Training', text: 'Tasks from your own laps.',
      steps: { overview: { title: 'Tasks', body: 'Each task names a corner and what to practise there; analyse it against your reference.' } },
    },
    catalog: {
      title: 'Other players', text: 'Sessions that other drivers published.',
      steps: { overview: { title: 'Catalog', body: 'Find a session on your track and import it to compare with your laps.' } },
    },
    replay: {
      title: 'Replay recording', text: 'Record a replay of the game as a session.',
      steps: { overview: { title: 'Recorder', body: 'Start the recording, then play the replay in the game; the laps are saved as a replay session.' } },
    },
    settings: {
      title: 'Settings', text: 'Set QuillStep up your way.',
      steps: {
        general: { title: 'General', body: 'Language, units, theme, updates, forwarding and the cards of your account.' },
        engineer: { title: 'Voice engineer', body: 'Voice, language and what the engineer calls out.' },
        support: { title: 'Diagnostics and support', body: 'Recent errors and a support archive you can check before sending.' },
      },
      obs: { title: 'OBS', body: 'Overlay widgets for streams and their set-up in OBS Studio.' },
      supportDesktop: 'Recent errors, crash reports and a support archive you can check before sending.',
    },
    analysisExtra: {
      playback: { title: 'Playback', body: 'Play the lap back and watch both cars move along the track together.' },
      compareLaps: { title: 'Two laps', body: 'Compare two laps of the same session to see what changed.' },
      compareSessions: { title: 'Two sessions', body: 'Choose a lap from another session, or another player, as lap B.' },
    },
  },
  ru: {
    dashboard: {
      title: 'Главная', text: 'Ваш заезд в реальном времени.',
      steps: {
        overview: { title: 'Карточки', body: 'Время круга, дельта к эталону, секторы, топливо, шины и педали обновляются, пока игра передаёт телеметрию.' },
        goal: { title: 'Цель', body: 'Полоса цели показывает, насколько вы продвинулись в начатой цели.' },
        recap: { title: 'Итоги', body: 'После сессии баннер подводит итог: лучший круг и награды.' },
      },
      goalProfile: { title: 'Цель', body: 'Цель не начата. Откройте профиль вверху и начните цель — здесь появится её полоса.' },
      recapProfile: { title: 'Итоги', body: 'После сессии здесь появится баннер с итогами. Полная история — в профиле.' },
    },
    telemetry: {
      title: 'Телеметрия', text: 'Сравнение кругов по каналам.',
      steps: {
        overview: { title: 'Графики', body: 'Скорость, газ, тормоз и руль круга A и эталонного круга B. Выделите участок графика, чтобы приблизить.' },
        laps: { title: 'Круги', body: 'Выберите сессию и два круга для сравнения.' },
      },
    },
    trajectories: {
      title: 'Траектории', text: 'Ваша линия в каждом повороте.',
      steps: {
        overview: { title: 'Карта трассы', body: 'Линии обоих кругов на трассе, окрашенные по скорости или педалям.' },
        laps: { title: 'Повороты', body: 'Выберите поворот, чтобы увидеть точки торможения, входа и разгона.' },
      },
    },
    sessions: {
      title: 'Сессии', text: 'Всё, что вы записали.',
      steps: {
        overview: { title: 'Список сессий', body: 'Сессии с трассой, машиной и лучшим кругом. Избранные остаются наверху.' },
        detail: { title: 'Сессия', body: 'Круги, отрезки и экспорт выбранной сессии; здесь же выбирается эталонный круг.' },
      },
    },
    training: {
      title: 'Тренировка', text: 'Упражнения по вашим кругам.',
      steps: { overview: { title: 'Упражнения', body: 'Каждое упражнение называет поворот и что в нём отработать; сравните с эталоном.' } },
    },
    catalog: {
      title: 'Заезды других игроков', text: 'Сессии, опубликованные другими пилотами.',
      steps: { overview: { title: 'Каталог', body: 'Найдите сессию на вашей трассе и импортируйте её, чтобы сравнить со своими кругами.' } },
    },
    replay: {
      title: 'Запись повтора', text: 'Запись повтора игры как сессии.',
      steps: { overview: { title: 'Запись', body: 'Начните запись и включите повтор в игре; круги сохранятся как сессия повтора.' } },
    },
    settings: {
      title: 'Настройки', text: 'Настройте QuillStep под себя.',
      steps: {
        general: { title: 'Общие', body: 'Язык, единицы, тема, обновления, пересылка и карточки аккаунта.' },
        engineer: { title: 'Голосовой инженер', body: 'Голос, язык и то, о чём сообщает инженер.' },
        support: { title: 'Диагностика и поддержка', body: 'Последние ошибки и архив для поддержки, который можно проверить перед отправкой.' },
      },
      obs: { title: 'OBS', body: 'Виджеты оверлея для трансляций и их настройка в OBS Studio.' },
      supportDesktop: 'Последние ошибки, отчёты о сбоях и архив для поддержки, который можно проверить перед отправкой.',
    },
    analysisExtra: {
      playback: { title: 'Воспроизведение', body: 'Воспроизведите круг и смотрите, как обе машины едут по трассе.' },
      compareLaps: { title: 'Два круга', body: 'Сравните два круга одной сессии, чтобы увидеть, что изменилось.' },
      compareSessions: { title: 'Две сессии', body: 'Выберите кругом B круг из другой сессии или другого игрока.' },
    },
  },
};

export interface FirstSessionTexts {
  title: string;
  subtitle: string;
  steps: Record<'connected' | 'saved' | 'analyzed' | 'compared' | 'task', { title: string; body: string }>;
  analyse: string;
  training: string;
  archive: string;
  demo: string;
  tour: string;
  dismiss: string;
  settings: string;
  status: Record<'service' | 'waiting' | 'replay' | 'driving' | 'receiving', string>;
  troubleshooting: string;
  troubleshootingText: string;
  storageNote: string;
}

export const firstSessionTexts: { ru: FirstSessionTexts; en: FirstSessionTexts } = {
  en: {
    title: 'Your first session',
    subtitle: 'Five steps from the first lap to your first training task.',
    steps: {
      connected: { title: 'Connect the console', body: 'Start GT7 on the PS5 in the same network; the connection turns green when telemetry arrives.' },
      saved: { title: 'Save a lap', body: 'Drive one full lap; it is saved with its telemetry.' },
      analyzed: { title: 'Analyse the lap', body: 'Open the telemetry of your lap.' },
      compared: { title: 'Compare two laps', body: 'Pick a second lap as reference and see where time goes.' },
      task: { title: 'Start a training task', body: 'Save a practice task from your laps.' },
    },
    analyse: 'Analyse', training: 'Open training', archive: 'Open sessions', demo: 'Watch the demo', tour: 'Tour',
    dismiss: 'Hide', settings: 'Settings',
    status: {
      service: 'The local service is not running.',
      waiting: 'Waiting for telemetry from the console.',
      replay: 'A replay is being recorded.',
      driving: 'Driving: the lap is being recorded.',
      receiving: 'Telemetry is arriving.',
    },
    troubleshooting: 'No connection?',
    troubleshootingText: 'Check that the PS5 and this computer are in the same network, that GT7 is running on track, and that no other app uses UDP port 33740.',
    storageNote: 'Progress could not be saved on this device.',
  },
  ru: {
    title: 'Первая сессия',
    subtitle: 'Пять шагов от первого круга до первого упражнения.',
    steps: {
      connected: { title: 'Подключите консоль', body: 'Запустите GT7 на PS5 в той же сети; индикатор станет зелёным, когда придёт телеметрия.' },
      saved: { title: 'Сохраните круг', body: 'Проедьте один полный круг — он сохранится с телеметрией.' },
      analyzed: { title: 'Разберите круг', body: 'Откройте телеметрию своего круга.' },
      compared: { title: 'Сравните два круга', body: 'Выберите второй круг эталоном и посмотрите, где теряется время.' },
      task: { title: 'Начните упражнение', body: 'Сохраните упражнение по своим кругам.' },
    },
    analyse: 'Разобрать', training: 'Открыть тренировку', archive: 'Открыть сессии', demo: 'Смотреть демо', tour: 'Обзор',
    dismiss: 'Скрыть', settings: 'Настройки',
    status: {
      service: 'Локальный сервис не запущен.',
      waiting: 'Ожидание телеметрии от консоли.',
      replay: 'Идёт запись повтора.',
      driving: 'Заезд: круг записывается.',
      receiving: 'Телеметрия поступает.',
    },
    troubleshooting: 'Нет связи?',
    troubleshootingText: 'Проверьте, что PS5 и компьютер в одной сети, GT7 запущена на трассе и UDP-порт 33740 не занят другой программой.',
    storageNote: 'Не удалось сохранить прогресс на этом устройстве.',
  },
};

export function section_text_set(language: string): SectionTextSet {
  return language === 'ru' ? sectionTexts.ru : sectionTexts.en;
}

export function first_session_texts(language: string): FirstSessionTexts {
  return language === 'ru' ? firstSessionTexts.ru : firstSessionTexts.en;
}
