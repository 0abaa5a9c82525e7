// The research invitation's rules: who owns a decision, which sessions count, how stored
// decisions are read, and when the card may be shown. Pure functions; the card holds the state.
export const invitationKey = 'quillstep.research-invitation.v1';
export const importedKey = invitationKey + '.imported.v1';
export const pendingKey = (owner: string) => invitationKey + '.pending.' + owner;
// The latest instant a date can name (9999-12-31T23:59:59.999Z).
export const latestUntil = 253_402_300_799_999;
export const laterMs = 604_800_000;
export const minimumSessions = 3;

export type LocalDecision = { decision: 'never' } | { decision: 'accepted' } | { decision: 'later'; until: number };

export interface ResearchStatus {
  enabled: boolean;
  service_enabled: boolean;
  invitation?: unknown;
  invitation_after?: unknown;
  local_queue?: { pending?: unknown; done?: unknown; failed?: unknown };
  [member: string]: unknown;
}

export function research_status_valid(body: unknown): body is ResearchStatus {
  const b = body as Record<string, unknown> | null;
  return !!b && typeof b === 'object' && typeof b.enabled === 'boolean' && typeof b.service_enabled === 'boolean';
}

function validUntil(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= latestUntil;
}

// A stored or parsed decision; anything that is not one of the three shapes is none.
export function decision_read(value: unknown): LocalDecision | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (v.decision === 'never' || v.decision === 'accepted') return { decision: v.decision };
  if (v.decision === 'later' && validUntil(v.until)) return { decision: 'later', until: v.until };
  return null;
}

export function decision_parse(text: string | null): LocalDecision | null {
  if (text === null) return null;
  try {
    return decision_read(JSON.parse(text));
  } catch {
    return null;
  }
}

// The part of a guest's local decision that is handed to the service: "never" or "later".
export function decision_for_import(local: LocalDecision | null): LocalDecision | null {
  return local && local.decision !== 'accepted' ? local : null;
}

export function research_owner(account: { username?: unknown; member_id?: unknown } | null): string {
  if (!account) return 'guest';
  const id = account.member_id;
  const named = (typeof id === 'string' && id !== '') || typeof id === 'number' ? String(id) : String(account.username ?? '');
  return 'member:' + named;
}

function lapCompleted(lap: any): boolean {
  return lap?.is_partial === false && typeof lap?.lap_time_s === 'number' && lap.lap_time_s > 0;
}

export function session_is_eligible(row: Record<string, any>): boolean {
  const id = String(row?.session_id ?? '');
  if (!id || /^(import-|community-|replay-)/.test(id)) return false;
  if (row.status !== 'finished' && row.status !== 'interrupted') return false;
  if (row.imported_at || row.catalog_publication_id) return false;
  if (row.progression_source != null && row.progression_source !== 'own') return false;
  if (row.recording_source != null && row.recording_source !== 'live') return false;
  if (typeof row.laps_completed === 'number') return row.laps_completed > 0;
  return Array.isArray(row.laps) && row.laps.some(lapCompleted);
}

export function eligible_session_count(rows: ReadonlyArray<Record<string, any>>): number {
  return new Set(rows.filter(session_is_eligible).map((r) => String(r.session_id))).size;
}

// Not while driving: no telemetry, or the race stands in a menu, waits or is over; no replay
// recording either way.
export function research_idle(telemetry: boolean, raceState: unknown, replayActive: boolean): boolean {
  if (replayActive) return false;
  return !telemetry || raceState === 'menu' || raceState === 'waiting' || raceState === 'finished';
}

export function invitation_shows(eligible: number, status: ResearchStatus | null, local: LocalDecision | null, now: number): boolean {
  if (eligible < minimumSessions || !status) return false;
  if (status.service_enabled !== true || status.enabled !== false) return false;
  if (status.invitation === 'never' || status.invitation === 'accepted') return false;
  if (status.invitation === 'later') {
    const after = typeof status.invitation_after === 'string' ? Date.parse(status.invitation_after) : NaN;
    if (!Number.isFinite(after) || after > now) return false;
  }
  if (local?.decision === 'never' || local?.decision === 'accepted') return false;
  if (local?.decision === 'later' && now < local.until) return false;
  return true;
}

// The short form of a research text: up to and including its first full stop.
export function research_short_text(text: string): string {
  const m = text.match(/^[^.。]*[.。]/);
  return m ? m[0] : text;
}

export function research_queue_text(queue: ResearchStatus['local_queue'], labels: { pending: string; done: string; failed: string }): string | null {
  if (!queue || typeof queue !== 'object') return null;
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return [
    labels.pending + ': ' + n(queue.pending),
    labels.done + ': ' + n(queue.done),
    labels.failed + ': ' + n(queue.failed),
  ].join(' · ');
}
