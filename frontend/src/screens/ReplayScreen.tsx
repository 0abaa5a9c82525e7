// Starting, naming and following a recording of the game's replay.
import { useEffect, useRef, useState } from 'react';
import { useText } from '../i18n';
import { replay_reason_text, replay_status_label, replay_time, type ReplayRecorder } from './replay';

export function ReplayScreen({ recorder, onOpenSession }: { recorder: ReplayRecorder; onOpenSession(id: string): void }) {
  const { t } = useText();
  const { state, available, busy, error } = recorder;
  const active = state?.active === true;
  const [name, setName] = useState('');
  const [driver, setDriver] = useState('');
  const [startedId, setStartedId] = useState<string | null>(null);
  const [pressed, setPressed] = useState(false);
  const lastActiveId = useRef<string | null>(null);

  useEffect(() => {
    if (active && state?.session_id && state.session_id !== lastActiveId.current) {
      lastActiveId.current = state.session_id;
      setName(state.display_name ?? '');
      setDriver(state.driver_name ?? '');
    }
    if (!active) lastActiveId.current = null;
  }, [active, state?.session_id, state?.display_name, state?.driver_name]);

  useEffect(() => {
    if (active && state?.session_id && pressed) setStartedId(state.session_id);
  }, [active, state?.session_id, pressed]);

  const followed = active || (startedId !== null && state?.session_id === startedId) ? state : null;
  const locked = active || busy || !available;
  const savedLaps = typeof followed?.saved_laps === 'number' ? followed.saved_laps : 0;

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setPressed(true);
    if (active) await recorder.command('stop', {});
    else await recorder.command('start', { display_name: name.trim(), driver_name: driver.trim() });
  };

  return (
    <section className="screen replay-screen" data-section-help-target="replay">
      <form className="settings-card" onSubmit={submit}>
        <h2>{t('Запись повтора')}</h2>
        <p className="replay-status" role="status">{t(replay_status_label(state, available))}</p>
        <label>
          <span>{t('Название записи')}</span>
          <input maxLength={120} value={active ? state?.display_name ?? '' : name} disabled={locked}
            onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          <span>{t('Пилот повтора')}</span>
          <input maxLength={120} value={active ? state?.driver_name ?? '' : driver} disabled={locked}
            onChange={(e) => setDriver(e.target.value)} />
        </label>
        <div className="row-actions">
          {active ? (
            <button type="submit" disabled={busy || !available}>{t('Остановить запись')}</button>
          ) : (
            <button type="submit" disabled={busy || !available}>{t('Начать запись')}</button>
          )}
          <button type="button" disabled={!followed?.session_id || savedLaps < 1}
            onClick={() => followed?.session_id && onOpenSession(followed.session_id)}>
            {t('Открыть запись в архиве')}
          </button>
        </div>
        {pressed && error && <p role="alert">{t(error)}</p>}
      </form>
      <div className="settings-card replay-workspace">
        <p>{followed?.track_name || t('Трасса не определена')}</p>
        <dl className="figures">
          <div><dt>{t('Записано кругов')}</dt><dd>{savedLaps}</dd></div>
          <div><dt>{t('Текущий круг')}</dt><dd>{active ? replay_time(followed?.elapsed_s) : '--'}</dd></div>
          <div><dt>{t('Последний круг')}</dt><dd>{replay_time(followed?.last_lap_s)}</dd></div>
        </dl>
        {active && state?.reason && <p className="replay-reason">{t(replay_reason_text(state.reason))}</p>}
      </div>
    </section>
  );
}
