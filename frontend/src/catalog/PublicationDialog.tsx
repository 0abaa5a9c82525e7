// The publication dialog of the sessions screen: signs the driver in when needed, collects the
// title, description, scope and access, asks for consent, sends the snapshot through the local
// service and shows the publication's link.
import { useState, type FormEvent } from 'react';
import { useText } from '../i18n';
import { is_desktop_shell } from '../shell/bridge';
import { answer_read, api_path, service_fetch } from '../shell/connection';
import { answers } from '../shell/shapes';
import { useCommunityAccount } from '../shell/community';
import { dotJoined, formatLapTime, shownLapNumber, type Lap, type Run } from '../analysis/lapRules';
import type { SessionRow } from '../frame/archive';
import { Modal } from './Modal';
import './catalog.css';
import {
  open_link, publication_beta, publication_default_title, publication_error_text, publication_limit, publication_outcome,
  publication_query, publication_snapshot, publishable_laps, website_page, type PublicationResult, type Visibility,
} from './rules';

const browserFailure = 'Не удалось открыть браузер. Скопируйте ссылку и откройте её вручную.';

async function readJson(response: Response | null): Promise<any> {
  try {
    return response ? await response.json() : null;
  } catch {
    return null;
  }
}

export function PublicationDialog({ row, run, initialLap, onClose }: {
  row: SessionRow;
  run: Run | null;
  initialLap: number | null;
  onClose(): void;
}) {
  const { t, language } = useText();
  const community = useCommunityAccount();
  const account = community.account as Record<string, any> | null;
  const laps = publishable_laps(run?.laps);
  const words = { session: t('Заезд'), lap: t('круг') };
  const lapOf = (n: number | null): Lap | null => (n === null ? null : laps.find((l) => l.lap_number === n) ?? null);
  const titleFor = (n: number | null) => publication_default_title(row, lapOf(n), words);

  const [scope, setScopeState] = useState<number | null>(initialLap);
  const [title, setTitle] = useState(() => titleFor(initialLap));
  const [description, setDescription] = useState('');
  const [visibility, setVisibilityState] = useState<Visibility>('public');
  const [consent, setConsent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [limitReached, setLimitReached] = useState(false);
  const [result, setResult] = useState<PublicationResult | null>(null);
  const [published, setPublished] = useState<{ visibility: Visibility; lap: Lap | null } | null>(null);
  const [openFailed, setOpenFailed] = useState(false);
  const [copied, setCopied] = useState(false);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');

  const setScope = (n: number | null) => {
    setScopeState(n);
    setTitle(titleFor(n));
    setConsent(false);
  };
  const setVisibility = (v: Visibility) => {
    setVisibilityState(v);
    setConsent(false);
  };
  const fail = (code: string) => {
    setLimitReached(code === 'publication_limit');
    setError(code === 'publication_limit' ? null : publication_error_text(code));
  };
  const open = (address: string) => {
    setOpenFailed(false);
    open_link(address).catch(() => setOpenFailed(true));
  };

  const publish = async (e: FormEvent) => {
    e.preventDefault();
    if (!consent || !account || busy) return;
    setBusy(true);
    setError(null);
    setLimitReached(false);
    try {
      const snapshot = publication_snapshot(row, run, scope);
      if (!snapshot.ok) return fail(snapshot.code);
      const response = await service_fetch(api_path(['api', 'community', 'publish'], publication_query(title, description, visibility, scope)), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-QuillStep-Public-Consent': 'true' },
        body: snapshot.text,
        timeoutMs: 60_000,
      }).catch(() => null);
      const answer = await readJson(response);
      const outcome = publication_outcome(!!response?.ok, response?.ok ? answer_read(answers.publication, answer, 'POST /api/community/publish') : answer);
      if ('code' in outcome) {
        if (outcome.code === 'unauthorized') void community.refresh();
        return fail(outcome.code);
      }
      setResult(outcome.result);
      setPublished({ visibility, lap: lapOf(scope) });
    } finally {
      setBusy(false);
    }
  };

  const signIn = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      // The account joins the current profile when that profile has none, so the session stays at hand.
      await community.signIn(username.trim(), password, true, null);
      setPassword('');
    } catch (failure) {
      fail((failure as Error)?.message || 'community_unavailable');
    } finally {
      community.clearError();
      setBusy(false);
    }
  };

  const signOut = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await community.signOut();
      setResult(null);
      setPublished(null);
      setConsent(false);
    } catch (failure) {
      fail((failure as Error)?.message || 'community_unavailable');
    } finally {
      community.clearError();
      setBusy(false);
    }
  };

  const copy = async (link: string) => {
    try {
      await navigator.clipboard.writeText(link);
      setCopied(true);
    } catch {
      setOpenFailed(true);
    }
  };

  const registration = (
    <p className="muted">
      {t('Нет аккаунта? Зарегистрируйтесь на сайте QuillStep.')}{' '}
      {is_desktop_shell() && <button type="button" className="link-button" onClick={() => open(website_page('/register/', language))}>{t('Зарегистрироваться')}</button>}
    </p>
  );
  const limit = publication_limit(account);
  const policyLines = (
    <>
      {limit !== null && <p className="muted">{t({ key: 'Можно опубликовать заездов: {{value0}}.', values: [limit] })}</p>}
      {publication_beta(account) && <p className="muted">{t('Публикация заездов работает в режиме бета-версии.')}</p>}
    </>
  );
  const errorLines = (
    <>
      {limitReached && <p role="alert" className="community-error">{t('Достигнут предел публикаций.')}</p>}
      {limitReached && <p className="muted">{t('Публикация заездов работает в режиме бета-версии.')}</p>}
      {error && <p role="alert" className="community-error">{t(error)}</p>}
    </>
  );

  let body;
  if (!is_desktop_shell()) {
    body = <><p>{t('Вход и публикация доступны в установленном приложении QuillStep.')}</p>{registration}</>;
  } else if (community.checking && !account && !result) {
    body = <p role="status">{t('Проверяем вход…')}</p>;
  } else if (result && published) {
    const link = typeof result.url === 'string' ? result.url : '';
    body = (
      <div className="publication-result" data-testid="publication-result">
        <h3>{result.title ?? title}</h3>
        <p>{dotJoined([result.track_name, result.car_name])}</p>
        <p>{published.lap
          ? t({ key: 'Круг {{value0}}', values: [shownLapNumber(published.lap)] }) + ' · ' + formatLapTime(published.lap.lap_time_s)
          : t({ key: 'Кругов: {{value0}}', values: [result.lap_count ?? laps.length] })}</p>
        {published.visibility !== 'private' && (
          <div className="row-actions">
            <input readOnly aria-label={t('Ссылка')} value={link} onFocus={(e) => e.currentTarget.select()} />
            <button type="button" onClick={() => void copy(link)}>{copied ? t('Скопировано') : t('Копировать')}</button>
          </div>
        )}
        {openFailed && <p role="alert" className="community-error">{t(browserFailure)} <span className="selectable">{link}</span></p>}
        <div className="row-actions">
          <button type="button" onClick={() => open(link)}>{t('Открыть в браузере')}</button>
          <button type="button" onClick={onClose}>{t('Готово')}</button>
        </div>
      </div>
    );
  } else if (account) {
    body = (
      <form onSubmit={(e) => void publish(e)} className="publication-form">
        <p className="row-actions">
          <span>{String(account.username)}</span>
          <button type="button" disabled={busy} onClick={() => void signOut()}>{t('Выйти')}</button>
        </p>
        {policyLines}
        <label>{t('Название')}
          <input required maxLength={100} value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label>{t('Что опубликовать')}
          <select aria-label={t('Что опубликовать')} value={scope === null ? '' : String(scope)} onChange={(e) => setScope(e.target.value === '' ? null : Number(e.target.value))}>
            <option value="">{t('Вся сессия')}</option>
            {laps.map((l) => (
              <option key={l.lap_number} value={String(l.lap_number)}>
                {t({ key: 'Круг {{value0}}', values: [shownLapNumber(l)] }) + ' · ' + formatLapTime(l.lap_time_s)}
              </option>
            ))}
          </select>
        </label>
        {scope !== null && <p className="muted">{t('Публикуется только этот круг и его телеметрия.')}</p>}
        <label>{t('Описание')}
          <textarea maxLength={1000} value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <label>{t('Доступ')}
          <select aria-label={t('Доступ')} value={visibility} onChange={(e) => setVisibility(e.target.value as Visibility)}>
            <option value="private">{t('Только я')}</option>
            <option value="link">{t('По ссылке')}</option>
            <option value="public">{t('Публично')}</option>
          </select>
        </label>
        <p className="muted">{visibility === 'private' ? t('Публикацию видите только вы.') : t('Публикацию откроет любой, у кого есть ссылка.')}</p>
        <label className="consent">
          <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} />
          {t('Я согласен опубликовать этот заезд на сайте QuillStep с выбранным доступом.')}
        </label>
        {errorLines}
        <div className="row-actions">
          <button type="button" disabled={busy} onClick={onClose}>{t('Отмена')}</button>
          <button type="submit" disabled={!consent || busy || !title.trim()}>{t('Опубликовать')}</button>
        </div>
      </form>
    );
  } else {
    body = (
      <form onSubmit={(e) => void signIn(e)} className="publication-form">
        <label>{t('Имя пользователя или email')}
          <input required maxLength={254} autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label>{t('Пароль')}
          <input required type="password" maxLength={256} autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <button type="button" className="link-button" onClick={() => open(website_page('/password-reset/', language))}>{t('Забыли пароль?')}</button>
        {errorLines}
        {openFailed && <p role="alert" className="community-error">{t(browserFailure)}</p>}
        <div className="row-actions">
          <button type="submit" disabled={busy || !username.trim() || !password}>{t('Войти')}</button>
        </div>
        {registration}
      </form>
    );
  }

  return (
    <Modal label={t('Публикация заезда')} locked={busy} onClose={onClose} className="publication-dialog">
      <h2>{t('Публикация заезда')}</h2>
      {body}
    </Modal>
  );
}
