// The "open recording" dialog for recording files handed to the desktop application: the
// service inspects the file without storing it, the dialog previews it, and the driver adds it
// to the current profile or closes it. A recording already in the archive opens directly. The
// file stays queued until the dialog is closed.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useText } from '../i18n';
import { desktop_error_text, desktop_invoke, is_desktop_shell } from '../shell/bridge';
import { answer_read, api_path, service_fetch } from '../shell/connection';
import { route_shape } from '../shell/shapes';
import { active_profile } from '../shell/profiles';
import { recordErrorText } from '../record/recordErrorText';
import { formatLapTime, lapTopSpeed, shownLapNumber, type Lap, type Run } from '../analysis/lapRules';
import { AnalysisPage } from '../analysis/AnalysisPage';
import { analysis_sources, session_name } from '../analysis/frameWiring';
import { Modal } from '../catalog/Modal';
import { UnitSystem, unit_format } from '../prefs/units';
import { lapHasTrajectory, lapIsPartial } from './sessionList';
import { TrackPreview } from './TrackPreview';

interface Pending { id: number; name: string }
interface DialogState { pending: Pending; file: Uint8Array | null; preview: Record<string, any> | null; error: string | null }

// The dialog's own wording for an oversized recording; every other code as everywhere else.
export function externalErrorText(code: unknown): string {
  const text = code instanceof Error ? code.message : typeof code === 'string' ? code : '';
  if (text === 'import_too_large') return 'Запись превышает лимит размера или количества отсчётов.';
  return recordErrorText(code);
}

async function postRecording(kind: 'inspect' | 'import', name: string, bytes: Uint8Array, fallback: string, member: string) {
  const response = await service_fetch(api_path(['api', 'runs', kind], { filename: name }), {
    method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: bytes as BodyInit, timeoutMs: 600_000,
  });
  let body: any = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (!response.ok || !body?.[member]) throw new Error(typeof body?.detail === 'string' ? body.detail : fallback);
  answer_read(route_shape('POST', '/api/runs/' + kind), body, 'POST /api/runs/' + kind);
  return body;
}

function asBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  throw new Error('file_unavailable');
}

// `onOpenSession` opens a session on the sessions screen: one just imported leads the list, and
// one the archive already held is said to be so.
export function ExternalRecordingDialog({ onOpenSession }: {
  onOpenSession(id: string, imported?: boolean, alreadyArchived?: boolean): Promise<void> | void;
}) {
  const { t } = useText();
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [busy, setBusy] = useState(false);
  // While the file is being added the dialog cannot be closed: the import goes on regardless.
  const [adding, setAdding] = useState(false);
  const shown = useRef(false);
  const polling = useRef(false);
  // The frame's callback changes with every render; the poll keeps one timer for the window.
  const openSession = useRef(onOpenSession);
  openSession.current = onOpenSession;

  const fail = (error: unknown) => setDialog((d) => (d ? { ...d, error: externalErrorText(error) } : d));

  const poll = useCallback(async () => {
    if (polling.current || shown.current) return;
    polling.current = true;
    try {
      const next = await desktop_invoke<Pending | null>('external_file_next');
      if (!next || typeof next.id !== 'number') return;
      shown.current = true;
      setDialog({ pending: next, file: null, preview: null, error: null });
      setBusy(true);
      try {
        let bytes: Uint8Array;
        try {
          bytes = asBytes(await desktop_invoke('external_file_read', { id: next.id }));
        } catch (error) {
          throw new Error(desktop_error_text(error));
        }
        setDialog((d) => (d ? { ...d, file: bytes } : d));
        const body = await postRecording('inspect', next.name, bytes, 'invalid_record', 'preview');
        const existing = body.existing_session_id;
        if (typeof existing === 'string' && existing) {
          await openSession.current(existing, false, true);
          await desktop_invoke('external_file_done', { id: next.id });
          shown.current = false;
          setDialog(null);
          return;
        }
        setDialog((d) => (d ? { ...d, preview: body.preview } : d));
      } catch (error) {
        fail(error);
      } finally {
        setBusy(false);
      }
    } catch {
      // The queue could not be read: asked again at the next poll.
    } finally {
      polling.current = false;
    }
  }, []);

  useEffect(() => {
    if (!is_desktop_shell()) return;
    void poll();
    const timer = setInterval(() => void poll(), 750);
    return () => clearInterval(timer);
  }, [poll]);

  const close = useCallback(async () => {
    if (!dialog) return;
    try {
      await desktop_invoke('external_file_done', { id: dialog.pending.id });
      shown.current = false;
      setDialog(null);
    } catch {
      setDialog((d) => (d ? { ...d, error: 'Не удалось открыть запись. Повторите попытку.' } : d));
    }
  }, [dialog]);

  const add = async () => {
    if (!dialog?.file || busy) return;
    setBusy(true);
    setAdding(true);
    try {
      const body = await postRecording('import', dialog.pending.name, dialog.file, 'import_save_failed', 'run');
      await openSession.current(body.run.session_id, true, body.already_exists === true);
      await desktop_invoke('external_file_done', { id: dialog.pending.id });
      shown.current = false;
      setDialog(null);
    } catch (error) {
      fail(error);
    } finally {
      setBusy(false);
      setAdding(false);
    }
  };

  if (!dialog) return null;
  const p = dialog.preview;
  const profile = active_profile();
  const player = profile ? (profile.primary ? t('Основной профиль') : profile.name ?? profile.id) : '';
  return (
    <Modal label={t('Открыть запись')} locked={adding} onClose={() => void close()} className="recording-preview external-recording" closeIcon={false}>
        <h2>{t('Открыть запись')}</h2>
        <p className="recording-preview-title">{p?.display_name || p?.track_name || dialog.pending.name}</p>
        {busy && <p role="status">{t('Загрузка…')}</p>}
        {dialog.error && <p role="alert">{t(dialog.error)}</p>}
        {p && (
          <>
            <dl className="session-stats">
              <div><dt>{t('Трасса')}</dt><dd>{p.track_name || '—'}</dd></div>
              <div><dt>{t('Машина')}</dt><dd>{p.car_name || '—'}</dd></div>
              <div><dt>{t('Круги')}</dt><dd>{p.laps_count ?? '—'}</dd></div>
              <div><dt>{t('Лучший круг')}</dt><dd data-testid="preview-best">{formatLapTime(p.best_lap_s)}</dd></div>
            </dl>
            <p>{t('Запись ещё не добавлена в архив этого игрока.')}</p>
            {player && <p>{t('Игрок')}: <strong>{player}</strong></p>}
            {p.session && <SessionPanel run={p.session} />}
          </>
        )}
        <div className="row-actions recording-preview-actions">
          <button type="button" disabled={busy || !p || !dialog.file} onClick={() => void add()}>{t('Добавить в текущий профиль')}</button>
          <button type="button" disabled={adding} onClick={() => void close()}>{t('Закрыть')}</button>
        </div>
    </Modal>
  );
}

