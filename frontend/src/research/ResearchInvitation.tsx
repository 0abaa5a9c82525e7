// The research invitation above the driving screens: shown at a calm moment to a driver with
// enough own sessions, until they join, postpone for a week or decline. Decisions are kept on
// the service and, for postponing and declining, in the profile's storage; a decision the
// service has not confirmed yet waits under the owner's pending key and is sent again first.
import { useCallback, useEffect, useRef, useState } from 'react';
import { service_json } from '../shell/connection';
import { answers } from '../shell/shapes';
import { useCommunityAccount } from '../shell/community';
import { is_desktop_shell } from '../shell/bridge';
import { profile_storage } from '../prefs/storage';
import { useText } from '../i18n';
import { research_request } from './ResearchCard';
import {
  decision_for_import, decision_parse, eligible_session_count, importedKey, invitation_shows, invitationKey,
  laterMs, minimumSessions, pendingKey, research_owner, research_short_text, type LocalDecision, type ResearchStatus,
} from './researchRules';
import { research_texts } from './researchTexts';

const firstPollMs = 10_000;
const repeatMs = 60_000;

export interface ResearchInvitationProps {
  // Service connected, one of the four screens shown, archive loaded, no action running.
  visible: boolean;
  // No live driving and no replay recording.
  idle: boolean;
  sessions: ReadonlyArray<Record<string, any>>;
}

const readLocal = () => decision_parse(profile_storage.get(invitationKey));
const readPending = (owner: string) => decision_parse(profile_storage.get(pendingKey(owner)));

export function ResearchInvitation({ visible, idle, sessions }: ResearchInvitationProps) {
  useText();
  const texts = research_texts();
  const desktop = is_desktop_shell();
  const { account, checking } = useCommunityAccount();
  const owner = research_owner(account);
  const [ready, setReady] = useState(false);
  const [status, setStatus] = useState<ResearchStatus | null>(null);
  const [local, setLocal] = useState<LocalDecision | null>(readLocal);
  const [now, setNow] = useState(() => Date.now());
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const ownerRef = useRef(owner);
  const generation = useRef(0);
  const shownFor = useRef<string | null>(null);

  useEffect(() => {
    ownerRef.current = owner;
    generation.current++;
    shownFor.current = null;
    setStatus(null);
    setReady(false);
    setLocal(readLocal());
  }, [owner]);

  // Readiness: an account is ready at once; a guest first hands a local decision not yet
  // handed over to the service, so that it carries over to a later sign-in.
  useEffect(() => {
    if (!desktop || checking) return;
    if (account) {
      setReady(true);
      return;
    }
    let stopped = false;
    const attempt = async () => {
      const decision = decision_for_import(readLocal());
      const text = decision ? JSON.stringify(decision) : null;
      if (decision && text !== profile_storage.get(importedKey) && !readPending('guest')) {
        try {
          await research_request('/api/community/research/invitation/import', decision);
          profile_storage.set(importedKey, text!);
        } catch {
          // Tried again in a minute.
        }
      }
      if (!stopped) setReady(true);
    };
    void attempt();
    const timer = setInterval(() => void attempt(), repeatMs);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [desktop, checking, account]);

  const eligible = eligible_session_count(sessions);
  const candidate = desktop && visible && idle && ready && eligible >= minimumSessions;

  useEffect(() => {
    if (!candidate) return;
    let stopped = false;
    const poll = async () => {
      const started = generation.current;
      const who = ownerRef.current;
      try {
        const availability = await service_json('/api/community/research/availability', { timeoutMs: 30_000, shape: answers.researchAvailability });
        if (availability?.service_enabled !== true) throw new Error('research_unavailable');
        const pending = readPending(who);
        if (pending && pending.decision !== 'accepted') {
          await research_request('/api/community/research/invitation', { decision: pending.decision });
          profile_storage.set(pendingKey(who), 'null');
          profile_storage.set(invitationKey, JSON.stringify(pending));
          if (who === ownerRef.current) setLocal(pending);
        }
        const answer = await research_request('/api/community/research');
        if (stopped || started !== generation.current || who !== ownerRef.current) return;
        setStatus(answer);
      } catch {
        if (!stopped && who === ownerRef.current) setStatus(null);
      }
      if (!stopped) setNow(Date.now());
    };
    let repeat: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void poll();
      repeat = setInterval(() => void poll(), repeatMs);
    }, firstPollMs);
    return () => {
      stopped = true;
      clearTimeout(first);
      if (repeat) clearInterval(repeat);
    };
  }, [candidate, owner]);

  const shows = candidate && invitation_shows(eligible, status, local, now);

  useEffect(() => {
    if (!shows || shownFor.current === owner) return;
    let stopped = false;
    const send = async () => {
      try {
        await research_request('/api/community/research/invitation', { decision: 'shown' });
        if (!stopped && ownerRef.current === owner) shownFor.current = owner;
        return true;
      } catch {
        return false;
      }
    };
    let timer: ReturnType<typeof setInterval> | undefined;
    void send().then((sent) => {
      if (sent || stopped) return;
      timer = setInterval(() => void send().then((ok) => { if (ok && timer) clearInterval(timer); }), repeatMs);
    });
    return () => {
      stopped = true;
      if (timer) clearInterval(timer);
    };
  }, [shows, owner]);

  const act = useCallback(async (decision: 'accepted' | 'later' | 'never') => {
    if (busy) return;
    const who = ownerRef.current;
    const started = ++generation.current;
    setBusy(true);
    setFailed(false);
    try {
      let answer: ResearchStatus;
      if (decision === 'accepted') {
        profile_storage.remove(pendingKey(who));
        answer = await research_request('/api/community/research', { enabled: true });
      } else {
        const value: LocalDecision = decision === 'later' ? { decision, until: Date.now() + laterMs } : { decision };
        profile_storage.set(pendingKey(who), JSON.stringify(value));
        answer = await research_request('/api/community/research/invitation', { decision });
        profile_storage.remove(pendingKey(who));
        profile_storage.set(invitationKey, JSON.stringify(value));
        if (who === ownerRef.current) setLocal(value);
      }
      if (who === ownerRef.current && started === generation.current) setStatus(answer);
    } catch {
      if (who === ownerRef.current) setFailed(true);
    } finally {
      setBusy(false);
      setNow(Date.now());
    }
  }, [busy]);

  if (!shows) return null;
  return (
    <section className="research-invitation" aria-labelledby="research-invitation-title" role="region">
      <h2 id="research-invitation-title">{texts.inviteTitle}</h2>
      <p>{texts.inviteIntro}</p>
      <p>{research_short_text(texts.consent)}{!account && ' ' + research_short_text(texts.guestNote)}</p>
      <details>
        <summary>{texts.whatData}</summary>
        <p>{texts.dataText}</p>
      </details>
      <div className="row-actions">
        <button type="button" className="primary" disabled={busy} onClick={() => void act('accepted')}>{texts.participate}</button>
        <button type="button" disabled={busy} onClick={() => void act('later')}>{texts.later}</button>
        <button type="button" disabled={busy} onClick={() => void act('never')}>{texts.never}</button>
      </div>
      {failed && <p role="alert">{texts.failed}</p>}
    </section>
  );
}
