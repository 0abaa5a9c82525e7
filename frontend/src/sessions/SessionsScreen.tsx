// The sessions screen: the filterable session list, and for the selected session its statistics,
// the lap-time chart, the lap table with its actions and exports, and the stint analysis.
import { memo, startTransition, useCallback, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type MouseEvent } from 'react';
import { BarChart3, Cloud, CloudUpload, FileDown, FileSpreadsheet, Filter, Flag, Pencil, Route, Share2, Star, Trash2 } from 'lucide-react';
import { useText } from '../i18n';
import { start_time_text } from '../i18n/dates';
import { useConfirm } from '../panels/ConfirmDialog';
import { after_paint } from '../shell/afterPaint';
import { recordErrorText } from '../record/recordErrorText';
import { dotJoined, formatLapTime, lapIsPitAffected, lapTopSpeed, pitMarker, sessionOrigin, shownLapNumber, type Lap } from '../analysis/lapRules';
import { UnitSystem, fixed_text, unit_convert, unit_label } from '../prefs/units';
import { theme_ids, theme_palettes } from '../prefs/theme';
import { delta_colour } from '../dashboard/rules';
import type { Archive, SessionRow } from '../frame/archive';
import type { LapActions } from '../frame/lapActions';
import type { Run } from '../analysis/lapRules';
import {
  cardPreviewPoints, carGroups, deltaText, defaultFilter, filterIsDefault, filterSessions, focusedLap, groupLabel, lapBest, lapCounts,
  lapHasRecordedTime, lapHasTrajectory, lapIsPartial, rankColours, referenceLap, sectorDelta, sectorDeltaText, selectLap, summaryCsv, traceCsv,
  type SessionFilter,
} from './sessionList';
import { export_file_name, save_recording, save_text } from './exportFiles';
import { StintAnalysis } from './StintAnalysis';
import { TrackPreview } from './TrackPreview';
import './sessions.css';
import { PublicationDialog } from '../catalog/PublicationDialog';
import { VaultCard } from '../cards/VaultCard';

// The source, class and order choices. Without the search text among its props it is left alone
// by a keystroke in the search.
type Choices = Pick<SessionFilter, 'source' | 'group' | 'order'>;
const FilterPopover = memo(function FilterPopover({ source, group, order, change }: Choices & { change(part: Partial<Choices>): void }) {
  const { t } = useText();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const press = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setOpen(false);
      button.current?.focus();
    };
    document.addEventListener('pointerdown', press, true);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', press, true);
      document.removeEventListener('keydown', key);
    };
  }, [open]);
  return (
    <span className="filter-popover-anchor">
      <button ref={button} type="button" aria-expanded={open} aria-label={t('Фильтры')} title={t('Фильтры')} onClick={() => setOpen(!open)}>
        <Filter size={16} aria-hidden />{!filterIsDefault({ source, group, order }) && <span className="filter-mark" data-testid="filter-mark">•</span>}
      </button>
      {open && (
        <div ref={box} className="filter-popover" role="dialog" aria-label={t('Фильтры')}
          onBlur={(e) => { if (e.relatedTarget && !e.currentTarget.contains(e.relatedTarget as Node)) setOpen(false); }}>
          <label>{t('Источник')}
            <select aria-label={t('Источник')} value={source} onChange={(e) => change({ source: e.target.value as SessionFilter['source'] })}>
              <option value="all">{t('Все')}</option>
              <option value="live">{t('Заезды')}</option>
              <option value="replay">{t('Повторы')}</option>
              <option value="import">{t('Импорт')}</option>
            </select>
          </label>
          <label>{t('Класс')}
            <select aria-label={t('Класс')} value={group} onChange={(e) => change({ group: e.target.value as SessionFilter['group'] })}>
              <option value="all">{t('Все')}</option>
              {carGroups.map((g) => <option key={g} value={g}>{groupLabel(g)}</option>)}
              <option value="other">{t('Другие')}</option>
            </select>
          </label>
          <label>{t('Порядок')}
            <select aria-label={t('Порядок')} value={order} onChange={(e) => change({ order: e.target.value as SessionFilter['order'] })}>
              <option value="newest">{t('Сначала новые')}</option>
              <option value="group">{t('По классу')}</option>
            </select>
          </label>
        </div>
      )}
    </span>
  );
});

// The words of the column and its cards, translated once per language rather than on every
// keystroke and for every card.
function columnTexts(t: (text: string) => string, language: string) {
  return {
    language,
    catalog: t('Каталог'), imported: t('Импорт'), replay: t('Повтор'), noTrack: t('Трасса не определена'),
    completed: t(' завершённых · '), driven: t(' всего'), favourite: t('Избранное'), search: t('Поиск'),
    importFile: t('Импорт .quillstep'),
  };
}
type ColumnTexts = ReturnType<typeof columnTexts>;

