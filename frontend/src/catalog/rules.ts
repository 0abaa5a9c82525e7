// Rules of publishing a session and browsing the public catalog: the publication's default
// title and snapshot, the error texts of the community answers, the catalog's choice lists and
// its preview check, the addresses of the website's pages, and what the frame shows after an
// imported session arrives.
import { website_url } from '../config';
import { open_external_url } from '../shell/bridge';
import { cleanComparableLaps, formatLapTime, sameTrackAndCar, shownLapNumber, type Lap, type Run } from '../analysis/lapRules';
import { achievement_texts, progression_frame, progression_title } from '../pilot/progressionTexts';
import { code_text, communitySignInErrorTexts } from '../pilot/pilotRules';

// The largest snapshot the service accepts from the dialog, in bytes of its JSON text.
export const publicationSnapshotLimit = 16_777_216;

export type Visibility = 'private' | 'link' | 'public';

function cut(text: string, length: number): string {
  const chars = Array.from(text);
  return chars.length > length ? chars.slice(0, length).join('') : text;
}

// The session's name for titles: display name, else track name, else the given fallback word.
export function publication_session_name(session: Record<string, any>, fallback: string): string {
  const name = [session?.display_name, session?.track_name].find((v) => typeof v === 'string' && v.trim() !== '');
  return (name as string | undefined) ?? fallback;
}

// The title the form starts with for the whole session (lap null) or one lap.
export function publication_default_title(session: Record<string, any>, lap: Lap | null, words: { session: string; lap: string }): string {
  const name = publication_session_name(session, words.session);
  if (!lap) return cut(name, 100);
  return cut(`${cut(name, 65)} · ${words.lap} ${shownLapNumber(lap)} · ${formatLapTime(lap.lap_time_s)}`, 100);
}

// The laps that may be published on their own.
export function publishable_laps(laps: Lap[] | undefined): Lap[] {
  return (laps ?? []).filter((l) => l?.is_partial === false);
}

export type SnapshotResult = { ok: true; text: string } | { ok: false; code: 'invalid_lap_selection' | 'import_too_large' };

// The request body: the whole session (its row with the loaded run's laps, stats and pit stops)
// or one complete lap without its full telemetry, as JSON with two-space indentation.
export function publication_snapshot(row: Record<string, any>, run: Run | null, lapNumber: number | null): SnapshotResult {
  const source = { ...(row ?? {}), ...(run ?? {}) };
  let document: Record<string, unknown>;
  if (lapNumber === null) {
    document = { ...(row ?? {}), laps: run?.laps ?? [], stats: run?.stats ?? {}, pit_stops: run?.pit_stops ?? [] };
  } else {
    const lap = (run?.laps ?? []).find((l: Lap) => l?.lap_number === lapNumber);
    if (!lap || lap.is_partial !== false) return { ok: false, code: 'invalid_lap_selection' };
    const { full_telemetry: _dropped, ...kept } = lap;
    document = {
      session_id: source.session_id, track_name: source.track_name, car_name: source.car_name, car_id: source.car_id,
      car_category: source.car_category, recording_source: source.recording_source, imported_at: source.imported_at,
      catalog_publication_id: source.catalog_publication_id, laps: [kept],
    };
  }
  const text = JSON.stringify(document, null, 2);
  // Each UTF-16 unit is at most three bytes: only texts near the limit need counting.
  if (text.length * 3 > publicationSnapshotLimit && new TextEncoder().encode(text).length > publicationSnapshotLimit) {
    return { ok: false, code: 'import_too_large' };
  }
  return { ok: true, text };
}

// The query of POST /api/community/publish.
export function publication_query(title: string, description: string, visibility: Visibility, lapNumber: number | null): Record<string, string | number> {
  const query: Record<string, string | number> = { title: title.trim(), description: description.trim(), visibility };
  if (lapNumber !== null) query.lap_number = lapNumber;
  return query;
}

export interface PublicationResult {
  url: string;
  title?: string;
  track_name?: string;
  car_name?: string;
  lap_count?: number;
  best_lap_s?: number;
}

// The outcome of the publish request from its status and answer: the result, or the error code.
export function publication_outcome(ok: boolean, answer: any): { result: PublicationResult } | { code: string } {
  if (ok && typeof answer?.url === 'string' && answer.url !== '') return { result: answer as PublicationResult };
  return { code: typeof answer?.detail === 'string' && answer.detail ? answer.detail : 'community_unavailable' };
}

const communityErrorTexts: Record<string, string> = {
  ...communitySignInErrorTexts,
  website_update_required: 'Обновите сайт, чтобы включить публикацию из приложения.',
  publication_consent_required: 'Подтвердите публичную публикацию заезда.',
  complete_lap_required: 'В этой сессии нет завершённых кругов для публикации.',
  community_limits: 'Сессия превышает ограничения публикации.',
  import_too_large: 'Файл сессии превышает 16 МБ.',
  storage_full: 'Хранилище публикаций заполнено.',
  invalid_import: 'Сессию не удалось проверить. Выберите другой заезд.',
  invalid_publication: 'Проверьте название и комментарий.',
};

// The text key for a community error code of the dialog (publication_limit has its own line).
export function publication_error_text(code: string): string {
  return code_text(communityErrorTexts, code);
}

