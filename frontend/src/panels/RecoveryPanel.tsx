// The panel above every page: follows the backend's phase, the storage state and pending
// incidents, and re-mounts the screens when the service came back under a new connection.
import { useEffect, useRef, useState } from 'react';
import { desktop_invoke, is_desktop_shell } from '../shell/bridge';
import { connection_update, type Connection } from '../shell/connection';
import { useText } from '../i18n';
import { recovery_texts } from './recoveryTexts';

interface Incident {
  id: string;
  kind: string;
}

interface DesktopStatus {
  phase: string;
  connection: Connection | null;
  storageFailed?: boolean;
}

export function RecoveryPanel({ onReconnect }: { onReconnect: () => void }) {
  const { language } = useText();
  const texts = recovery_texts(language);
  const [phase, setPhase] = useState('running');
  const [storageFailed, setStorageFailed] = useState(false);
  const [incident, setIncident] = useState<Incident | null>(null);
  const [preview, setPreview] = useState('');
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [reference, setReference] = useState('');
  const lastIncidentId = useRef<string | null>(null);
  const busyRef = useRef(false);
  const reconnect = useRef(onReconnect);
  reconnect.current = onReconnect;
  const previewRef = useRef<HTMLPreElement>(null);

  useEffect(() => {
    if (!is_desktop_shell()) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const [status, pending] = await Promise.all([
          desktop_invoke<DesktopStatus>('desktop_status'),
          desktop_invoke<Incident | null>('pending_incident'),
        ]);
        if (stopped) return;
        setPhase(status.phase);
        // A busy answer may leave the storage state out: the last known one stays.
        if (typeof status.storageFailed === 'boolean') setStorageFailed(status.storageFailed);
        const id = pending?.id ?? null;
        if (id !== lastIncidentId.current) {
          lastIncidentId.current = id;
          setPreview('');
          setFailed(false);
        }
        setIncident(pending ?? null);
        if (status.connection && connection_update(status.connection)) reconnect.current();
      } catch {
        if (!stopped) setPhase('blocked');
      } finally {
        if (!stopped) timer = setTimeout(poll, 2000);
      }
    };
    void poll();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    if (preview) previewRef.current?.focus();
  }, [preview]);

  if (!is_desktop_shell()) return null;

  const act = async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setFailed(false);
    try {
      await work();
    } catch {
      setFailed(true);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const degraded = phase !== 'running' && phase !== 'stopped';
  return (
    <div className="recovery-stack" aria-label={texts.title}>
      {storageFailed && <div className="recovery-notice" role="alert">{texts.storage}</div>}
      {degraded && (
        <div className="recovery-notice" role="status">
          <span>{storageFailed ? texts.storageBlocked : phase === 'blocked' ? texts.blocked : texts.restoring}</span>
          {phase === 'blocked' && (
            <button type="button" disabled={busy} onClick={() => act(async () => {
              await desktop_invoke('retry_desktop_backend');
              setPhase('recovering');
            })}>{texts.retry}</button>
          )}
        </div>
      )}
      {incident && (
        <div className="recovery-notice recovery-incident">
          <strong>{texts.title}</strong>
          <p>{texts.privacy}</p>
          {preview && <pre className="recovery-preview" tabIndex={0} ref={previewRef}>{preview}</pre>}
          <div className="recovery-actions">
            {preview ? (
              <button type="button" disabled={busy} onClick={() => act(async () => {
                const ref = await desktop_invoke<string>('send_incident', { id: incident.id, consent: true });
                setReference(String(ref));
                setIncident(null);
                setPreview('');
              })}>{texts.send}</button>
            ) : (
              <button type="button" disabled={busy} onClick={() => act(async () => {
                setPreview(String(await desktop_invoke<string>('preview_incident', { id: incident.id })));
              })}>{texts.inspect}</button>
            )}
            <button type="button" disabled={busy} onClick={() => act(async () => {
              await desktop_invoke('dismiss_incident', { id: incident.id });
              setIncident(null);
              setPreview('');
            })}>{texts.dismiss}</button>
          </div>
        </div>
      )}
      {failed && <div className="recovery-notice" role="alert">{texts.failed}</div>}
      {reference && (
        <div className="recovery-notice" role="status">
          <span>{texts.sent} {reference}</span>
          <button type="button" onClick={() => setReference('')}>{texts.dismiss}</button>
        </div>
      )}
    </div>
  );
}
