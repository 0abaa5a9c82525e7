// The community account state shared by the screens.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { answer_read, connection_state, service_fetch } from './connection';
import { answers, route_shape } from './shapes';
import { local_profiles_load } from './profiles';

export interface CommunityAccount {
  username: string;
  [member: string]: unknown;
}

export interface CommunityAccountState {
  account: CommunityAccount | null;
  checking: boolean;
  error: string | null;
  refresh(): Promise<void>;
  signIn(username: string, password: string, bindProfile: boolean, claimProfileId: string | null): Promise<void>;
  signOut(): Promise<void>;
  clearError(): void;
}

const Context = createContext<CommunityAccountState | null>(null);

async function readJson(response: Response): Promise<any> {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

export function CommunityAccountProvider({ children }: { children: ReactNode }) {
  const [account, setAccount] = useState<CommunityAccount | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Bumped by every sign-in and sign-out: an account answer asked for before it is stale.
  const generation = useRef(0);

  const query = useCallback(async (signal?: AbortSignal) => {
    const asked = generation.current;
    const stale = () => signal?.aborted === true || asked !== generation.current;
    if (!connection_state().connected) {
      setAccount(null);
      return;
    }
    setChecking(true);
    try {
      const response = await service_fetch('/api/community/account', { signal, timeoutMs: 30_000 });
      const body = await readJson(response);
      if (response.ok) answer_read(answers.communityAccount, body, 'GET /api/community/account');
      if (stale()) return;
      if (!response.ok) {
        setError(typeof body?.detail === 'string' ? body.detail : 'community_unavailable');
        return;
      }
      if (body?.authenticated === true && typeof body?.account?.username === 'string') {
        await local_profiles_load().catch(() => null);
        if (!stale()) setAccount(body.account);
      } else {
        setAccount(null);
      }
    } catch {
      if (!stale()) setError('community_unavailable');
    } finally {
      if (!signal?.aborted) setChecking(false);
    }
  }, []);

  useEffect(() => {
    const controller = new AbortController();
    void query(controller.signal);
    return () => controller.abort();
  }, [query]);

  const post = useCallback(async (path: string, body: unknown) => {
    const response = await service_fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      timeoutMs: 30_000,
    }).catch(() => null);
    const answer = response ? await readJson(response) : null;
    if (response?.ok) answer_read(route_shape('POST', path), answer, 'POST ' + path);
    return { ok: !!response?.ok, answer };
  }, []);

  const value = useMemo<CommunityAccountState>(() => ({
    account,
    checking,
    error,
    refresh: () => query(),
    clearError: () => setError(null),
    async signIn(username, password, bindProfile, claimProfileId) {
      const mine = ++generation.current;
      const { ok, answer } = await post('/api/community/login', {
        username, password, bind_profile: bindProfile, claim_profile_id: claimProfileId,
      });
      if (!ok || typeof answer?.account?.username !== 'string') {
        const code = typeof answer?.detail === 'string' ? answer.detail : 'community_unavailable';
        setError(code);
        throw new Error(code);
      }
      await local_profiles_load().catch(() => null);
      if (mine !== generation.current) return;
      if (answer.profile_changed === true) window.location.reload();
      else setAccount(answer.account);
    },
    async signOut() {
      const mine = ++generation.current;
      const { ok, answer } = await post('/api/community/logout', {});
      if (mine !== generation.current) return;
      if (!ok) {
        const code = typeof answer?.detail === 'string' ? answer.detail : 'community_unavailable';
        setError(code);
        throw new Error(code);
      }
      if (answer?.profile_changed === true) window.location.reload();
      else setAccount(null);
    },
  }), [account, checking, error, post, query]);

  return <Context.Provider value={value}>{children}</Context.Provider>;
}

export function useCommunityAccount(): CommunityAccountState {
  const value = useContext(Context);
  if (!value) throw new Error('CommunityAccountProvider is missing');
  return value;
}
