// The catalog of sessions other drivers published: search with track and car choices, pages of
// item cards, the preview dialog, and the import of a copy into the local archive. Every text
// that comes from the catalog is shown as text.
import { useEffect, useMemo, useRef, useState, type FormEvent } from 'react';
import { useText } from '../i18n';
import { answer_read, api_path, api_route_pattern, service_fetch } from '../shell/connection';
import { answers, route_shape, type Answer } from '../shell/shapes';
import { active_profile } from '../shell/profiles';
import { dotJoined, formatLapTime, type Run } from '../analysis/lapRules';
import { SessionPanel } from '../sessions/ExternalRecording';
import { TrackPreview } from '../sessions/TrackPreview';
import { Modal } from './Modal';
import { progression_text } from '../pilot/progressionTexts';
import './catalog.css';
import {
  author_is_link, author_profile_url, author_showcase, catalog_choices, catalog_preview_valid, catalog_query_key, catalog_size_text, open_link,
  type CatalogQuery,
} from './rules';

type CatalogPage = Answer<'catalog'>;
type Item = CatalogPage['items'][number];

const catalogFailure = 'Каталог недоступен или импорт не выполнен. Проверьте интернет и обновление сервера каталога.';

async function catalogCall(path: string, method: string, timeoutMs: number): Promise<any> {
  let response: Response;
  try {
    response = await service_fetch(path, { method, timeoutMs });
  } catch {
    throw new Error('community_unavailable');
  }
  let body: any = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (!response.ok) throw new Error(typeof body?.detail === 'string' ? body.detail : 'HTTP ' + response.status);
  return answer_read(route_shape(method, path), body, `${method} ${api_route_pattern(path)}`);
}

function Author({ item }: { item: Item }) {
  const { t, language } = useText();
  const [failed, setFailed] = useState(false);
  // Labelled in the interface language, so built again when it changes.
  const showcase = useMemo(() => author_showcase(item.author_presentation), [item.author_presentation, language]);
  const name = String(item.author ?? '');
  const named = author_is_link(item)
    ? <button type="button" className="link-button" onClick={() => {
      setFailed(false);
      open_link(author_profile_url(item.author_id, language)).catch(() => setFailed(true));
    }}>{name}</button>
    : <span>{name}</span>;
  return (
    <span className="catalog-author">
      <span className={'author-frame' + (showcase.frame ? ' frame-' + showcase.frame.id : '')} data-frame={showcase.frame?.id}
        title={showcase.frame?.label}>{named}</span>
      {showcase.title && <span className="badge author-title">{showcase.title}</span>}
      {showcase.pinned.length > 0 && (
        <span className="author-pinned" role="list" aria-label={progression_text('pinned')}>
          {showcase.pinned.map((p) => (
            <span key={p.id} role="listitem" className="pinned-mark" data-achievement={p.id} title={p.label} aria-label={p.label}>◆</span>
          ))}
        </span>
      )}
      {failed && <span role="alert" className="community-error">{t('Не удалось открыть браузер. Скопируйте ссылку и откройте её вручную.')}</span>}
    </span>
  );
}

function CatalogPreview({ item, importing, onImport, onClose }: { item: Item; importing: boolean; onImport(): void; onClose(): void }) {
  const { t } = useText();
  const [attempt, setAttempt] = useState(0);
  const [preview, setPreview] = useState<any>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const controller = new AbortController();
    setPreview(null);
    setFailed(false);
    service_fetch(api_path(['api', 'catalog', String(item.id), 'preview']), { timeoutMs: 45_000, signal: controller.signal })
      .then(async (response) => {
        const body = response.ok ? await response.json().catch(() => null) : null;
        if (controller.signal.aborted) return;
        if (body) answer_read(answers.catalogPreview, body, 'GET /api/catalog/:id/preview');
        if (catalog_preview_valid(body)) setPreview(body);
        else setFailed(true);
      })
      .catch(() => { if (!controller.signal.aborted) setFailed(true); });
    return () => controller.abort();
  }, [item.id, attempt]);
  const profile = active_profile();
  const profileName = !profile || profile.primary ? t('Основной профиль') : String(profile.name ?? profile.id);
  const publication = preview?.publication ?? {};
  const session: Run | null = preview?.session ?? null;
  return (
    <Modal label={t('Предпросмотр')} locked={importing} onClose={onClose} className="recording-preview catalog-preview">
      <h2>{String(publication.title ?? item.title ?? '')}</h2>
      {failed && (
        <div role="alert">
          <p className="community-error">{t('Не удалось загрузить предпросмотр. Повторите попытку.')}</p>
          <button type="button" onClick={() => setAttempt((n) => n + 1)}>{t('Повторить')}</button>
        </div>
      )}
      {!failed && !preview && <p role="status">{t('Загрузка…')}</p>}
      {preview && session && (
        <>
          <dl className="catalog-facts">
            <div><dt>{t('Автор')}</dt><dd>{String(publication.author ?? '')}</dd></div>
            <div><dt>{t('Трасса')}</dt><dd>{String(session.track_name ?? item.track_name ?? '')}</dd></div>
            <div><dt>{t('Машина')}</dt><dd>{String(session.car_name ?? item.car_name ?? '')}</dd></div>
            <div><dt>{t('Круги')}</dt><dd>{String(publication.lap_count ?? session.laps?.length ?? '')}</dd></div>
            <div><dt>{t('Лучший круг')}</dt><dd>{formatLapTime(publication.best_lap_s)}</dd></div>
          </dl>
          <p className="muted">{t({ key: 'Предпросмотр ничего не добавляет в архив профиля «{{value0}}».', values: [profileName] })}</p>
          <SessionPanel run={session} />
          <div className="row-actions">
            <button type="button" disabled={importing} onClick={onImport}>{t('Добавить в текущий профиль')}</button>
          </div>
        </>
      )}
    </Modal>
  );
}

