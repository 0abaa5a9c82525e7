// The research participation card of the settings: the switch, the local upload queue and the
// erase action. The service keeps the consent and runs the uploads; the card reads and changes
// the state, dropping answers that a later change or another account has overtaken.
import { useCallback, useEffect, useRef, useState } from 'react';
import { service_json } from '../shell/connection';
import { route_shape } from '../shell/shapes';
import { useCommunityAccount } from '../shell/community';
import { useConfirm } from '../panels/ConfirmDialog';
import { useText } from '../i18n';
import { research_queue_text, research_short_text, research_status_valid, type ResearchStatus } from './researchRules';
import { research_texts } from './researchTexts';

const pollMs = 30_000;

export async function research_request(path: string, body?: unknown): Promise<ResearchStatus> {
  const method = body === undefined ? 'GET' : 'POST';
  const answer = await service_json(path, { method, body, timeoutMs: 30_000, shape: route_shape(method, path) });
  if (!research_status_valid(answer)) throw new Error('invalid_research_state');
  return answer;
}

export function ResearchCard({ visible }: { visible: boolean }) {
  useText();
  const texts = research_texts();
  const { account } = useCommunityAccount();
  const confirm = useConfirm();
  const [state, setState] = useState<ResearchStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const generation = useRef(0);
  const accountName = account?.username ?? null;
  const accountRef = useRef(accountName);

  // An account change cancels what is pending and starts from nothing.
  useEffect(() => {
    accountRef.current = accountName;
    generation.current++;
    setState(null);
    setBusy(false);
  }, [accountName]);

  const poll = useCallback(async () => {
    const started = generation.current;
    const owner = accountRef.current;
    try {
      const answer = await research_request('/api/community/research');
      if (started !== generation.current || owner !== accountRef.current) return;
      setState(answer);
      setFailed(false);
    } catch {
      if (started === generation.current && owner === accountRef.current) setFailed(true);
    }
  }, []);

  useEffect(() => {
    if (!visible) return;
    void poll();
    const timer = setInterval(() => void poll(), pollMs);
    return () => clearInterval(timer);
  }, [visible, poll, accountName]);

  const change = async (path: string, body: unknown) => {
    const started = ++generation.current;
    const owner = accountRef.current;
    setBusy(true);
    try {
      const answer = await research_request(path, body);
      if (started !== generation.current || owner !== accountRef.current) return;
      setState(answer);
      setFailed(false);
    } catch {
      if (started === generation.current && owner === accountRef.current) setFailed(true);
    } finally {
      if (started === generation.current) setBusy(false);
    }
  };

  const erase = async () => {
    const agreed = await confirm({
      title: texts.erase, confirmLabel: texts.erase, description: texts.eraseText, subject: accountName ?? undefined,
    });
    if (agreed) await change('/api/community/research/erase', {});
  };

  const enabled = state?.enabled === true;
  const switchDisabled = busy || !state || (state.service_enabled === false && !enabled);
  const queue = research_queue_text(state?.local_queue, { pending: texts.pending, done: texts.done, failed: texts.failedCount });
  return (
    <section className="settings-card research-card" aria-labelledby="research-card-title">
      <h2 id="research-card-title">{texts.title}</h2>
      <p>{research_short_text(texts.consent)}</p>
      {!account && <p className="research-guest">{research_short_text(texts.guestNote)}</p>}
      <label className="settings-row">
        <input type="checkbox" role="switch" checked={enabled} disabled={switchDisabled}
          onChange={(e) => void change('/api/community/research', { enabled: e.target.checked })} />
        <span>{texts.switchLabel}</span>
      </label>
      {state?.service_enabled === false && <p>{texts.unavailable}</p>}
      {queue && <p className="research-queue">{queue}</p>}
      <details>
        <summary>{texts.whatData}</summary>
        <p>{texts.dataText}</p>
        {!account && <p>{texts.guestNote}</p>}
      </details>
      <div className="row-actions">
        <button type="button" className="danger" disabled={busy || !state} onClick={() => void erase()}>{texts.erase}</button>
      </div>
      {failed && <p role="alert">{texts.failed}</p>}
    </section>
  );
}
