// Publishing and the catalog: titles, snapshots and their limits, answers and error texts, the
// website addresses and how outside addresses are opened, the catalog's choices and preview
// check, and where an imported session opens.
import { afterEach, describe, expect, test, vi } from 'vitest';
import {
  author_is_link, author_profile_url, author_showcase, catalog_choices, catalog_import_plan, catalog_preview_valid, catalog_size_text, open_link,
  publication_default_title, publication_error_text, publication_limit, publication_outcome, publication_query,
  publication_snapshot, publicationSnapshotLimit, publishable_laps,
} from '../../src/catalog/rules';
import { websiteSettingKey } from '../../src/config';
import i18next from 'i18next';
import { i18n_initialize } from '../../src/i18n';

i18n_initialize();

const words = { session: 'Заезд', lap: 'круг' };
const lap = (n: number, extra: Record<string, unknown> = {}) => ({ lap_number: n, lap_time_s: 80 + n, is_partial: false, ...extra });

// A closed square path with recorded times, enough for a clean comparable lap.
function tracedLap(n: number, time: number) {
  const points = [];
  for (let i = 0; i <= 40; i++) {
    const a = (i / 40) * 2 * Math.PI;
    points.push({ x: Math.cos(a) * 300, z: Math.sin(a) * 300, time_s: (i / 40) * time, speed: 150, throttle: 100, brake: 0 });
  }
  return { lap_number: n, lap_time_s: time, is_partial: false, sample_count: 400, sectors: [time / 3, time / 3, time / 3], trace_points: points };
}

afterEach(() => {
  delete window.__QUILLSTEP_DESKTOP__;
  vi.restoreAllMocks();
});

describe('publication titles', () => {
  test.each([
    ['display name', { display_name: 'Вечер', track_name: 'Трасса' }, null, 'Вечер'],
    ['track name', { display_name: '', track_name: 'Трасса' }, null, 'Трасса'],
    ['fallback word', {}, null, 'Заезд'],
    ['lap', { display_name: 'Вечер' }, { lap_number: 3, session_lap_number: 2, lap_time_s: 83.5 }, 'Вечер · круг 2 · 1:23.500'],
  ])('%s', (_name, session, lapValue, expected) => {
    expect(publication_default_title(session, lapValue, words)).toBe(expected);
  });

  test('a long name is cut to 65 characters before the lap part, the whole to 100', () => {
    const title = publication_default_title({ display_name: 'ж'.repeat(120) }, lap(7), words);
    expect(title.startsWith('ж'.repeat(65) + ' · круг 7 · ')).toBe(true);
    expect(Array.from(title).length).toBeLessThanOrEqual(100);
    expect(Array.from(publication_default_title({ display_name: 'я'.repeat(130) }, null, words)).length).toBe(100);
  });
});

