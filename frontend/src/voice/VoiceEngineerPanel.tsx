// The "voice engineer" tab of the settings: language and voice, the voice package of that
// language, the test and the switch, and the additional settings with one switch per call-out.
// Every change goes through the store; the panel keeps only the last voice status reply.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useText } from '../i18n';
import { own_texts } from '../i18n/own';
import { answer_read, api_path, service_fetch } from '../shell/connection';
import { answers } from '../shell/shapes';
import {
  calloutSwitches, engineerLanguageNames, engineerLanguages, packageSizeText, voiceFallbackNames, voiceLists,
  type CalloutSwitch, type EngineerLanguage,
} from './settings';
import type { VoiceEngineerStore } from './store';

// The panel's own texts, one "|"-joined row per language in a fixed order; English for the rest.
const panelTextNames = ['languageStep', 'packageStep', 'testStep', 'ready', 'hint', 'checking', 'additional', 'announcements', 'notInstalled'] as const;
type PanelTexts = Record<(typeof panelTextNames)[number], string>;
export const panelTextRows: Record<string, string> = {
  ru: ['Язык и голос', 'Голосовой пакет', 'Проверка и включение', 'Голосовой пакет установлен',
    'Сначала скачайте пакет выбранного языка. Затем проверьте голос и включите инженера.', 'Проверка голосового пакета…',
    'Дополнительные настройки', 'Объявления инженера', 'Пакет не установлен'].join('|'),
  en: 'Language and voice|Voice package|Test and enable|Voice package installed|Download the selected language package first. ' +
    'Then test the voice and enable the engineer.|Checking voice package…|Additional settings|Engineer announcements|Package not installed',
  ...own_texts('voicePanel'),
};

export function panelTexts(language: string): PanelTexts {
  const parts = (panelTextRows[language] ?? panelTextRows.en).split('|');
  if (parts.length !== panelTextNames.length || parts.some((p) => !p.trim())) throw new Error('Invalid voice translations');
  return Object.fromEntries(panelTextNames.map((n, i) => [n, parts[i]])) as PanelTexts;
}

const switchLabels: Record<CalloutSwitch, string> = {
  starting_position: 'Стартовая позиция', position: 'Позиция в реальном времени', position_on_lap: 'Позиция по итогам круга',
  lap: 'Время завершённого круга', lap_diff: 'Разница с прошлым кругом', lap_number: 'Номер круга', remaining_laps: 'Оставшиеся круги',
  best: 'Лучший круг сессии', fuel: 'Мало топлива', fuel_estimate: 'Оценка запаса топлива', refueled: 'Заправка обнаружена',
  paused: 'Пауза', cold_tires: 'Холодные шины', warm_tires: 'Шины прогрелись', hot_tires: 'Перегрев шин', race_start: 'Старт гонки',
  race_finish: 'Финиш и прощание', pit_average: 'Среднее время круга на пит-стопе', encourage_pit: 'Поощрение на пит-стопе',
  fast_lap: 'Поощрение за быстрый круг', sector_delta: 'Дельта времени сектора', crash: 'Обнаружение сильного удара',
  connection: 'Потеря связи', goal_completed: 'Поздравлять с выполнением цели',
};

const unavailable = 'Голосовой инженер недоступен. Проверьте голосовой пакет и повторите проверку.';
const downloadFailedText = 'Не удалось загрузить голоса. Повторите загрузку.';

interface PackageInfo { status?: string; progress?: number; phase?: string; bytes?: number; license?: string }
interface StatusReply { packages?: Record<string, PackageInfo>; voices?: { id: string; name?: string }[] }

export function useVoiceState(store: VoiceEngineerStore) {
  return useSyncExternalStore((l) => store.subscribe(l), () => store.getState());
}

