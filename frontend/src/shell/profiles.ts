// The local profiles of the service, and the active one: it names the profile header of every
// request and the namespace of the stored preferences.
import { profile_storage_scope } from '../prefs/storage';
import { answer_read, connection_set_profile, connection_state, service_fetch, service_json } from './connection';
import { answers } from './shapes';

export interface LocalProfile {
  id: string;
  name?: string;
  primary?: boolean;
  guest?: boolean;
  account?: unknown;
  legacy_account?: unknown;
  requires_account?: unknown;
  [member: string]: unknown;
}

export interface LocalProfiles {
  profiles: LocalProfile[];
  active_id: string;
}

let cache: LocalProfiles | null = null;
const listeners = new Set<() => void>();

export function local_profiles_cache(): LocalProfiles | null {
  return cache;
}

export function local_profiles_subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export async function local_profiles_load(): Promise<LocalProfiles | null> {
  if (!connection_state().connected) return null;
  let response: Response;
  try {
    response = await service_fetch('/api/local-profiles', { timeoutMs: 10_000 });
  } catch {
    throw new Error('profiles_unavailable');
  }
  // A service without the profile routes yet (404, 501) has only its primary profile: requests
  // go without the profile header, as they would before the profiles are known.
  if (response.status === 404 || response.status === 501) return null;
  if (!response.ok) throw new Error('profiles_unavailable');
  let body: any;
  try {
    body = answer_read(answers.localProfiles, await response.json(), 'GET /api/local-profiles');
  } catch {
    throw new Error('invalid_local_profiles');
  }
  if (!Array.isArray(body?.profiles) || !body.profiles.some((p: LocalProfile) => p?.id === body.active_id)) {
    throw new Error('invalid_local_profiles');
  }
  cache = body as LocalProfiles;
  for (const l of [...listeners]) l();
  return cache;
}

export function active_profile(): LocalProfile | null {
  return cache?.profiles.find((p) => p.id === cache?.active_id) ?? null;
}

export async function active_profile_apply(): Promise<void> {
  await local_profiles_load();
  const profile = active_profile();
  if (!profile) return;
  connection_set_profile(profile.id);
  profile_storage_scope(profile.id, profile.primary === true);
}

export async function local_profile_activate(profileId: string | null): Promise<void> {
  await service_json('/api/local-profiles/activate', {
    method: 'POST',
    body: profileId === null ? { guest: true } : { id: profileId },
    timeoutMs: 30_000,
    fallback: 'profiles_unavailable',
  });
  window.location.reload();
}

export function profile_is_guest(profile: LocalProfile): boolean {
  if (typeof profile.guest === 'boolean') return profile.guest;
  return !profile.account && !profile.legacy_account && !profile.requires_account;
}
