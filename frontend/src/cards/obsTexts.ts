// The OBS settings' own text tables, per interface language; a language without one reads English.
import { current_language } from '../i18n';
import { own_texts } from '../i18n/own';

const en = {
  title: 'OBS widgets', enable: 'Enable OBS widgets', ready: 'Ready to connect', unable: 'Unable to start', disabled: 'Disabled',
  retry: 'Retry', load: 'Could not load the OBS widget settings.', save: 'Could not save the OBS widget settings.',
  obs_port_unavailable: 'This port is busy. Choose another, for example 8767, and apply it.',
  obs_config_unreadable: 'The saved widget settings are unreadable. Reset them to continue.',
  obs_save_failed: 'Could not save the OBS widget settings.', obs_invalid_config: 'Enter an integer from 1024 to 65535.',
  reset: 'Reset settings', security: 'Connection and security',
  privacy: 'Widgets are served only on this computer (127.0.0.1). Anyone with a link can view the widget.',
  localPort: 'Local port', applyPort: 'Apply port', renew: 'Renew links',
  renewConfirm: 'Old links will stop working. Replace the URLs of all widgets in OBS after renewing. Continue?',
  renewed: 'Links renewed. Replace them in your OBS sources.', copy: 'Copy link', copied: 'Link copied', manual: 'Copy this link manually',
  previewDemo: 'Preview demo', appearance: 'Source appearance', compact: 'Compact', card: 'Cards', transparency: 'Background transparency',
  prefsFailed: 'Appearance applied but could not be saved on this device.', editor: 'Size and preview', widgetSize: 'Widget size',
  textSize: 'Text size', chartHeight: 'Chart height', wheelSize: 'Steering wheel size', sourceSize: 'OBS source size', resetSizes: 'Reset sizes',
  branding: 'Show QuillStep branding',
  sizeButton: "Adjust size", demoNote: "The preview and “Preview demo” play a built-in recording, so they work without the game.", waitingNote: "Until the game sends telemetry, a widget in OBS shows “Waiting for telemetry”; it fills in as soon as data arrives.", appearanceHelp: "Style and transparency apply to every widget link: copy the links again or apply them in OBS after a change.", layoutHelp: "Sizes are kept per widget. Larger text, chart or wheel enlarge the widget box; set the OBS source size shown for it.", brandingHelp: "The branding choice is kept per widget and carried in its link.", desc_speed: "Speed, gear and engine RPM.", desc_pedals: "Throttle and brake on one chart over the last 10 seconds. Coasting indicator.", desc_steering: "Steering angle when the telemetry provides it.", desc_timing: "Current, last and best lap. Delta to the session best.", desc_fuel: "Fuel remaining and estimated laps when consumption is available.", desc_tyres: "Four colour-coded tyres. Temperature in °C or °F.", desc_inputs: "Shared throttle/brake chart, coasting and steering in a single source.", desc_delta: "Time difference to the session best at the same track position. Negative is faster; positive is slower.", desc_forecast: "Range and consumption from recent complete laps without refuelling. Warnings below 2 and 1 laps remaining.", desc_speedometer: "Round speed dial with car name.", desc_tachometer: "Round RPM dial with four tyre temperatures.", desc_pedals_split: "Throttle and brake on two separate 0–100% charts over 10 seconds.",
  tyreScale: 'Same tyre scale as the app: blue <60 °C · green 60–95 °C · orange >95–110 °C · red >110 °C. Missing data is grey. This is a temperature scale, not a grip measurement.',
  manualHelp: 'In OBS: Sources → + → Browser. Paste the widget URL and set the width and height shown below. Transparent background, 30 FPS.',
  connectTitle: 'Connect to OBS',
  connectHelp: 'In OBS, open Tools → WebSocket Server Settings, enable the server and enter its port and password here. OBS 28 or newer; this computer only.',
  obsPort: 'Port', password: 'Password', savedPassword: 'Saved securely on this device', remember: 'Remember password on this device', connect: 'Connect',
  scene: 'Scene', widget: 'Widget to configure', existing: 'Existing widget in this scene', choose: 'Choose a source', noMatch: 'No matching widget in this scene',
  create: 'Add widget to scene', apply: 'Apply in OBS', refresh: 'Refresh scenes', disconnect: 'Disconnect', forget: 'Forget saved password',
  auto: 'Automatically apply changes to the selected widget', autoHelp: 'Changes are sent 650 ms after you stop adjusting.',
  placement: 'Position, scale, rotation and cropping stay as set in OBS.', created: 'Widget added to the selected scene.', applied: 'Changes applied in OBS.',
  obs_connect_failed: 'Could not connect. Start OBS and check its WebSocket port.',
  obs_connection_lost: 'OBS disconnected. Reconnect; automatic updates are paused.',
  obs_timeout: 'OBS did not respond in time. Refresh the scene before retrying.',
  obs_auth_failed: 'The OBS password was not accepted. Check it in OBS WebSocket settings.',
  obs_protocol: 'This OBS connection is incompatible. Use OBS 28 or newer.', obs_not_connected: 'Connect to OBS first.',
  obs_credentials_save_failed: 'Could not securely save the password. Try without remembering it.',
  obs_config_corrupt: 'Saved connection settings are unreadable. Use Forget saved password to reset them.',
  obs_control_busy: 'Another OBS operation is still running. Please wait.', obs_invalid_request: 'Check the port and widget settings.',
  obs_overlay_disabled: 'Enable OBS widgets first.',
  obs_collection_changed: 'The OBS scene collection changed. Refresh scenes and select the destination again.',
  obs_source_missing: 'The source or scene changed. Refresh the list and select it again.',
  obs_name_conflict: 'A source with this name already exists. Refresh the scene before retrying.',
  obs_update_uncertain: 'Could not confirm the change. Refresh the scene before retrying.',
  obs_scene_too_complex: 'This scene has too many nested groups. Choose a simpler scene.',
  obs_request_failed: 'OBS could not complete the operation. Refresh the scene and try again.',
  'Invalid overlay address': 'Invalid overlay address', 'Invalid overlay key': 'Invalid overlay key',
  speed: 'Speed and gear', pedals: 'Throttle, brake and coasting', steering: 'Steering angle', timing: 'Lap timing', fuel: 'Fuel',
  tyres: 'Tyre temperatures', inputs: 'Pedals + steering', delta: 'Lap delta', forecast: 'Fuel forecast', speedometer: 'Speedometer',
  tachometer: 'Tachometer', pedals_split: 'Pedals · separate charts',
};

