// The rules behind the pilot profile, the account button and the account dialog, apart from
// their views: names, avatars, levels, goal numbers, pinning, the session recap and the track
// progress chart, and the texts of the account and profile-switch failures.
import type { TextSource } from '../i18n';
import type { CommunityAccount } from '../shell/community';
import type { LocalProfile } from '../shell/profiles';
import { website_url } from '../config';

const text = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const obj = (v: unknown): Record<string, any> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, any>) : {});

// The name on the account button: the account's, else the active profile's account or legacy
// account, else null (the caller shows "Гость").
export function account_display_name(account: CommunityAccount | null, profile: LocalProfile | null): string | null {
  return text(account?.username) ?? text(obj(profile?.account).username) ?? text(profile?.account)
    ?? text(obj(profile?.legacy_account).username) ?? text(profile?.legacy_account);
}

// The avatar: an http(s) image address of the account, else the name's first character in upper
// case, else nothing (the caller shows a person icon).
export function account_avatar(account: CommunityAccount | null, name: string | null): { image: string } | { letter: string } | null {
  const address = text(account?.avatar_url);
  if (address) {
    try {
      const url = new URL(address);
      if (url.protocol === 'https:' || url.protocol === 'http:') return { image: url.href };
    } catch {
      // Not an address: the letter stands in.
    }
  }
  const first = name ? Array.from(name.trim())[0] : undefined;
  return first ? { letter: first.toLocaleUpperCase() } : null;
}

export function account_tooltip(checking: boolean, error: string | null, name: string | null, signedIn: boolean): TextSource[] {
  if (checking) return ['Проверяем вход…'];
  if (error) return [account_error_text(error)];
  if (signedIn && name) return ['Вы вошли как', name];
  return ['Без входа в аккаунт'];
}

// The public pilot page of an account with a member id; empty without one or without a website.
export function pilot_page_url(account: CommunityAccount | null, language: string): string {
  const id = account?.member_id;
  if (!(typeof id === 'string' && id !== '') && !(finite(id) && Number.isInteger(id))) return '';
  const base = website_url('/pilots/' + encodeURIComponent(String(id)), language);
  return base;
}

// The web service's sign-in and reachability errors, as the account and publication dialogs show them.
export const communitySignInErrorTexts: Record<string, string> = {
  invalid_credentials: 'Неверное имя пользователя, email или пароль.',
  invalid_request: 'Проверьте имя пользователя и пароль.',
  unauthorized: 'Сеанс входа истёк. Войдите снова.',
  rate_limited: 'Слишком много попыток. Попробуйте позже.',
  community_unavailable: 'Сайт временно недоступен. Проверьте интернет и попробуйте снова.',
  invalid_community_response: 'Сайт временно недоступен. Проверьте интернет и попробуйте снова.',
  community_request_failed: 'Сайт временно недоступен. Проверьте интернет и попробуйте снова.',
  secure_credential_store_unavailable: 'Не удалось безопасно сохранить вход в Windows.',
};

// A code's text from a table of the service's codes; codes the table does not hold read the
// general failure (a code is outside input: "constructor" is not a text of the table).
export function code_text(table: Record<string, string>, code: string): string {
  return Object.prototype.hasOwnProperty.call(table, code) ? table[code] : 'Не удалось выполнить запрос. Попробуйте ещё раз.';
}

export const accountErrorTexts: Record<string, string> = {
  ...communitySignInErrorTexts,
  account_has_local_profile: 'Этот аккаунт уже привязан к другому игроку на этом устройстве.',
  profile_account_mismatch: 'Этот игрок привязан к другому аккаунту.',
  profile_link_confirmation_required: 'Подтвердите привязку данных игрока к аккаунту.',
  profile_reauthentication_required: 'Войдите в аккаунт этого игрока ещё раз.',
};

export function account_error_text(code: string): string {
  return code_text(accountErrorTexts, code);
}

export function profile_switch_error_text(code: string): string {
  switch (code) {
    case 'profile_busy': return 'Профиль занят. Повторите переключение через несколько секунд.';
    case 'profile_recording_active': return 'Остановите повтор и передачу телеметрии, затем переключите игрока.';
    case 'local_profile_changed': return 'Активный профиль изменился. Перезапустите окно приложения.';
    default: return 'Не удалось переключить профиль.';
  }
}

// The level emblem's tier, 0 to 4.
export function level_tier(level: unknown): number {
  return finite(level) ? Math.max(0, Math.min(4, Math.floor(level / 3))) : 0;
}

// The level bar: XP gained inside the level of the XP the level spans.
export function level_progress(profile: Record<string, any>): { value: number; max: number; ratio: number } {
  const xp = finite(profile.xp) ? profile.xp : 0;
  const start = finite(profile.level_start_xp) ? profile.level_start_xp : 0;
  const next = finite(profile.next_level_xp) ? profile.next_level_xp : start;
  const max = Math.max(0, next - start);
  const value = Math.max(0, Math.min(max, xp - start));
  return { value, max, ratio: max > 0 ? value / max : 1 };
}

// Goal numbers: at most three decimals, no trailing zeros.
export function goal_number(v: unknown): string {
  if (!finite(v)) return '0';
  return String(Math.round(v * 1000) / 1000);
}

export function goal_amount(v: unknown, unit: unknown): string {
  return goal_number(v) + (text(unit) ? ' ' + unit : '');
}

export const pinLimit = 3;