// A single recorded session: its laps with the track outline, and the analysis page on this
// session alone (as session A and B), with nothing looked up in the archive.
export function SessionPanel({ run }: { run: Run }) {
  const { t } = useText();
  const [tab, setTab] = useState<'laps' | 'trajectories' | 'telemetry'>('laps');
  const [lapA, setLapA] = useState<number | null>(null);
  const units = UnitSystem.read();
  const laps: Lap[] = [...(run?.laps ?? [])].sort((a, b) => a.lap_number - b.lap_number);
  const outlineLap = laps.find(lapHasTrajectory);
  const tabs = [['laps', 'Круги'], ['trajectories', 'Траектории'], ['telemetry', 'Телеметрия']] as const;
  return (
    <div className="session-panel">
      <div role="tablist" className="session-panel-tabs">
        {tabs.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => setTab(id)}>{t(label)}</button>
        ))}
      </div>
      {tab === 'laps' && (
        <div role="tabpanel" className="session-panel-laps">
          {outlineLap && <TrackPreview points={outlineLap.trace_points} className="session-outline" width={200} height={120} strokeWidth={1.5} />}
          <div className="lap-table-box">
            <table className="lap-table">
              <thead><tr><th className="lap-label">{t('Круг')}</th><th>{t('Время')}</th><th>S1</th><th>S2</th><th>S3</th><th>Vmax</th><th>{t('Расход')}</th><th /></tr></thead>
              <tbody>
                {laps.map((lap) => (
                  <tr key={lap.lap_number} data-lap={lap.lap_number}>
                    <td className="lap-label">{shownLapNumber(lap)}{lapIsPartial(lap) ? ' · ' + t('НЕПОЛНЫЙ') : ''}</td>
                    <td className="lap-time">{formatLapTime(lap.lap_time_s)}</td>
                    {[0, 1, 2].map((i) => <td key={i}>{formatLapTime(lap.sectors?.[i])}</td>)}
                    <td>{unit_format(units, 'speed', lapTopSpeed(lap), 0)}</td>
                    <td>{unit_format(units, 'volume', lap.fuel_used_l, 2)}</td>
                    <td><button type="button" disabled={!lapHasTrajectory(lap)} onClick={() => { setLapA(shownLapNumber(lap)); setTab('trajectories'); }}>{t('Анализ')}</button></td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </div>
      )}
      {tab !== 'laps' && (
        <div role="tabpanel" className="session-panel-analysis">
          <SessionAnalysis page={tab} run={run} lapA={lapA} />
        </div>
      )}
    </div>
  );
}

function SessionAnalysis({ page, run, lapA }: { page: 'trajectories' | 'telemetry'; run: Run; lapA: number | null }) {
  const id = typeof run.session_id === 'string' && run.session_id ? run.session_id : 'preview';
  const sources = useMemo(() => analysis_sources([{ ...run, session_id: id }]), [run, id]);
  const none = () => undefined;
  return (
    <AnalysisPage page={page} sessionId={id} sessionName={session_name(run)} laps={run.laps ?? []} sources={sources} loading={false}
      initialLapA={lapA} initialLapB={null} comparisonId={null} comparisonLaps={null} comparisonLoading={false} comparisonError={null}
      archiveLookups={false} onSessionChange={none} onComparisonChange={none} onBestLap={none} onSwap={none} />
  );
}
