// The frame's side of the pilot profile: the progress sync while an account is signed in and
// the view carries a sync revision, and the goal and presentation actions.
import { useCallback, useEffect, useRef, useState } from 'react';
import { service_json } from '../shell/connection';
import { answers } from '../shell/shapes';
import { useCommunityAccount } from '../shell/community';
import type { Archive } from '../frame/archive';
import { ProgressSync, progress_sync_request, type SyncState } from './progressSync';

export interface Pilot {
  syncState: SyncState;
  goalFailed: boolean;
  presentationFailed: boolean;
  startGoal(kind: string): void;
  setPresentation(presentation: { title: string; frame: string; pinned: string[] }): void;
}

export function usePilot(archive: Archive): Pilot {
  const { account } = useCommunityAccount();
  const [syncState, setSyncState] = useState<SyncState>('offline');
  const [goalFailed, setGoalFailed] = useState(false);
  const [presentationFailed, setPresentationFailed] = useState(false);
  const username = typeof account?.username === 'string' && account.username !== '' ? account.username : null;
  // The loop belongs to one account: another account (or none) stops it and drops its answers.
  const accountKey = username ? username + '\u0000' + String(account?.member_id ?? '') : null;
  const revision = archive.progression?.sync_revision;
  const hasRevision = typeof revision === 'string' ? revision !== '' : revision !== undefined && revision !== null;
  const merge = useRef(archive.progressionMerge);
  merge.current = archive.progressionMerge;

  useEffect(() => {
    if (!accountKey || !hasRevision) {
      setSyncState('offline');
      return;
    }
    const sync = new ProgressSync({
      request: progress_sync_request,
      onLedger: (ledger) => merge.current(ledger),
      onState: setSyncState,
      now: () => Date.now(),
      setTimer: (run, ms) => setTimeout(run, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
    sync.start();
    return () => sync.stop();
  }, [accountKey, hasRevision]);

  const replace = archive.progressionReplace;
  const startGoal = useCallback((kind: string) => {
    setGoalFailed(false);
    service_json('/api/progression/goal', { method: 'POST', body: { kind }, timeoutMs: 10_000, shape: answers.progression })
      .then((body) => (body?.progression ? replace(body.progression) : setGoalFailed(true)), () => setGoalFailed(true));
  }, [replace]);
  const setPresentation = useCallback((presentation: { title: string; frame: string; pinned: string[] }) => {
    setPresentationFailed(false);
    service_json('/api/progression/profile', { method: 'POST', body: presentation, timeoutMs: 10_000, shape: answers.progression })
      .then((body) => (body?.progression ? replace(body.progression) : setPresentationFailed(true)), () => setPresentationFailed(true));
  }, [replace]);

  return { syncState, goalFailed, presentationFailed, startGoal, setPresentation };
}