export function pin_allowed(pinned: readonly string[], id: string): boolean {
  return pinned.includes(id) || pinned.length < pinLimit;
}

// The presentation with one achievement pinned or unpinned; null when pinning is refused.
export function presentation_toggle_pin(presentation: Record<string, any>, id: string): Record<string, any> | null {
  const pinned: string[] = Array.isArray(presentation.pinned) ? presentation.pinned.filter((p: unknown) => typeof p === 'string') : [];
  if (pinned.includes(id)) return { ...presentation_of(presentation), pinned: pinned.filter((p) => p !== id) };
  if (!pin_allowed(pinned, id)) return null;
  return { ...presentation_of(presentation), pinned: [...pinned, id] };
}

// The whole presentation a change posts.
export function presentation_of(presentation: Record<string, any>): { title: string; frame: string; pinned: string[] } {
  return {
    title: typeof presentation.title === 'string' ? presentation.title : '',
    frame: typeof presentation.frame === 'string' ? presentation.frame : 'none',
    pinned: Array.isArray(presentation.pinned) ? presentation.pinned.filter((p: unknown) => typeof p === 'string') : [],
  };
}

// The recap's achievements grouped by id, in first-seen order, with the summed XP.
export function recap_achievements(list: unknown): { id: string; count: number; xp: number }[] {
  const groups = new Map<string, { id: string; count: number; xp: number }>();
  for (const entry of Array.isArray(list) ? list : []) {
    const id = text(obj(entry).id);
    if (!id) continue;
    const group = groups.get(id) ?? { id, count: 0, xp: 0 };
    group.count += 1;
    group.xp += finite(obj(entry).xp) ? obj(entry).xp : 0;
    groups.set(id, group);
  }
  return [...groups.values()];
}

// A sector delta, signed with three decimals; a gain (negative) reads with a minus sign.
export function sector_delta_text(v: unknown): string {
  if (!finite(v)) return '—';
  const fixed = Math.abs(v).toFixed(3);
  return (v < 0 ? '−' : v > 0 ? '+' : '±') + fixed;
}

// A record as the service sends it: its best lap with the gain over the best it replaced
// (`previous_best_s`), and each history entry's time (`time_s`) with its gain over the entry
// before it. A gain is null where either time is missing or nothing was gained.
export interface RecordTimes {
  best: number | null;
  improvement: number | null;
  history: { time: number | null; improvement: number | null; session_id: string | null }[];
}

const gain = (before: unknown, after: unknown): number | null =>
  finite(before) && finite(after) && before - after > 0 ? before - after : null;

export function record_times(record: Record<string, any>): RecordTimes {
  const entries = (Array.isArray(record.history) ? record.history : []).map(obj);
  return {
    best: finite(record.best_lap_s) ? record.best_lap_s : null,
    improvement: gain(record.previous_best_s, record.best_lap_s),
    history: entries.map((h, i) => ({
      time: finite(h.time_s) ? h.time_s : null,
      improvement: i > 0 ? gain(entries[i - 1].time_s, h.time_s) : null,
      session_id: text(h.session_id),
    })),
  };
}

export interface TrackProgress {
  current: Record<string, any> | null;
  comparisons: Record<string, any>[];
  compared: Record<string, any> | null;
  chart: { x: number; y: number; session_id: string }[];
  max: number;
}

const laps = (s: Record<string, any>) => (finite(s.lap_count) ? s.lap_count : 0);

// The sessions the track progress is drawn from: the service lists them under each record (its
// combination of track and car), and the card follows the latest session's combination.
export function latest_combination_sessions(view: Record<string, any>): Record<string, any>[] {
  const latest = obj(view.latest).session_id;
  if (typeof latest !== 'string') return [];
  for (const record of Array.isArray(view.records) ? view.records : []) {
    const sessions = obj(record).sessions;
    if (Array.isArray(sessions) && sessions.some((s) => obj(s).session_id === latest)) return sessions;
  }
  return [];
}

// The current session (the last of the list) against the others of its comparison key, and
// the spread of the last twelve sessions with at least two laps as points of a 300 × 72 chart.
export function track_progress(sessions: unknown, chosenId: string | null): TrackProgress {
  const rows = (Array.isArray(sessions) ? sessions : []).map(obj);
  const current = rows.length ? rows[rows.length - 1] : null;
  const key = current ? text(current.comparison_key) : null;
  const same = key ? rows.filter((r) => r !== current && r.comparison_key === key) : [];
  const comparisons = same.slice().reverse();
  const compared = comparisons.find((r) => r.session_id === chosenId) ?? comparisons[0] ?? null;
  const series = (key ? [...same, current!] : current ? [current] : []).filter((r) => laps(r) >= 2 && finite(r.spread_s)).slice(-12);
  const max = Math.max(0.1, ...series.map((r) => r.spread_s as number));
  const n = series.length;
  const chart = series.map((r, i) => ({
    x: n > 1 ? 8 + (i * 284) / (n - 1) : 8,
    y: 62 - ((r.spread_s as number) / max) * 52,
    session_id: String(r.session_id ?? ''),
  }));
  return { current, comparisons, compared, chart, max };
}

// The goal options' start state: refused while that kind is active or when unavailable.
export function goal_start_disabled(option: Record<string, any> | undefined, active: Record<string, any> | null): boolean {
  if (!option || option.available === false) return true;
  return !!active && active.kind === option.kind && active.status !== 'completed';
}