describe('publication snapshots', () => {
  const row = { session_id: 's1', display_name: 'Вечер', track_name: 'T', car_name: 'C', car_id: 5 };
  const run = { session_id: 's1', laps: [lap(1, { full_telemetry: { big: true } }), lap(2, { is_partial: true }), lap(3, { is_partial: null })], stats: { best_lap_s: 81 }, pit_stops: [] };

  test('the whole session carries the run laps, stats and pit stops, indented by two spaces', () => {
    const s = publication_snapshot(row, run, null);
    expect(s.ok).toBe(true);
    if (!s.ok) return;
    expect(JSON.parse(s.text)).toMatchObject({ session_id: 's1', stats: { best_lap_s: 81 }, pit_stops: [] });
    expect(JSON.parse(s.text).laps).toHaveLength(3);
    expect(s.text.split('\n')[1]).toMatch(/^ {2}"/);
  });

  test('a lap carries only that lap without its full telemetry', () => {
    const s = publication_snapshot(row, run, 1);
    expect(s.ok).toBe(true);
    if (!s.ok) return;
    const doc = JSON.parse(s.text);
    expect(doc.laps).toEqual([{ lap_number: 1, lap_time_s: 81, is_partial: false }]);
    expect(doc).toMatchObject({ session_id: 's1', track_name: 'T', car_id: 5 });
  });

  test.each([['partial lap', 2], ['is_partial not a boolean', 3], ['missing lap', 9]])('%s: invalid_lap_selection', (_n, number) => {
    expect(publication_snapshot(row, run, number)).toEqual({ ok: false, code: 'invalid_lap_selection' });
  });

  // A text of fewer characters than the limit whose UTF-8 bytes exceed it.
  test('a snapshot over 16 MiB of UTF-8 is refused, with its text', () => {
    const big = { ...run, laps: [lap(1, { note: 'ж'.repeat(publicationSnapshotLimit / 2) })] };
    expect(publication_snapshot(row, big, null)).toEqual({ ok: false, code: 'import_too_large' });
    expect(publication_error_text('import_too_large')).toBe('Файл сессии превышает 16 МБ.');
  }, 120_000);

  test('only laps with is_partial false can be chosen', () => {
    expect(publishable_laps(run.laps).map((l) => l.lap_number)).toEqual([1]);
  });
});

describe('publication answers', () => {
  test.each([
    ['ok with url', true, { url: 'https://x/s/1/' }, 'result'],
    ['ok without url', true, { id: 'a' }, 'community_unavailable'],
    ['failure detail', false, { detail: 'storage_full' }, 'storage_full'],
    ['failure without JSON', false, null, 'community_unavailable'],
  ])('%s', (_n, ok, answer, expected) => {
    const outcome = publication_outcome(ok, answer);
    expect('result' in outcome ? 'result' : outcome.code).toBe(expected);
  });

  test.each([
    ['invalid_credentials', 'Неверное имя пользователя, email или пароль.'],
    ['invalid_community_response', 'Сайт временно недоступен. Проверьте интернет и попробуйте снова.'],
    ['complete_lap_required', 'В этой сессии нет завершённых кругов для публикации.'],
    ['invalid_lap_selection', 'Не удалось выполнить запрос. Попробуйте ещё раз.'],
    ['toString', 'Не удалось выполнить запрос. Попробуйте ещё раз.'],
  ])('%s', (code, text) => {
    expect(publication_error_text(code)).toBe(text);
  });

  test('query values are trimmed and the lap number is sent only for a lap', () => {
    expect(publication_query('  A ', ' b ', 'link', null)).toEqual({ title: 'A', description: 'b', visibility: 'link' });
    expect(publication_query('A', '', 'private', 4)).toMatchObject({ lap_number: 4 });
  });

  test.each([[{ publication_policy: { limit: 5 } }, 5], [{ publication_policy: { limit: 2.5 } }, null], [{}, null], [null, null]])(
    'limit of %j', (account, limit) => expect(publication_limit(account)).toBe(limit));
});

describe('outside addresses', () => {
  test('author pages keep the id in one encoded segment of the website set in the settings', () => {
    window.localStorage.setItem(websiteSettingKey, 'https://127.0.0.1:9443');
    expect(author_profile_url('a/../b', 'ru')).toBe('https://127.0.0.1:9443/ru/players/a%2F..%2Fb/');
    expect(author_profile_url(42, 'en')).toBe('https://127.0.0.1:9443/en/players/42/');
    expect(author_profile_url(null, 'en')).toBe('');
  });

  test('a website setting that is not http or https is ignored', () => {
    window.localStorage.setItem(websiteSettingKey, 'file:///etc');
    expect(author_profile_url('p', 'ru').startsWith('file:')).toBe(false);
  });

  test.each([
    [{ author_id: 'p1' }, true],
    [{ author_id: 'p1', author_profile_public: false }, false],
    [{ author_id: '' }, false],
    [{}, false],
  ])('author link for %j', (item, linked) => expect(author_is_link(item)).toBe(linked));

  test.each(['file:///etc/passwd', 'javascript:alert(1)', 'ms-settings:privacy', 'not a url', ''])(
    '%s is never opened', async (address) => {
      const invoke = vi.fn(async () => null);
      window.__QUILLSTEP_DESKTOP__ = { invoke };
      const opened = vi.spyOn(window, 'open').mockReturnValue(null);
      await expect(open_link(address)).rejects.toThrow('invalid_url');
      expect(invoke).not.toHaveBeenCalled();
      expect(opened).not.toHaveBeenCalled();
    });

  test('https goes to the shell opener, and to a new window when the opener fails', async () => {
    const invoke = vi.fn(async () => null);
    window.__QUILLSTEP_DESKTOP__ = { invoke };
    await open_link('https://127.0.0.1/players/x%2Fy/');
    expect(invoke).toHaveBeenCalledWith('plugin:opener|open_url', { url: 'https://127.0.0.1/players/x%2Fy/' });
    window.__QUILLSTEP_DESKTOP__ = { invoke: async () => { throw 'opener failed'; } };
    const opened = vi.spyOn(window, 'open').mockReturnValue(null);
    await open_link('http://127.0.0.1/a');
    expect(opened).toHaveBeenCalledWith('http://127.0.0.1/a', '_blank', 'noopener,noreferrer');
  });
});

describe('catalog', () => {
  test('choices: the answer and the current one, without empties or repeats, after "all"', () => {
    expect(catalog_choices(['B', '', 'A', 'B', 3], 'C')).toEqual(['', 'B', 'A', 'C']);
    expect(catalog_choices(null, '')).toEqual(['']);
  });

  test.each([[1_572_864, '1.5 MiB'], [0, '0.0 MiB'], [undefined, '—']])('size %s', (bytes, text) => {
    expect(catalog_size_text(bytes)).toBe(text);
  });

  test.each([
    ['complete', { publication: { title: 't' }, session: { laps: [lap(1)] } }, true],
    ['no laps', { publication: { title: 't' }, session: { laps: [] } }, false],
    ['no publication', { session: { laps: [lap(1)] } }, false],
    ['null publication', { publication: null, session: { laps: [lap(1)] } }, false],
    ['nothing', null, false],
  ])('preview %s', (_n, answer, valid) => expect(catalog_preview_valid(answer)).toBe(valid));

  test('an import of the current track and car becomes the comparison, lap B its best clean lap', () => {
    const current = { session_id: 'own', track_name: 'Tsukuba', car_id: 7, laps: [tracedLap(1, 62), tracedLap(2, 61)] };
    const imported = { session_id: 'imp', track_name: 'tsukuba ', car_id: 7, laps: [tracedLap(1, 60.5), tracedLap(2, 60)] };
    expect(catalog_import_plan(imported, current)).toEqual({ select: 'own', comparison: 'imp', lapA: 2, lapB: 2 });
  });

  test('an import of another track opens on its own, without comparison', () => {
    const current = { session_id: 'own', track_name: 'Tsukuba', car_id: 7, laps: [tracedLap(1, 62)] };
    const imported = { session_id: 'imp', track_name: 'Suzuka', car_id: 7, laps: [tracedLap(1, 120), tracedLap(2, 119)] };
    expect(catalog_import_plan(imported, current)).toEqual({ select: 'imp', comparison: null, lapA: 2, lapB: null });
    expect(catalog_import_plan(imported, null)).toEqual({ select: 'imp', comparison: null, lapA: 2, lapB: null });
  });
});

describe('author showcase on a catalog card', () => {
  afterEach(() => void i18next.changeLanguage('en'));

  test.each([
    ['frame, title and pins in English', 'en', { frame: 'gold', title: 'explorer', pinned: ['hundred_laps', 'personal_best'] },
      { frame: { id: 'gold', label: 'Gold' }, title: 'Explorer', pinned: [{ id: 'hundred_laps', label: 'Laps: 100' }, { id: 'personal_best', label: 'Personal bests: 1' }] }],
    ['the same in Russian', 'ru', { frame: 'gold', title: 'explorer', pinned: ['hundred_laps', 'distance_thousand'] },
      { frame: { id: 'gold', label: 'Золотая' }, title: 'Исследователь', pinned: [{ id: 'hundred_laps', label: 'Кругов: 100' }, { id: 'distance_thousand', label: '1000 км' }] }],
    ['no frame, no title, nothing pinned', 'en', { frame: 'none', title: '', pinned: [] }, { frame: null, title: null, pinned: [] }],
    ['ids this version does not know read as themselves', 'en', { frame: 'neon', title: 'night_owl', pinned: ['moon_lap'] },
      { frame: { id: 'neon', label: 'neon' }, title: 'night_owl', pinned: [{ id: 'moon_lap', label: 'moon_lap' }] }],
    ['values that are not text ids are left out, repeats shown once', 'en', { frame: 'x y"', title: 7, pinned: ['first_lap', 3, null, '', 'first_lap'] },
      { frame: null, title: null, pinned: [{ id: 'first_lap', label: 'Laps: 1' }] }],
    ['no presentation', 'en', undefined, { frame: null, title: null, pinned: [] }],
    ['a presentation that is not an object', 'en', ['gold'], { frame: null, title: null, pinned: [] }],
  ])('%s', async (_name, language, presentation, expected) => {
    await i18next.changeLanguage(language);
    expect(author_showcase(presentation)).toEqual(expected);
  });
});