// The account's publication limit when `publication_policy.limit` is a whole number.
export function publication_limit(account: Record<string, any> | null): number | null {
  const limit = account?.publication_policy?.limit;
  return typeof limit === 'number' && Number.isInteger(limit) && limit >= 0 ? limit : null;
}

export function publication_beta(account: Record<string, any> | null): boolean {
  return account?.publication_policy?.beta !== false;
}

// ---- addresses of the website ----

// A page of the community website in the user's language; empty while no website is set.
export function website_page(path: string, language: string): string {
  return website_url(path, language);
}

// A player's public profile page: the id is one percent-encoded path segment, so it can never
// leave the profiles folder of the website.
export function author_profile_url(authorId: unknown, language: string): string {
  if (typeof authorId !== 'string' && typeof authorId !== 'number') return '';
  const id = String(authorId);
  if (!id) return '';
  return website_page('/players/' + encodeURIComponent(id) + '/', language);
}

// What a catalog card shows beside the author's name from `author_presentation`: the frame (its
// id for the colour and its name), the title badge and one marker per pinned achievement, all
// labelled with the progression texts of the interface language. Anything that is not a text
// id is left out, and repeated pins are shown once.
export interface AuthorShowcase {
  frame: { id: string; label: string } | null;
  title: string | null;
  pinned: { id: string; label: string }[];
}

export function author_showcase(presentation: unknown): AuthorShowcase {
  const p = presentation && typeof presentation === 'object' && !Array.isArray(presentation) ? (presentation as Record<string, unknown>) : {};
  const frameId = typeof p.frame === 'string' && /^[a-z0-9_]+$/.test(p.frame) && p.frame !== 'none' ? p.frame : null;
  const titleId = typeof p.title === 'string' && p.title !== '' ? p.title : null;
  const ids = Array.isArray(p.pinned) ? p.pinned.filter((v): v is string => typeof v === 'string' && v !== '') : [];
  // A title or frame this version does not know reads as its id rather than as a text key.
  const known = (text: string, key: string, id: string) => (text === key ? id : text);
  return {
    frame: frameId ? { id: frameId, label: known(progression_frame(frameId), 'frame_' + frameId, frameId) } : null,
    title: titleId ? known(progression_title(titleId), 'title_' + titleId, titleId) : null,
    pinned: [...new Set(ids)].map((id) => ({ id, label: achievement_texts(id).name })),
  };
}

export function author_is_link(item: Record<string, any>): boolean {
  const id = item?.author_id;
  return (typeof id === 'string' ? id !== '' : typeof id === 'number') && item?.author_profile_public !== false;
}

// Opens an outside address: http and https only, through the shell's opener, falling back to a
// new browser window when the shell cannot open it. Anything else is refused ("invalid_url").
export async function open_link(address: string): Promise<void> {
  try {
    await open_external_url(address);
  } catch (error) {
    if ((error as Error)?.message === 'invalid_url') throw error;
    // The address passed the opener's check; a new window is the fallback.
    window.open(new URL(address).href, '_blank', 'noopener,noreferrer');
  }
}

// ---- the catalog ----

export interface CatalogQuery {
  page: number;
  q: string;
  track: string;
  car: string;
  version: number;
}

export function catalog_query_key(q: CatalogQuery): string {
  return JSON.stringify([q.page, q.q, q.track, q.car, q.version]);
}

// The choices of a filter list: the answer's values and the current choice, without empty or
// repeated values, after the "all" entry (the empty value).
export function catalog_choices(values: unknown, current: string): string[] {
  const out: string[] = [];
  for (const v of [...(Array.isArray(values) ? values : []), current]) {
    if (typeof v === 'string' && v.trim() !== '' && !out.includes(v)) out.push(v);
  }
  return ['', ...out];
}

export function catalog_size_text(bytes: unknown): string {
  return typeof bytes === 'number' && Number.isFinite(bytes) ? (bytes / 1024 / 1024).toFixed(1) + ' MiB' : '—';
}

// A usable preview has its publication and a session with at least one lap.
export function catalog_preview_valid(answer: any): boolean {
  return !!answer && typeof answer.publication === 'object' && answer.publication !== null &&
    Array.isArray(answer.session?.laps) && answer.session.laps.length > 0;
}

export interface ImportPlan {
  // The session to select, the comparison session (null for none), and laps A and B.
  select: string;
  comparison: string | null;
  lapA: number | null;
  lapB: number | null;
}

// Where an imported run opens: beside the current run as its comparison when both are of the
// same track and car, otherwise on its own with its best clean lap as lap A.
export function catalog_import_plan(imported: Run, current: Run | null): ImportPlan {
  const importedBest = cleanComparableLaps([imported])[0]?.lap ?? null;
  if (current && current.session_id !== imported.session_id && sameTrackAndCar(current, imported)) {
    const currentBest = cleanComparableLaps([current])[0]?.lap ?? null;
    return { select: current.session_id, comparison: imported.session_id, lapA: currentBest?.lap_number ?? null, lapB: importedBest?.lap_number ?? null };
  }
  return { select: imported.session_id, comparison: null, lapA: importedBest?.lap_number ?? null, lapB: null };
}