const ru: typeof en = {
  title: 'Виджеты OBS', enable: 'Включить виджеты OBS', ready: 'Готово к подключению', unable: 'Не удалось запустить', disabled: 'Выключено',
  retry: 'Повторить', load: 'Не удалось загрузить настройки виджетов OBS.', save: 'Не удалось сохранить настройки виджетов OBS.',
  obs_port_unavailable: 'Этот порт занят. Выберите другой, например 8767, и примените его.',
  obs_config_unreadable: 'Сохранённые настройки виджетов не читаются. Сбросьте их, чтобы продолжить.',
  obs_save_failed: 'Не удалось сохранить настройки виджетов OBS.', obs_invalid_config: 'Введите целое число от 1024 до 65535.',
  reset: 'Сбросить настройки', security: 'Подключение и безопасность',
  privacy: 'Виджеты доступны только на этом компьютере (127.0.0.1). Любой, у кого есть ссылка, может открыть виджет.',
  localPort: 'Локальный порт', applyPort: 'Применить порт', renew: 'Обновить ссылки',
  renewConfirm: 'Старые ссылки перестанут работать. После обновления замените адреса всех виджетов в OBS. Продолжить?',
  renewed: 'Ссылки обновлены. Замените их в источниках OBS.', copy: 'Копировать ссылку', copied: 'Ссылка скопирована', manual: 'Скопируйте ссылку вручную',
  previewDemo: 'Демо-просмотр', appearance: 'Вид источника', compact: 'Компактный', card: 'Карточки', transparency: 'Прозрачность фона',
  prefsFailed: 'Вид применён, но не сохранён на этом устройстве.', editor: 'Размер и просмотр', widgetSize: 'Размер виджета',
  textSize: 'Размер текста', chartHeight: 'Высота графика', wheelSize: 'Размер руля', sourceSize: 'Размер источника OBS', resetSizes: 'Сбросить размеры',
  branding: 'Показывать логотип QuillStep',
  sizeButton: "Настроить размер", demoNote: "Просмотр и «Демо-просмотр» воспроизводят встроенную запись, поэтому работают без игры.", waitingNote: "Пока игра не передаёт телеметрию, виджет в OBS показывает «Ожидание телеметрии»; он заполнится, как только придут данные.", appearanceHelp: "Стиль и прозрачность действуют для всех ссылок виджетов: после изменения скопируйте ссылки снова или примените их в OBS.", layoutHelp: "Размеры хранятся для каждого виджета. Больший текст, график или руль увеличивают рамку виджета; задайте в OBS показанный размер источника.", brandingHelp: "Выбор логотипа хранится для каждого виджета и передаётся в его ссылке.", desc_speed: "Скорость, передача и обороты двигателя.", desc_pedals: "Газ и тормоз на одном графике за последние 10 секунд. Индикатор наката.", desc_steering: "Угол руля, когда телеметрия его передаёт.", desc_timing: "Текущий, последний и лучший круг. Дельта к лучшему кругу заезда.", desc_fuel: "Остаток топлива и оценка кругов, когда известен расход.", desc_tyres: "Четыре шины с цветовой шкалой. Температура в °C или °F.", desc_inputs: "Общий график газа и тормоза, накат и руль в одном источнике.", desc_delta: "Разница времени с лучшим кругом заезда в той же точке трассы. Минус — быстрее, плюс — медленнее.", desc_forecast: "Запас хода и расход по последним полным кругам без дозаправки. Предупреждения, когда осталось меньше 2 и 1 круга.", desc_speedometer: "Круглая шкала скорости с названием машины.", desc_tachometer: "Круглая шкала оборотов с температурами четырёх шин.", desc_pedals_split: "Газ и тормоз на двух отдельных графиках 0–100% за 10 секунд.",
  connectTitle: 'Подключение к OBS', obsPort: 'Порт', password: 'Пароль', savedPassword: 'Надёжно сохранён на этом устройстве',
  remember: 'Запомнить пароль на этом устройстве', connect: 'Подключить', scene: 'Сцена', widget: 'Настраиваемый виджет',
  existing: 'Виджет в этой сцене', choose: 'Выберите источник', noMatch: 'В этой сцене нет такого виджета', create: 'Добавить виджет в сцену',
  apply: 'Применить в OBS', refresh: 'Обновить сцены', disconnect: 'Отключить', forget: 'Забыть сохранённый пароль',
  auto: 'Автоматически применять изменения к выбранному виджету', created: 'Виджет добавлен в выбранную сцену.', applied: 'Изменения применены в OBS.',
  obs_connect_failed: 'Не удалось подключиться. Запустите OBS и проверьте порт WebSocket.', obs_not_connected: 'Сначала подключитесь к OBS.',
  obs_auth_failed: 'OBS не принял пароль. Проверьте его в настройках WebSocket.', obs_request_failed: 'OBS не выполнил операцию. Обновите сцену и повторите.',
  tyreScale: 'Та же шкала шин, что в приложении: синий <60 °C · зелёный 60–95 °C · оранжевый >95–110 °C · красный >110 °C. Нет данных — серый. Это шкала температуры, а не измерение сцепления.',
  manualHelp: 'В OBS: Источники → + → Браузер. Вставьте адрес виджета и укажите ширину и высоту, показанные ниже. Прозрачный фон, 30 FPS.',
  connectHelp: 'В OBS откройте Сервис → Настройки сервера WebSocket, включите сервер и введите здесь его порт и пароль. OBS 28 или новее; только этот компьютер.',
  autoHelp: 'Изменения отправляются через 650 мс после последней правки.',
  placement: 'Положение, масштаб, поворот и обрезка остаются такими, как заданы в OBS.',
  obs_connection_lost: 'OBS отключился. Подключитесь снова; автоматические обновления приостановлены.',
  obs_timeout: 'OBS не ответил вовремя. Обновите сцену перед повтором.',
  obs_protocol: 'Это подключение к OBS несовместимо. Используйте OBS 28 или новее.',
  obs_credentials_save_failed: 'Не удалось надёжно сохранить пароль. Попробуйте без запоминания.',
  obs_config_corrupt: 'Сохранённые настройки подключения не читаются. Сбросьте их кнопкой «Забыть сохранённый пароль».',
  obs_control_busy: 'Другая операция OBS ещё выполняется. Подождите.',
  obs_invalid_request: 'Проверьте порт и настройки виджета.',
  obs_overlay_disabled: 'Сначала включите виджеты OBS.',
  obs_collection_changed: 'Коллекция сцен OBS изменилась. Обновите сцены и снова выберите место.',
  obs_source_missing: 'Источник или сцена изменились. Обновите список и выберите снова.',
  obs_name_conflict: 'Источник с таким именем уже есть. Обновите сцену перед повтором.',
  obs_update_uncertain: 'Не удалось подтвердить изменение. Обновите сцену перед повтором.',
  obs_scene_too_complex: 'В этой сцене слишком много вложенных групп. Выберите сцену проще.',
  'Invalid overlay address': 'Неверный адрес виджетов', 'Invalid overlay key': 'Неверный ключ виджетов',
  speed: 'Скорость и передача', pedals: 'Газ, тормоз и накат', steering: 'Угол руля', timing: 'Время круга', fuel: 'Топливо',
  tyres: 'Температура шин', inputs: 'Педали + руль', delta: 'Дельта круга', forecast: 'Прогноз топлива', speedometer: 'Спидометр',
  tachometer: 'Тахометр', pedals_split: 'Педали · отдельные графики',
};

export type ObsTexts = typeof en;

export const obsTexts: Record<string, ObsTexts> = { en, ru, ...own_texts('obs') };

export function obs_texts(): typeof en {
  const language = current_language().split('-')[0];
  return { ...en, ...(obsTexts[language] ?? {}) };
}

export function obs_error_text(code: string, texts: typeof en): string {
  return (texts as Record<string, string>)[code] && code.startsWith('obs_') ? (texts as Record<string, string>)[code] : texts.obs_request_failed;
}