export function CatalogScreen({ track, car, onImported }: { track: string; car: string; onImported(run: Run): void | Promise<void> }) {
  const { t } = useText();
  const [query, setQuery] = useState<CatalogQuery>({ page: 1, q: '', track, car, version: 0 });
  const [form, setForm] = useState({ q: '', track, car });
  const [shown, setShown] = useState<{ key: string; page: CatalogPage | null; error: string | null } | null>(null);
  const [previewing, setPreviewing] = useState<Item | null>(null);
  const [importing, setImporting] = useState(false);
  const [importError, setImportError] = useState<string | null>(null);
  const importingRef = useRef(false);
  const key = catalog_query_key(query);

  useEffect(() => {
    const controller = new AbortController();
    const path = api_path(['api', 'catalog'], { page: query.page, q: query.q, track: query.track, car: query.car });
    catalogCall(path, 'GET', 30_000)
      .then((body) => { if (!controller.signal.aborted) setShown({ key, page: body as CatalogPage, error: null }); })
      .catch((e) => { if (!controller.signal.aborted) setShown({ key, page: null, error: (e as Error).message }); });
    return () => controller.abort();
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps

  const loading = !shown || shown.key !== key;
  const page = shown && !loading ? shown.page : null;
  const tracks = catalog_choices(shown?.page?.tracks, form.track);
  const cars = catalog_choices(shown?.page?.cars, form.car);

  const search = (e: FormEvent) => {
    e.preventDefault();
    setQuery((q) => ({ page: 1, q: form.q.slice(0, 120), track: form.track, car: form.car, version: q.version + 1 }));
  };
  const goTo = (n: number) => setQuery((q) => ({ ...q, page: n }));

  const importItem = async (item: Item) => {
    if (importingRef.current) return;
    importingRef.current = true;
    setImporting(true);
    setImportError(null);
    try {
      const body = await catalogCall(api_path(['api', 'catalog', String(item.id), 'import']), 'POST', 60_000);
      if (!body?.run?.session_id) throw new Error('invalid_catalog_response');
      setPreviewing(null);
      await onImported(body.run as Run);
    } catch (e) {
      setImportError((e as Error).message);
    } finally {
      importingRef.current = false;
      setImporting(false);
    }
  };

  const failure = (shown && !loading && shown.error) || importError;
  return (
    <section className="screen catalog" data-section-help-target="catalog">
      <form className="row-actions catalog-search" onSubmit={search}>
        <input type="search" maxLength={120} value={form.q} placeholder={t('Поиск')} aria-label={t('Поиск')}
          onChange={(e) => setForm({ ...form, q: e.target.value })} />
        <select aria-label={t('Трасса')} value={form.track} onChange={(e) => setForm({ ...form, track: e.target.value })}>
          {tracks.map((v) => <option key={v} value={v}>{v === '' ? t('Все трассы') : v}</option>)}
        </select>
        <select aria-label={t('Машина')} value={form.car} onChange={(e) => setForm({ ...form, car: e.target.value })}>
          {cars.map((v) => <option key={v} value={v}>{v === '' ? t('Все машины') : v}</option>)}
        </select>
        <button type="submit" disabled={loading}>{t('Найти')}</button>
      </form>
      {loading && <p role="status">{t('Загрузка…')}</p>}
      {failure && <p role="alert" className="community-error">{t(catalogFailure)}: {failure}</p>}
      {page && page.items.length === 0 && <p className="muted">{t('Сессии не найдены')}</p>}
      {page && (
        <ul className="catalog-items">
          {page.items.map((item) => (
            <li key={String(item.id)} className="catalog-item" data-item-id={String(item.id)}>
              <TrackPreview points={item.track_preview} className="catalog-track-preview" width={120} height={72} />
              <div className="catalog-item-text">
                <strong className="catalog-title">{String(item.title ?? '')}</strong>
                <Author item={item} />
                <span>{dotJoined([item.track_name, item.car_name])}</span>
                <span>{t('Лучший круг')}: {formatLapTime(item.best_lap_s)}</span>
                <span>{t('Круги')}: {String(item.lap_count ?? '')} · {catalog_size_text(item.size_bytes)}</span>
              </div>
              <div className="row-actions">
                <button type="button" onClick={() => setPreviewing(item)}>{t('Предпросмотр')}</button>
                <button type="button" disabled={importing} onClick={() => void importItem(item)}>{t('Импорт и анализ')}</button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {page && (
        <nav className="row-actions catalog-paging" aria-label={t('Страницы')}>
          <button type="button" disabled={page.page <= 1 || importing} onClick={() => goTo(page.page - 1)}>{t('Назад')}</button>
          <span data-testid="catalog-page">{page.page} / {page.pages} · {page.total}</span>
          <button type="button" disabled={page.page >= page.pages || importing} onClick={() => goTo(page.page + 1)}>{t('Вперёд')}</button>
        </nav>
      )}
      {previewing && (
        <CatalogPreview item={previewing} importing={importing} onImport={() => void importItem(previewing)}
          onClose={() => setPreviewing(null)} />
      )}
    </section>
  );
}