export function VoiceEngineerPanel({ store, onSetupRequired }: { store: VoiceEngineerStore; onSetupRequired(): void }) {
  const { t, language: interfaceLanguage } = useText();
  const state = useVoiceState(store);
  const s = state.settings;
  const texts = panelTexts(interfaceLanguage);
  const [reply, setReply] = useState<StatusReply | null>(null);
  const [starting, setStarting] = useState(false);
  const [statusFailed, setStatusFailed] = useState(false);
  const [downloadFailed, setDownloadFailed] = useState(false);
  const startingRef = useRef(false);

  useEffect(() => {
    let running = false;
    const controller = new AbortController();
    const poll = async () => {
      if (running) return;
      running = true;
      try {
        const response = await service_fetch('/api/engineer/voices', { signal: controller.signal, timeoutMs: 10_000 });
        if (!response.ok) throw new Error('status');
        const body = answer_read(answers.voices, await response.json(), 'GET /api/engineer/voices') as StatusReply;
        setReply(body);
        setStatusFailed(false);
        const statuses: Record<string, string> = {};
        for (const [l, p] of Object.entries(body?.packages ?? {})) if (typeof p?.status === 'string') statuses[l] = p.status;
        store.setPackageStatuses(statuses);
      } catch {
        if (controller.signal.aborted) return;
        setStatusFailed(true);
        store.setPackageStatuses(null);
      } finally {
        running = false;
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), 2000);
    return () => {
      clearInterval(timer);
      controller.abort();
    };
  }, [store]);

  const pkg = reply?.packages?.[s.language];
  const ready = !!reply && !statusFailed && pkg?.status === 'ready';
  const downloading = pkg?.status === 'downloading';
  const header = ready ? texts.ready : statusFailed ? t(unavailable) : reply ? (downloading ? t('Загрузка голосов') : texts.notInstalled) : texts.checking;
  const voiceName = (id: string) => reply?.voices?.find((v) => v.id === id)?.name || voiceFallbackNames[id] || id;

  const download = async () => {
    if (startingRef.current) return;
    startingRef.current = true;
    setStarting(true);
    try {
      const response = await service_fetch(api_path(['api', 'engineer', 'packages', s.language]), { method: 'POST', timeoutMs: 30_000 });
      if (!response.ok) throw new Error('refused');
      setDownloadFailed(false);
      setReply((r) => ({ ...(r ?? {}), packages: { ...(r?.packages ?? {}), [s.language]: { ...(r?.packages?.[s.language] ?? {}), status: 'downloading', progress: 0 } } }));
    } catch {
      setDownloadFailed(true);
    } finally {
      startingRef.current = false;
      setStarting(false);
    }
  };
  const setEnabled = (on: boolean) => {
    if (on && !ready) return onSetupRequired();
    store.updateSettings({ enabled: on });
    if (on) void store.unlockAudio();
  };
  const setAutoStart = (on: boolean) => {
    if (!on) return store.updateSettings({ auto_start: false });
    if (!ready) return onSetupRequired();
    store.updateSettings({ auto_start: true, enabled: true });
    void store.unlockAudio();
  };
  const phaseText = pkg?.phase === 'runtime' ? 'Загрузка компонентов синтеза…' : pkg?.phase === 'extracting' ? 'Распаковка компонентов синтеза…' : 'Загрузка голосов';
  const size = packageSizeText(pkg?.bytes);

  return (
    <section className="settings-card voice-engineer" aria-label={t('Голосовой инженер')}>
      <h2>{t('Голосовой инженер')}</h2>
      <p role="status" aria-live="polite" data-testid="voice-status">{header}</p>
      <div className="voice-step">
        <h3>{texts.languageStep}</h3>
        <label className="settings-row">
          <input type="checkbox" checked={s.follow_app_language} onChange={(e) => {
            store.updateSettings({ follow_app_language: e.target.checked });
            if (e.target.checked) store.followAppLanguage(interfaceLanguage);
          }} />
          <span>{t('Следовать языку приложения')}</span>
        </label>
        <label className="settings-row">
          <span>{t('Язык инженера')}</span>
          <select value={s.language} onChange={(e) => {
            const language = e.target.value as EngineerLanguage;
            store.updateSettings({ language, voice: voiceLists[language][0], follow_app_language: false });
          }}>
            {engineerLanguages.map((l) => <option key={l} value={l}>{engineerLanguageNames[l]}</option>)}
          </select>
        </label>
        <label className="settings-row">
          <span>{t('Голос')}</span>
          <select value={s.voice} onChange={(e) => store.updateSettings({ voice: e.target.value })}>
            {voiceLists[s.language].map((id) => <option key={id} value={id}>{voiceName(id)}</option>)}
          </select>
        </label>
      </div>
      <div className="voice-step" id="engineer-voice-setup" tabIndex={-1}>
        <h3>{texts.packageStep}</h3>
        {ready ? <p>{texts.ready}</p> : (
          <>
            <p>{t('Загрузятся компоненты только для выбранного языка. Общие библиотеки используются повторно; после подготовки интернет не нужен.')}</p>
            {pkg && !downloading && (size || pkg.license) && <p data-testid="voice-package-size">{[size, pkg.license].filter(Boolean).join(' · ')}</p>}
            {downloading ? (
              <div>
                <p role="status">{t(phaseText)}</p>
                <progress max={100} value={pkg?.progress ?? 0} />
                <span>{Math.round(pkg?.progress ?? 0)}%</span>
              </div>
            ) : (
              <button type="button" disabled={!reply || statusFailed || starting} onClick={() => void download()}>{t('Скачать голоса')}</button>
            )}
            {(downloadFailed || pkg?.status === 'error') && <p role="alert">{t(downloadFailedText)}</p>}
          </>
        )}
      </div>
      <div className="voice-step">
        <h3>{texts.testStep}</h3>
        {!ready && <p className="muted">{texts.hint}</p>}
        <label className="settings-row switch">
          <input type="checkbox" role="switch" checked={s.enabled} disabled={!ready && !s.enabled} onChange={(e) => setEnabled(e.target.checked)} />
          <span>{t('Включить инженера')}</span>
        </label>
        <div className="row-actions">
          <button type="button" disabled={!ready || state.preparing} onClick={() => void store.testVoice()}>{t('Проверить голос')}</button>
          <button type="button" disabled={!state.preparing && !state.speaking} onClick={() => store.stopSpeech()}>{t('Остановить')}</button>
          {s.enabled && !state.unlocked && <button type="button" onClick={() => void store.unlockAudio()}>{t('Включить звук')}</button>}
        </div>
        {state.preparing && <p role="status">{t('Подготовка голоса…')}</p>}
        <p aria-live="polite" className="voice-caption" data-testid="voice-caption">{state.caption}</p>
        {(statusFailed || state.error) && <p role="alert">{t(unavailable)}</p>}
      </div>
      <details className="voice-step">
        <summary>{texts.additional}</summary>
        <p className="muted">{t('По умолчанию язык инженера совпадает с языком приложения. Для неподдерживаемых языков используется английский.')}</p>
        <div className="settings-card">
          <h4>{t('Автозапуск')}</h4>
          <label className="settings-row switch">
            <input type="checkbox" role="switch" checked={s.auto_start} disabled={!ready && !s.auto_start} onChange={(e) => setAutoStart(e.target.checked)} />
            <span>{t('Подключать инженера при запуске')}</span>
          </label>
        </div>
        <div className="settings-card">
          <h4>{t('Имя пилота')}</h4>
          <input type="text" maxLength={24} autoComplete="nickname" value={s.driver_name} aria-label={t('Имя пилота')}
            onChange={(e) => store.updateSettings({ driver_name: e.target.value })} />
          <label className="settings-row">
            <input type="checkbox" checked={s.driver_name_enabled} onChange={(e) => store.updateSettings({ driver_name_enabled: e.target.checked })} />
            <span>{t('Использовать имя пилота')}</span>
          </label>
        </div>
        <label className="settings-row">
          <input type="checkbox" checked={s.radio} onChange={(e) => store.updateSettings({ radio: e.target.checked })} />
          <span>{t('Эффект рации')}</span>
        </label>
        {(['speech_gain', 'beep_gain'] as const).map((key) => (
          <label key={key} className="settings-row">
            <span>{t(key === 'speech_gain' ? 'Громкость речи' : 'Громкость сигнала связи')}</span>
            <input type="range" min={0} max={1} step={0.05} value={s[key]} disabled={key === 'beep_gain' && !s.radio}
              style={{ ['--range-progress' as string]: Math.round(s[key] * 100) + '%' }}
              onChange={(e) => store.updateSettings({ [key]: Number(e.target.value) })} />
            <span>{Math.round(s[key] * 100)}%</span>
          </label>
        ))}
        <fieldset>
          <legend>{texts.announcements}</legend>
          {calloutSwitches.map((key) => (
            <label key={key} className="settings-row">
              <input type="checkbox" checked={s[key]} onChange={(e) => store.updateSettings({ [key]: e.target.checked })} />
              <span>{t(switchLabels[key])}</span>
            </label>
          ))}
        </fieldset>
      </details>
      {state.saveFailed && <p role="alert">{t('Не удалось сохранить настройки голоса. Они действуют до перезапуска.')}</p>}
    </section>
  );
}