interface CardProps {
  row: SessionRow | Run;
  index: number;
  count: number;
  top: number;
  selected: boolean;
  texts: ColumnTexts;
  onSelect(id: string): void;
  onStar(row: SessionRow | Run): void;
}

const SessionCard = memo(function SessionCard({ row, index, count, top, selected, texts, onSelect, onStar }: CardProps) {
  const origin = sessionOrigin(row);
  const counts = lapCounts(row);
  const name = row.display_name || row.track_name || texts.noTrack;
  const car = dotJoined([row.catalog_author, row.car_name, row.car_category, row.recording_source === 'replay' ? row.driver_name : null]);
  return (
    <li className="session-card" aria-current={selected ? 'true' : undefined} data-session-id={row.session_id}
      aria-setsize={count} aria-posinset={index + 1} style={{ top }}>
      <button type="button" className="session-card-main" onClick={() => onSelect(row.session_id)}>
        <TrackPreview points={cardPreviewPoints(row)} className="session-track-preview" width={56} height={34} />
        <strong className="session-name" title={name}>{name}</strong>
        <span className="session-car" title={car || undefined}>
          {origin === 'catalog' && <span className="badge">{texts.catalog}</span>}
          {origin === 'import' && <span className="badge">{texts.imported}</span>}
          {row.recording_source === 'replay' && <span className="badge">{texts.replay}</span>}
          {car}
        </span>
        <span className="session-foot">
          <span className="session-line">
            <span className="muted">{start_time_text(row.started_at, texts.language) ?? ''}</span>
            <span className="session-best">{formatLapTime(row.best_lap_s)}</span>
          </span>
          <span className="session-line session-laps">{counts.completed}{texts.completed}{counts.driven}{texts.driven}</span>
        </span>
      </button>
      <button type="button" className="star" aria-pressed={row.is_favorite === true}
        aria-label={texts.favourite} title={texts.favourite} onClick={() => onStar(row)}>
        <Star size={16} aria-hidden fill={row.is_favorite ? 'currentColor' : 'none'} />
      </button>
    </li>
  );
});

// Cards drawn beyond each edge of the visible part, so that scrolling shows no gap and Tab always
// finds the next card already there (focusing it scrolls it into view, which moves the window).
const overscan = 4;
// The card pitch until the first card is measured, and the list's height until it is laid out.
const guessedPitch = 96;
const guessedHeight = 900;

