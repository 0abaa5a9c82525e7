// The user's side of self-update: check on mount, offer a found version (toast or settings),
// download with progress, stop the service with the user's choice about unsaved data, install.
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { Download, RefreshCw, X } from 'lucide-react';
import { useText } from '../i18n';
import { appVersion } from '../version';
import { desktop_error_text, desktop_invoke, is_desktop_shell, open_external_url, updater, type UpdateFound } from '../shell/bridge';
import { connection_load, connection_state } from '../shell/connection';
import { diagnostics_report } from '../diagnostics/recorder';
import { website_url } from '../config';
import { hotfix_label, release_notes_text } from './update';

type Activity = 'idle' | 'checking' | 'downloading' | 'installing';

function useUpdateController() {
  const [configured, setConfigured] = useState(connection_state().updatesConfigured);
  const [update, setUpdate] = useState<UpdateFound | null>(null);
  const [activity, setActivity] = useState<Activity>('idle');
  const [checked, setChecked] = useState(false);
  const [errorKind, setErrorKind] = useState<'check' | 'install' | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [toastDismissed, setToastDismissed] = useState(false);
  const [choiceOpen, setChoiceOpen] = useState(false);
  const [recoveryNote, setRecoveryNote] = useState(false);
  const mounted = useRef(true);
  const activityRef = useRef<Activity>('idle');
  const setAct = (a: Activity) => {
    activityRef.current = a;
    if (mounted.current) setActivity(a);
  };

  useEffect(() => {
    mounted.current = true;
    if (!is_desktop_shell()) return;
    (async () => {
      setAct('checking');
      try {
        const isConfigured = (await desktop_invoke<boolean>('desktop_updates_configured')) === true;
        if (!mounted.current) return;
        setConfigured(isConfigured);
        if (isConfigured) {
          const found = await updater.check(15_000);
          if (!mounted.current) {
            if (found) void updater.close(found.rid).catch(() => undefined);
            return;
          }
          setUpdate(found ?? null);
          setChecked(true);
        }
      } catch (error) {
        diagnostics_report('ERROR', 'updater.check', error);
        if (mounted.current) setErrorKind('check');
      } finally {
        setAct('idle');
      }
    })();
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = async (allowDataLoss = false) => {
    if (activityRef.current !== 'idle') return;
    if (!configured && !errorKind) return;
    if (allowDataLoss && !choiceOpen) return;
    setChoiceOpen(false);
    setRecoveryNote(false);
    const known = update;
    setAct(known ? 'downloading' : 'checking');
    setErrorKind(null);
    setProgress(null);
    let backendStopped = false;
    try {
      if (known) {
        let total = 0;
        let done = 0;
        await updater.download(known.rid, (event) => {
          if (event.event === 'Started') total = event.data.contentLength ?? 0;
          else if (event.event === 'Progress') done += event.data.chunkLength;
          if (mounted.current) setProgress(total > 0 ? Math.min(100, (done / total) * 100) : null);
        });
        setAct('installing');
        const outcome = await desktop_invoke<string>('stop_desktop_backend', { allowDataLoss });
        if (outcome === 'recovery_saved') setRecoveryNote(true);
        backendStopped = true;
        await updater.install(known.rid);
      } else {
        const found = await updater.check(15_000);
        setUpdate(found ?? null);
        setChecked(true);
        setToastDismissed(false);
      }
    } catch (error) {
      diagnostics_report('ERROR', known ? 'updater.install' : 'updater.check', error);
      if (backendStopped) {
        await connection_load().catch((e) => diagnostics_report('ERROR', 'updater.restart', e));
      }
      setErrorKind(known ? 'install' : 'check');
      if (desktop_error_text(error) === 'update_save_failed') setChoiceOpen(true);
    } finally {
      setAct('idle');
    }
  };

  return { configured, update, activity, checked, errorKind, progress, toastDismissed, setToastDismissed,
    choiceOpen, setChoiceOpen, recoveryNote, run };
}

type UpdateController = ReturnType<typeof useUpdateController>;
const UpdateContext = createContext<UpdateController | null>(null);

// One update state for the screens' whole life: the general settings card shows its form, every
// other place its toast.
export function UpdateProvider({ children }: { children: ReactNode }) {
  const controller = useUpdateController();
  return <UpdateContext.Provider value={controller}>{children}</UpdateContext.Provider>;
}

interface PanelProps {
  settingsForm?: boolean;
  recoveryForm?: boolean;
}

export function UpdatePanel(props: PanelProps) {
  const shared = useContext(UpdateContext);
  return shared ? <UpdateView c={shared} {...props} /> : <OwnUpdatePanel {...props} />;
}

function OwnUpdatePanel(props: PanelProps) {
  return <UpdateView c={useUpdateController()} {...props} />;
}

function UpdateView({ c, settingsForm = false, recoveryForm = false }: PanelProps & { c: UpdateController }) {
  const { t, tf, language } = useText();
  const { configured, update, activity, checked, errorKind, progress, toastDismissed, setToastDismissed,
    setChoiceOpen, choiceOpen, recoveryNote, run } = c;
  if (!is_desktop_shell()) return null;
  const label = activity === 'checking' ? t('Проверка обновлений…')
    : activity === 'installing' ? t('Установка обновления…')
      : activity === 'downloading' ? t('Загрузка…')
        : update ? t('Установить обновление') : t('Проверить обновления');
  const errorText = errorKind === 'check' ? t('Не удалось проверить обновления.')
    : errorKind === 'install' ? t('Не удалось обновить приложение.') : null;
  const disabled = activity !== 'idle' || (!configured && !errorKind);
  const notes = update ? release_notes_text(update.body, update.rawJson, language) : null;
  const bar = activity === 'downloading' && (
    <progress className="update-progress" aria-label={t('Загрузка обновления')} max={100} value={progress ?? undefined} />
  );
  const open = (path: string, source: string) =>
    open_external_url(website_url(path, language)).catch((e) => diagnostics_report('ERROR', source, e));

  const choice = choiceOpen && (
    <section className="update-recovery-choice" role="alert">
      <p><strong>{t('Не удалось сохранить заезд ни в архив, ни в аварийную копию.')}</strong></p>
      <p>{t('Можно повторить сохранение или обновиться с возможной потерей несохранённых данных. Ранее сохранённые заезды останутся.')}</p>
      <div className="row-actions">
        <button type="button" onClick={() => { setChoiceOpen(false); void run(false); }}>{t('Повторить')}</button>
        <button type="button" onClick={() => setChoiceOpen(false)}>{t('Отмена')}</button>
        <button type="button" onClick={() => void run(true)}>{t('Обновить без сохранения')}</button>
      </div>
    </section>
  );
  const note = recoveryNote && <p role="status">{t('Аварийная копия сохранена. Данные будут восстановлены при следующем запуске.')}</p>;

  if (settingsForm || recoveryForm) {
    return (
      <section className="settings-card update-panel">
        <h2>{t('Обновления')}</h2>
        <div className="settings-row">
          <span>QuillStep · {appVersion}</span>
          <button type="button" disabled={disabled} onClick={() => void run(false)}>
            {update ? <Download size={16} aria-hidden /> : <RefreshCw size={16} aria-hidden />} {label}
          </button>
        </div>
        {!configured && <p className="muted">{t('Обновления не настроены.')}</p>}
        {update && <p>{tf('Версия {{version}} готова к установке.', { version: update.version })}</p>}
        {checked && !update && !errorKind && <p className="muted">{t('Установлена последняя версия.')}</p>}
        {notes && <p className="update-notes">{notes}</p>}
        {bar}
        {errorText && <p role="alert">{errorText}</p>}
        {note}
        {recoveryForm && (
          <p>
            <a href="#download" onClick={(e) => { e.preventDefault(); void open('/download/', 'updater.open_download'); }}>
              {t('Скачать установщик с сайта')}
            </a>{' · QuillStep'}
          </p>
        )}
        {choice}
      </section>
    );
  }
  if (!update || toastDismissed) return <>{choice}{note}</>;
  return (
    <div className="update-toast" role="status">
      <strong>{hotfix_label(update.rawJson, language) ?? t('Доступно обновление')}</strong>
      <p>{tf('Версия {{version}} готова к установке.', { version: update.version })}</p>
      <a href="#releases" onClick={(e) => { e.preventDefault(); void open('/releases/', 'updater.open_release_notes'); }}>{t('Что нового')}</a>
      {bar}
      {errorText && <p role="alert">{errorText}</p>}
      <div className="row-actions">
        <button type="button" disabled={disabled} onClick={() => void run(false)}><Download size={16} aria-hidden /> {label}</button>
        <button type="button" title={t('Позже')} aria-label={t('Позже')} onClick={() => setToastDismissed(true)}><X size={16} aria-hidden /></button>
      </div>
      {choice}
      {note}
    </div>
  );
}