// The session cards; only those in and near the visible part of the list are drawn. Every card
// has the same height (set in the stylesheet, measured here), so a card's place is its index
// times that pitch. While the focus is on a card, that card and its neighbours stay drawn.
function SessionList({ rows, selectedId, resetKey, texts, onSelect, onStar }: {
  rows: (SessionRow | Run)[]; selectedId: string | null; resetKey: unknown; texts: ColumnTexts;
  onSelect(id: string): void; onStar(row: SessionRow | Run): void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(0);
  const [pitch, setPitch] = useState(guessedPitch);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const hasRows = rows.length > 0;

  useLayoutEffect(() => {
    const box = scroller.current;
    if (!box) return;
    const measure = () => {
      setHeight(box.clientHeight);
      const card = box.querySelector<HTMLElement>('.session-card');
      if (card && card.offsetHeight > 0) setPitch(card.offsetHeight);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    return () => observer.disconnect();
  }, [hasRows]);

  // Moves the list from code. The position is read from the scroll events rather than from the
  // element: reading or writing it would make the browser lay the page out at once.
  const scrollTo = (top: number) => {
    if (scroller.current && top !== scrollTop) scroller.current.scrollTop = top;
    setScrollTop(top);
  };

  // Another filter starts at the top of its result.
  useLayoutEffect(() => scrollTo(0), [resetKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const seen = height > 0 ? height : guessedHeight;

  // A session selected from elsewhere (an import, the first load) is scrolled into view; a reload
  // of the rows leaves the list where the user put it.
  useEffect(() => {
    const index = rows.findIndex((r) => r.session_id === selectedId);
    if (index < 0) return;
    const top = index * pitch;
    if (top < scrollTop) scrollTo(top);
    else if (top + pitch > scrollTop + seen) scrollTo(top + pitch - seen);
  }, [selectedId]); // eslint-disable-line react-hooks/exhaustive-deps

  const first = Math.max(0, Math.floor(scrollTop / pitch) - overscan);
  const last = Math.min(rows.length, Math.ceil((scrollTop + seen) / pitch) + overscan);
  const focused = focusedId === null ? -1 : rows.findIndex((r) => r.session_id === focusedId);
  const indexes: number[] = [];
  if (focused >= 0) for (let i = Math.max(0, focused - 1); i < Math.min(first, focused + 2); i++) indexes.push(i);
  for (let i = first; i < last; i++) indexes.push(i);
  if (focused >= 0) for (let i = Math.max(last, focused - 1); i < Math.min(rows.length, focused + 2); i++) indexes.push(i);

  const focusIn = (e: FocusEvent) => {
    setFocusedId((e.target as HTMLElement).closest<HTMLElement>('.session-card')?.dataset.sessionId ?? null);
  };
  const focusOut = (e: FocusEvent) => {
    if (!e.relatedTarget || !e.currentTarget.contains(e.relatedTarget as Node)) setFocusedId(null);
  };

  return (
    <div ref={scroller} className="session-scroller" onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
      <ul className="session-list" style={{ height: rows.length * pitch }} onFocus={focusIn} onBlur={focusOut}>
        {indexes.map((i) => (
          <SessionCard key={rows[i].session_id} row={rows[i]} index={i} count={rows.length} top={i * pitch}
            selected={rows[i].session_id === selectedId} texts={texts} onSelect={onSelect} onStar={onStar} />
        ))}
      </ul>
    </div>
  );
}

// The search, the filters and the list. The filter lives here, so a keystroke renders this
// column only, never the selected session's detail.
function SessionColumn({ archive }: { archive: Archive }) {
  const { t, language } = useText();
  const texts = useMemo(() => columnTexts(t, language), [t, language]);
  const input = useRef<HTMLInputElement>(null);
  const [filter, setFilter] = useState<SessionFilter>(defaultFilter);
  const change = useCallback((part: Partial<SessionFilter>) => setFilter((f) => ({ ...f, ...part })), []);
  // A keystroke in the search shows at once; the list follows in a render React may interrupt.
  const shownFilter = useDeferredValue(filter);
  const rows = useMemo(() => filterSessions(archive.sessions, shownFilter), [archive.sessions, shownFilter]);
  // The frame's actions are new functions on each of its renders; the cards get stable ones that
  // call the current action, so a card is drawn again only when its own row changes.
  const actions = useRef(archive);
  actions.current = archive;
  const onSelect = useCallback((id: string) => actions.current.select(id), []);
  const onStar = useCallback((row: SessionRow | Run) => void actions.current.setFavourite(row.session_id, row.is_favorite !== true), []);
  const list = useMemo(() => (
    <SessionList rows={rows} selectedId={archive.selectedId} resetKey={shownFilter} texts={texts} onSelect={onSelect} onStar={onStar} />
  ), [rows, archive.selectedId, shownFilter, texts, onSelect, onStar]);
  const favourites = useMemo(() => archive.sessions.filter((s) => s.is_favorite === true).length, [archive.sessions]);

  return (
    <aside className="session-column">
      <div className="row-actions">
        <input type="search" value={filter.query} placeholder={texts.search} aria-label={texts.search}
          onChange={(e) => change({ query: e.target.value })} />
        <FilterPopover source={filter.source} group={filter.group} order={filter.order} change={change} />
        <label className="favourites-filter">
          <input type="checkbox" checked={filter.favourites} onChange={(e) => change({ favourites: e.target.checked })} />
          {texts.favourite} ({favourites})
        </label>
      </div>
      <div className="row-actions">
        <button type="button" disabled={archive.busy} onClick={() => input.current?.click()}>{texts.importFile}</button>
        <input ref={input} type="file" hidden accept=".quillstep" data-testid="import-file" onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = '';
          if (file) void archive.importFile(file);
        }} />
      </div>
      {archive.loading && <p>{t('Загрузка…')}</p>}
      {!archive.loading && rows.length === 0 && (
        <p className="muted">{archive.sessions.length === 0 ? t('Сессий пока нет')
          : filter.favourites && favourites === 0 ? t('В избранном пока нет сессий') : t('Сессии не найдены')}</p>
      )}
      {list}
    </aside>
  );
}

// An icon as an image of its outline: a long session has seven actions in each of dozens of
// rows, and one element per icon lays out and draws far faster than an inline drawing of it. The
// outline is a picture in the text colour, one per theme, chosen by the theme the root element
// names: a picture is drawn from one cached copy wherever it stands, where an outline used as a
// mask over the text colour is painted anew for each icon, at three times the table's paint.
// Each icon's pictures are rules of a style sheet of its own, written once, so that no row
// carries them. An icon whose outline cannot be read is drawn as usual.
let iconSheet: HTMLStyleElement | null = null;
const iconClasses = new Map<typeof Star, string | null>();
const iconPicture = (parts: string, colour: string) => 'url("data:image/svg+xml,' + encodeURIComponent(
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="${colour}" stroke-width="2" ` +
  `stroke-linecap="round" stroke-linejoin="round">${parts}</svg>`) + '")';
function iconClass(icon: typeof Star): string | null {
  if (!iconClasses.has(icon)) {
    let name: string | null = null;
    try {
      const nodes = (icon as unknown as { render?(props: object, ref: null): { props?: { icon?: { node?: unknown } } } })
        .render?.({}, null)?.props?.icon?.node;
      if (Array.isArray(nodes) && nodes.length && typeof document !== 'undefined') {
        const parts = nodes.map(([tag, attributes]: [string, Record<string, string>]) => '<' + tag + Object.entries(attributes)
          .filter(([key]) => key !== 'key').map(([key, value]) => ` ${key}="${value}"`).join('') + '/>').join('');
        name = 'icon-image-' + iconClasses.size;
        // The page's own look (no theme named) is the mint theme's.
        const rules = [`.${name} { background-image: ${iconPicture(parts, theme_palettes.mint.text)}; }`,
          ...theme_ids.filter((id) => id !== 'mint')
            .map((id) => `:root[data-theme='${id}'] .${name} { background-image: ${iconPicture(parts, theme_palettes[id].text)}; }`)];
        iconSheet ??= document.head.appendChild(document.createElement('style'));
        iconSheet.append(rules.join('\n') + '\n');
      }
    } catch {
      name = null;
    }
    iconClasses.set(icon, name);
  }
  return iconClasses.get(icon) ?? null;
}

// A row action: an icon with its text as the name.
function IconAction({ label, icon: Icon, onClick, disabled }: { label: string; icon: typeof Star; onClick(): void; disabled?: boolean }) {
  const image = iconClass(Icon);
  return (
    <button type="button" className="icon-action" aria-label={label} title={label} disabled={disabled} onClick={onClick}>
      {image ? <span className={'icon-image ' + image} aria-hidden /> : <Icon size={15} aria-hidden />}
    </button>
  );
}

// A figure of the table in the driver's unit, which its column head names.
const figureText = (units: ReturnType<typeof UnitSystem.read>, q: 'speed' | 'volume', v: unknown, decimals: number) =>
  (typeof v === 'number' && Number.isFinite(v) ? fixed_text(unit_convert(units, q, v), decimals) : '--');
const percentText = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(1) : '--');

// The words of the lap table, translated once per language rather than in every row.
function tableTexts(t: ReturnType<typeof useText>['t']) {
  return {
    lap: (lap: Lap) => t({ key: 'Круг {{value0}}', values: [shownLapNumber(lap)] }),
    pitStop: t('Пит-стоп'), refuel: t('Дозаправка'), reference: t('РЕФ'), partial: t('НЕПОЛНЫЙ'), incomplete: t('НЕПОЛНАЯ ТЕЛЕМЕТРИЯ'),
    recording: t('ЗАПИСЬ'), best: t('лучший'), share: t('Поделиться кругом'), analyse: t('Анализ'), trajectory: t('Траектория'),
    setReference: t('Сделать эталоном'), csv: t('CSV телеметрии'), file: t('Файл записи'), remove: t('Удалить'),
  };
}
type TableTexts = ReturnType<typeof tableTexts>;

// What a row does, through functions the screen keeps current: the rows themselves are drawn
// again only when their own lap or state changes.
interface RowHandlers {
  click(lap: Lap, e: MouseEvent): void;
  share(lap: Lap): void;
  analyse(lap: Lap): void;
  trajectory(lap: Lap): void;
  setReference(lap: Lap): void;
  exportTrace(lap: Lap): void;
  exportRecording(lap: Lap): void;
  remove(lap: Lap): void;
}

interface LapRowProps {
  lap: Lap;
  rank: number;
  checked: boolean;
  marker: 'stop' | 'refuel' | null;
  // The lap has trace points enough for the analysis (false while they are still coming).
  traced: boolean;
  // The trace points are still coming: the actions that need them wait, disabled.
  pending: boolean;
  recorded: boolean;
  canShare: boolean;
  canReference: boolean;
  best: number | null;
  reference: Lap | null;
  units: ReturnType<typeof UnitSystem.read>;
  busy: boolean;
  exporting: boolean;
  texts: TableTexts;
  handlers: { current: RowHandlers };
}

// One lap: its figures on one line; the tags below the lap number and the actions in two short
// rows, so that every column fits the pane beside the session list.
const LapRow = memo(function LapRow({ lap, rank, checked, marker, traced, pending, recorded, canShare, canReference, best, reference,
  units, busy, exporting, texts, handlers }: LapRowProps) {
  const partial = lapIsPartial(lap);
  const events = [lap.upshifts != null ? '↑' + lap.upshifts : null, lap.downshifts != null ? '↓' + lap.downshifts : null,
    lap.brake_zones != null ? 'B' + lap.brake_zones : null, lap.tcs_active_s > 0 ? 'TCS' : null, lap.wheel_lock_s > 0 ? '🔒' : null]
    .filter((e): e is string => e !== null);
  const delta = deltaText(lap.lap_time_s, best);
  return (
    <tr data-lap={lap.lap_number} aria-selected={checked} onClick={(e) => handlers.current.click(lap, e)}>
      <td><input type="checkbox" checked={checked} readOnly aria-label={texts.lap(lap)} /></td>
      <td className="lap-rank" style={{ color: rankColours[(rank - 1) % 6] }}>{partial ? '—' : rank}</td>
      <td className="lap-label">
        <span className="lap-number">{shownLapNumber(lap)}</span>
        <span className="lap-tags">
          {marker && <span className="tag pit">{marker === 'stop' ? texts.pitStop : texts.refuel}</span>}
          {lap.is_reference === true && <span className="tag reference">{texts.reference}</span>}
          {partial && <span className="tag warning">{texts.partial}</span>}
          {lap.telemetry_complete === false && <span className="tag warning">{texts.incomplete}</span>}
          {recorded && <span className="tag">{texts.recording}</span>}
        </span>
      </td>
      <td className="lap-time">{formatLapTime(lap.lap_time_s)}</td>
      <td className="lap-delta">
        <span>{delta === 'лучший' ? texts.best : delta}</span>
        {best !== null && typeof lap.lap_time_s === 'number' && lap.lap_time_s > 0 && (
          <span className="delta-bar" style={{ width: Math.max(5, (best / lap.lap_time_s) * 100) + '%' }} />
        )}
      </td>
      <td>{figureText(units, 'speed', lapTopSpeed(lap), 0)}</td>
      <td>{figureText(units, 'volume', lap.fuel_used_l, 2)}</td>
      <td>{percentText(lap.full_throttle_pct)}</td>
      <td>{percentText(lap.brake_on_pct)}</td>
      <td>{percentText(lap.coast_pct)}</td>
      <td>{typeof lap.lateral_g_max === 'number' ? lap.lateral_g_max.toFixed(2) : '--'}</td>
      <td className="lap-events">{events.map((e) => <span key={e}>{e}</span>)}</td>
      {[0, 1, 2].map((i) => {
        const d = sectorDelta(lap, reference, i);
        return <td key={i} className="lap-sector" style={d !== null ? { color: delta_colour(d) } : undefined}>{d === null ? '' : sectorDeltaText(d)}</td>;
      })}
      <td className="row-buttons" onClick={(e) => e.stopPropagation()}>
        <span className="row-buttons-grid">
          {canShare && <IconAction label={texts.share} icon={Share2} onClick={() => handlers.current.share(lap)} />}
          {(traced || pending) && <IconAction label={texts.analyse} icon={BarChart3} disabled={!traced} onClick={() => handlers.current.analyse(lap)} />}
          {(traced || pending) && <IconAction label={texts.trajectory} icon={Route} disabled={!traced} onClick={() => handlers.current.trajectory(lap)} />}
          {canReference && <IconAction label={texts.setReference} icon={Flag} disabled={busy} onClick={() => handlers.current.setReference(lap)} />}
          <IconAction label={texts.csv} icon={FileSpreadsheet} disabled={exporting || !traced} onClick={() => handlers.current.exportTrace(lap)} />
          <IconAction label={texts.file} icon={FileDown} disabled={exporting} onClick={() => handlers.current.exportRecording(lap)} />
          <IconAction label={texts.remove} icon={Trash2} disabled={busy} onClick={() => handlers.current.remove(lap)} />
        </span>
      </td>
    </tr>
  );
});

export function SessionsScreen({ archive, actions }: { archive: Archive; actions: LapActions }) {
  const { t, language } = useText();
  const confirm = useConfirm();
  const [lapFilter, setLapFilter] = useState<'all' | 'complete' | 'trajectory'>('all');
  const [lapSort, setLapSort] = useState<'time' | 'number'>('number');
  const [selection, setSelection] = useState<{ session: string | null; laps: number[] }>({ session: null, laps: [] });
  const [exporting, setExporting] = useState(false);
  const [exportError, setExportError] = useState<string | null>(null);
  // The publication dialog, for the whole session (lap null) or one lap of the session it was opened on.
  const [sharing, setSharing] = useState<{ session: string; lap: number | null } | null>(null);
  const [units, setUnits] = useState(UnitSystem.read());
  useEffect(() => UnitSystem.subscribe(setUnits), []);
  // The cloud storage card, folded away below the session; it asks the service only while open.
  const cloud = useRef<HTMLDetailsElement>(null);
  const [cloudOpen, setCloudOpen] = useState(false);

  const selected = archive.sessions.find((s) => s.session_id === archive.selectedId) ?? null;
  const full = archive.selectedRun && archive.selectedRun.session_id === archive.selectedId ? archive.selectedRun : null;
  const summary = archive.selectedSummary && archive.selectedSummary.session_id === archive.selectedId ? archive.selectedSummary : null;
  // The figures come from the newest answer, shown as soon as it is read; what needs a lap's
  // trace points waits for the whole run.
  const run = summary ?? full;
  const laps: Lap[] = useMemo(() => [...(run?.laps ?? [])].sort((a, b) => a.lap_number - b.lap_number), [run]);
  const tracedLaps = useMemo(() => new Map<number, Lap>((full?.laps ?? []).map((l: Lap) => [l.lap_number, l])), [full]);
  const withTraces = (lap: Lap): Lap | null => (summary ? tracedLaps.get(lap.lap_number) ?? null : lap);
  const hasTrajectory = (lap: Lap) => { const traced = withTraces(lap); return !!traced && lapHasTrajectory(traced); };
  const tracesPending = summary !== null;
  const pits = run?.pit_stops ?? [];
  const chosen = selection.session === archive.selectedId ? selection.laps : [];
  const chosenLaps = chosen.map((n) => laps.find((l) => l.lap_number === n)).filter((l): l is Lap => !!l);
  const focus = focusedLap(laps, chosen);
  // The footer acts on the ticked laps, or on the focused lap when none is ticked.
  const footerLaps = chosenLaps.length ? chosenLaps : focus ? [focus] : [];
  const best = run ? lapBest(run) : null;
  const reference = referenceLap(laps);
  const longest = Math.max(0, ...laps.map((l) => (typeof l.lap_time_s === 'number' ? l.lap_time_s : 0)));
  const stats: Partial<Run['stats']> = run?.stats ?? {};
  const publishedByOther = !!selected?.catalog_publication_id;
  const notice = archive.notice && archive.notice.sessionId === archive.selectedId ? archive.notice.text : null;

  const tableLaps = useMemo(() => {
    let list = laps;
    if (lapFilter === 'complete') list = list.filter((l) => !lapIsPartial(l));
    if (lapFilter === 'trajectory') list = list.filter((lap) => { const traced = summary ? tracedLaps.get(lap.lap_number) : lap; return !!traced && lapHasTrajectory(traced); });
    if (lapSort === 'time') {
      list = [...list].sort((a, b) => Number(lapIsPartial(a)) - Number(lapIsPartial(b)) || (a.lap_time_s ?? Infinity) - (b.lap_time_s ?? Infinity));
    }
    return list;
  }, [laps, lapFilter, lapSort, summary, tracedLaps]);

  const canReference = (lap: Lap) => !lap.is_reference && !lapIsPartial(lap) && lap.telemetry_complete !== false &&
    lap.trajectory_continuous !== false && !lapIsPitAffected(lap, pits);

  const runExport = async (work: () => Promise<unknown>) => {
    if (exporting) return;
    setExporting(true);
    setExportError(null);
    try {
      await work();
    } catch (error) {
      setExportError(recordErrorText(error));
    } finally {
      setExporting(false);
    }
  };
  const exportRecording = (lap: Lap | null) => selected && runExport(() => save_recording(selected, lap));
  const exportSummary = () => selected && runExport(async () => save_text(await export_file_name(selected, 'summary'), summaryCsv(laps)));
  const exportTrace = (lap: Lap) => selected && runExport(async () => {
    const text = traceCsv(withTraces(lap) ?? lap);
    if (!text) throw new Error('Full telemetry is unavailable');
    return save_text(await export_file_name(selected, 'csv', lap), text);
  });

  const rename = () => {
    if (!selected) return;
    const answer = window.prompt(t('Новое имя сессии'), selected.display_name || selected.track_name || selected.session_id);
    if (answer !== null && answer.trim()) void archive.rename(selected.session_id, answer);
  };
  const remove = async () => {
    if (!selected) return;
    const sure = await confirm({
      title: t('Удалить выбранную сессию и ее круги?'),
      subject: selected.display_name || selected.track_name || selected.session_id,
      confirmLabel: t('Удалить'),
    });
    if (sure) void archive.remove(selected.session_id);
  };
  const removeLaps = async (list: Lap[]) => {
    if (!selected || !list.length) return;
    const sure = await confirm({
      title: t('Удалить круг?'),
      subject: list.map((lap) => t({ key: 'Круг {{value0}}', values: [shownLapNumber(lap)] })).join(', '), confirmLabel: t('Удалить'),
    });
    if (!sure) return;
    const session = selected.session_id;
    for (const lap of list) await archive.removeLap(session, lap.lap_number);
    setSelection({ session, laps: [] });
  };
  const clickLap = (lap: Lap, e: MouseEvent) => {
    setSelection({ session: archive.selectedId, laps: selectLap(chosen, lap.lap_number, e.ctrlKey || e.shiftKey || e.metaKey) });
  };
  const openCloud = () => {
    const box = cloud.current;
    if (!box) return;
    box.open = true;
    setCloudOpen(true);
    box.scrollIntoView({ block: 'start' });
  };
  const shareLap = (lap: Lap) => selected && setSharing({ session: selected.session_id, lap: lap.lap_number });
  const canShareLap = (lap: Lap) => lap.is_partial === false && !publishedByOther;
  const comparing = chosenLaps.length === 2;
  const footerAnalysable = footerLaps.length > 0 && footerLaps.every(hasTrajectory);

  // `t` is one function for every language: the texts follow the language itself.
  const texts = useMemo(() => tableTexts(t), [t, language]);
  const rowHandlers = useRef<RowHandlers>(null as unknown as RowHandlers);
  rowHandlers.current = {
    click: clickLap,
    share: shareLap,
    analyse: (lap) => { const traced = withTraces(lap); if (traced) actions.analyse(traced); },
    trajectory: (lap) => { const traced = withTraces(lap); if (traced) actions.trajectory(traced); },
    setReference: (lap) => { if (selected) void archive.setReference(selected.session_id, lap.lap_number); },
    exportTrace: (lap) => void exportTrace(lap),
    exportRecording: (lap) => void exportRecording(lap),
    remove: (lap) => void removeLaps([lap]),
  };
  const analyseLap = useCallback((lap: Lap) => rowHandlers.current.analyse(lap), []);

  // A session's stint analysis joins its page once the lap table is on screen: the table does not
  // wait for the charts and the lap strip.
  const stintSession = run && laps.length > 0 ? run.session_id : null;
  const [stintShown, setStintShown] = useState<string | null>(null);
  useEffect(() => {
    if (stintSession === null || stintShown === stintSession) return;
    return after_paint(() => startTransition(() => setStintShown(stintSession)));
  }, [stintSession, stintShown]);

  return (
    <section className="screen sessions" data-onboarding-target="sessions" data-section-help-target="sessions">
      <SessionColumn archive={archive} />
      {selected && (
        <div className="session-detail">
          <div className="session-head">
            <h2>{selected.display_name || selected.track_name || t('Трасса не определена')}</h2>
            <div className="row-actions">
              <button type="button" disabled={archive.busy} onClick={rename}><Pencil size={15} aria-hidden /> {t('Переименовать')}</button>
              <button type="button" disabled={exporting} onClick={() => void exportRecording(null)}><FileDown size={15} aria-hidden /> {t('Файл записи')}</button>
              <button type="button" disabled={publishedByOther || !full} onClick={() => setSharing({ session: selected.session_id, lap: null })}>
                <Share2 size={15} aria-hidden /> {t('Поделиться')}
              </button>
              <button type="button" onClick={openCloud}><CloudUpload size={15} aria-hidden /> {t('В облако')}</button>
              <button type="button" className="danger" disabled={archive.busy} onClick={() => void remove()}><Trash2 size={15} aria-hidden /> {t('Удалить')}</button>
            </div>
          </div>
          {notice && <p role="status" className="session-notice">{t(notice)}</p>}
          {exporting && <p role="status">{t('Подготовка экспорта…')}</p>}
          {exportError && <p role="alert" className="export-error">{t('Ошибка экспорта')}: {exportError}</p>}
          <dl className="session-stats">
            <div><dt>{t('Лучший круг')}</dt><dd>{formatLapTime(stats.best_lap_s)}</dd></div>
            <div><dt>{t('Теоретический лучший')}</dt><dd>{formatLapTime(stats.theoretical_best_lap_s ?? stats.ideal_lap_s)}</dd></div>
            <div><dt>{t('Среднее за 5')}</dt><dd>{formatLapTime(stats.avg5_lap_s)}</dd></div>
            <div><dt>{t('Стабильность σ5')}</dt><dd>{typeof stats.consistency_s === 'number' ? stats.consistency_s.toFixed(2) : '—'}</dd></div>
          </dl>
          <div className="lap-bars" role="list" aria-label={t('Время круга')}>
            {laps.map((lap) => {
              const marker = pitMarker(lap, pits);
              const markerText = marker ? t(marker === 'stop' ? 'Пит-стоп' : 'Дозаправка') : null;
              return (
                <button key={lap.lap_number} type="button" role="listitem" aria-pressed={chosen.includes(lap.lap_number)} data-lap={lap.lap_number}
                  className={'lap-bar' + (lap.is_reference ? ' reference' : '') + (lapIsPartial(lap) ? ' partial' : '')}
                  title={shownLapNumber(lap) + ': ' + formatLapTime(lap.lap_time_s) + (markerText ? ' · ' + markerText : '')}
                  onClick={(e) => clickLap(lap, e)}>
                  <span className="lap-bar-fill" style={{ height: Math.max(4, longest > 0 ? ((lap.lap_time_s ?? 0) / longest) * 80 : 4) }}>
                    {markerText && <span className="lap-bar-pit" data-pit={marker} aria-label={markerText} />}
                  </span>
                </button>
              );
            })}
          </div>
          <div className="row-actions lap-table-tools">
            <select aria-label={t('Круги')} value={lapFilter} onChange={(e) => setLapFilter(e.target.value as typeof lapFilter)}>
              <option value="all">{t('Все круги')}</option>
              <option value="complete">{t('Полные круги')}</option>
              <option value="trajectory">{t('С траекторией')}</option>
            </select>
            <select aria-label={t('Порядок')} value={lapSort} onChange={(e) => setLapSort(e.target.value as typeof lapSort)}>
              <option value="number">{t('По номеру')}</option>
              <option value="time">{t('По времени')}</option>
            </select>
          </div>
          <div className="lap-table-box">
            <table className="lap-table">
              <thead>
                <tr>
                  <th /><th>#</th><th className="lap-label">{t('Круг')}</th><th>{t('Время')}</th><th>{t('Δ к лучшему')}</th>
                  <th>Vmax <span className="unit">{unit_label(units, 'speed')}</span></th>
                  <th>{t('Топливо')} <span className="unit">{unit_label(units, 'volume')}</span></th>
                  <th>{t('Газ')} %</th><th>{t('Тормоз')} %</th><th>{t('Накат')} %</th><th>{t('Боковая G')}</th><th>{t('События')}</th>
                  <th>S1</th><th>S2</th><th>S3</th><th className="row-buttons" />
                </tr>
              </thead>
              <tbody>
                {tableLaps.map((lap, index) => {
                  const tracedLap = withTraces(lap);
                  return (
                    <LapRow key={lap.lap_number} lap={lap} rank={index + 1} checked={chosen.includes(lap.lap_number)} marker={pitMarker(lap, pits)}
                      traced={!!tracedLap && lapHasTrajectory(tracedLap)} pending={tracesPending} recorded={!!tracedLap && lapHasRecordedTime(tracedLap)}
                      canShare={canShareLap(lap)} canReference={canReference(lap)} best={best} reference={reference} units={units}
                      busy={archive.busy} exporting={exporting} texts={texts} handlers={rowHandlers} />
                  );
                })}
              </tbody>
            </table>
          </div>
          <div className="lap-footer row-actions">
            <span className="lap-footer-subject">{chosen.length > 1 ? t({ key: 'Выбрано кругов: {{value0}}', values: [chosen.length] })
              : focus ? t({ key: 'Круг {{value0}}', values: [shownLapNumber(focus)] }) : ''}</span>
            {focus && chosenLaps.length < 2 && canReference(focus) && (
              <button type="button" disabled={archive.busy} onClick={() => void archive.setReference(selected.session_id, focus.lap_number)}>{t('Сделать эталоном')}</button>
            )}
            {comparing ? (
              <button type="button" disabled={!footerAnalysable} onClick={() => actions.compare(withTraces(chosenLaps[0]) ?? chosenLaps[0], withTraces(chosenLaps[1]) ?? chosenLaps[1])}>
                <BarChart3 size={15} aria-hidden /> {t('Сравнить A/B')}
              </button>
            ) : focus && (
              <button type="button" disabled={!footerAnalysable} onClick={() => actions.analyse(withTraces(focus) ?? focus)}><BarChart3 size={15} aria-hidden /> {t('Анализ')}</button>
            )}
            {focus && (
              <button type="button" disabled={!hasTrajectory(focus)} onClick={() => actions.trajectory(withTraces(focus) ?? focus)}><Route size={15} aria-hidden /> {t('Траектория')}</button>
            )}
            {focus && <button type="button" disabled={exporting || !hasTrajectory(focus)} onClick={() => void exportTrace(focus)}>{t('CSV телеметрии')}</button>}
            <button type="button" disabled={exporting || !laps.length} onClick={() => void exportSummary()}>{t('CSV сводки')}</button>
            {focus && <button type="button" disabled={exporting} onClick={() => void exportRecording(focus)}>{t('Файл записи круга')}</button>}
            {footerLaps.length > 0 && (
              <button type="button" className="danger" disabled={archive.busy} onClick={() => void removeLaps(footerLaps)}><Trash2 size={15} aria-hidden /> {t('Удалить')}</button>
            )}
          </div>
          {publishedByOther && <p className="muted">{t('Сессия опубликована другим участником')}</p>}
          {run && stintSession !== null && stintShown === stintSession && <StintAnalysis run={run} onAnalyze={analyseLap} />}
          {sharing && sharing.session === selected.session_id && !publishedByOther && (
            <PublicationDialog key={String(sharing.lap)} row={selected} run={full} initialLap={sharing.lap} onClose={() => setSharing(null)} />
          )}
          <details ref={cloud} className="session-cloud" onToggle={(e) => setCloudOpen(e.currentTarget.open)}>
            <summary><Cloud size={16} aria-hidden /> {t('Личное облачное хранилище')}</summary>
            {cloudOpen && <VaultCard visible selectedSession={selected} />}
          </details>
        </div>
      )}
    </section>
  );
}
