// The sessions screen: the filterable session list, and for the selected session its statistics,
// the lap-time chart, the lap table with its actions and exports, and the stint analysis.
import { useDeferredValue, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { Filter, Star } from 'lucide-react';
import { useText } from '../i18n';
import { useConfirm } from '../panels/ConfirmDialog';
import { recordErrorText } from '../record/recordErrorText';
import { formatLapTime, lapIsPitAffected, pitMarker, sessionOrigin, shownLapNumber, type Lap } from '../analysis/lapRules';
import { UnitSystem, unit_format } from '../prefs/units';
import type { Archive, SessionRow } from '../frame/archive';
import type { Run } from '../analysis/lapRules';
import {
  carGroups, deltaText, defaultFilter, filterIsDefault, filterSessions, focusedLap, groupLabel, lapBest, lapCounts,
  lapHasRecordedTime, lapHasTrajectory, lapIsPartial, rankColours, referenceLap, sectorDelta, selectLap, summaryCsv, traceCsv,
  type SessionFilter,
} from './sessionList';
import { export_file_name, save_recording, save_text } from './exportFiles';
import { StintAnalysis } from './StintAnalysis';
import { PublicationDialog } from '../catalog/PublicationDialog';
import { VaultCard } from '../cards/VaultCard';

const deltaColour = (d: number) => (d <= 0 ? 'var(--theme-positive, #63c99f)' : 'var(--theme-negative, #ef6b6b)');

function FilterPopover({ filter, setFilter }: { filter: SessionFilter; setFilter(f: SessionFilter): void }) {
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
        <Filter size={16} aria-hidden />{!filterIsDefault(filter) && <span className="filter-mark" data-testid="filter-mark">•</span>}
      </button>
      {open && (
        <div ref={box} className="filter-popover" role="dialog" aria-label={t('Фильтры')}
          onBlur={(e) => { if (e.relatedTarget && !e.currentTarget.contains(e.relatedTarget as Node)) setOpen(false); }}>
          <label>{t('Источник')}
            <select aria-label={t('Источник')} value={filter.source} onChange={(e) => setFilter({ ...filter, source: e.target.value as SessionFilter['source'] })}>
              <option value="all">{t('Все')}</option>
              <option value="live">{t('Заезды')}</option>
              <option value="replay">{t('Повторы')}</option>
              <option value="import">{t('Импорт')}</option>
            </select>
          </label>
          <label>{t('Класс')}
            <select aria-label={t('Класс')} value={filter.group} onChange={(e) => setFilter({ ...filter, group: e.target.value as SessionFilter['group'] })}>
              <option value="all">{t('Все')}</option>
              {carGroups.map((g) => <option key={g} value={g}>{groupLabel(g)}</option>)}
              <option value="other">{t('Другие')}</option>
            </select>
          </label>
          <label>{t('Порядок')}
            <select aria-label={t('Порядок')} value={filter.order} onChange={(e) => setFilter({ ...filter, order: e.target.value as SessionFilter['order'] })}>
              <option value="newest">{t('Сначала новые')}</option>
              <option value="group">{t('По классу')}</option>
            </select>
          </label>
        </div>
      )}
    </span>
  );
}

function SessionCard({ row, selected, onSelect, onStar }: { row: SessionRow | Run; selected: boolean; onSelect(): void; onStar(): void }) {
  const { t } = useText();
  const origin = sessionOrigin(row);
  const counts = lapCounts(row);
  return (
    <li className="session-card" aria-current={selected ? 'true' : undefined} data-session-id={row.session_id}>
      <button type="button" className="session-card-main" onClick={onSelect}>
        <span className="session-badges">
          {origin === 'catalog' && <span className="badge">{t('Каталог')}</span>}
          {origin === 'import' && <span className="badge">{t('Импорт')}</span>}
          {row.recording_source === 'replay' && <span className="badge">{t('Повтор')}</span>}
        </span>
        <strong className="session-name">{row.display_name || row.track_name || t('Трасса не определена')}</strong>
        {row.catalog_author && <span>{row.catalog_author}</span>}
        <span>{[row.car_name, row.car_category].filter(Boolean).join(' · ')}</span>
        {row.recording_source === 'replay' && row.driver_name && <span>{row.driver_name}</span>}
        <span className="muted">{row.started_at ? new Date(row.started_at).toLocaleString() : ''}</span>
        <span>{counts.completed}{t(' завершённых · ')}{counts.driven}{t(' всего')}</span>
        <span>{formatLapTime(row.best_lap_s)}</span>
      </button>
      <button type="button" className="star" aria-pressed={row.is_favorite === true}
        aria-label={t('Избранное')} title={t('Избранное')} onClick={onStar}>
        <Star size={16} aria-hidden fill={row.is_favorite ? 'currentColor' : 'none'} />
      </button>
    </li>
  );
}

export function SessionsScreen({ archive }: { archive: Archive }) {
  const { t } = useText();
  const confirm = useConfirm();
  const input = useRef<HTMLInputElement>(null);
  const [filter, setFilter] = useState<SessionFilter>(defaultFilter);
  const [lapFilter, setLapFilter] = useState<'all' | 'complete' | 'trajectory'>('all');
  const [lapSort, setLapSort] = useState<'time' | 'number'>('number');
  const [selection, setSelection] = useState<{ session: string | null; laps: number[] }>({ session: null, laps: [] });
  const [exporting, setExporting] = useState(false);
  const [exportError, setExportError] = useState<string | null>(null);
  // The publication dialog, for the whole session (lap null) or one lap of the session it was opened on.
  const [sharing, setSharing] = useState<{ session: string; lap: number | null } | null>(null);
  const [units, setUnits] = useState(UnitSystem.read());
  useEffect(() => UnitSystem.subscribe(setUnits), []);

  // A keystroke in the search shows at once; the list follows in a render React may interrupt,
  // so a long archive never holds the typing up.
  const shownFilter = useDeferredValue(filter);
  const rows = useMemo(() => filterSessions(archive.sessions, shownFilter), [archive.sessions, shownFilter]);
  const { select, setFavourite, selectedId } = archive;
  const list = useMemo(() => (
    <ul className="session-list">
      {rows.map((s) => (
        <SessionCard key={s.session_id} row={s} selected={s.session_id === selectedId}
          onSelect={() => select(s.session_id)} onStar={() => void setFavourite(s.session_id, s.is_favorite !== true)} />
      ))}
    </ul>
  ), [rows, selectedId, select, setFavourite]);
  const favourites = archive.sessions.filter((s) => s.is_favorite === true).length;
  const selected = archive.sessions.find((s) => s.session_id === archive.selectedId) ?? null;
  const run = archive.selectedRun && archive.selectedRun.session_id === archive.selectedId ? archive.selectedRun : null;
  const laps: Lap[] = useMemo(() => [...(run?.laps ?? [])].sort((a, b) => a.lap_number - b.lap_number), [run]);
  const pits = run?.pit_stops ?? [];
  const chosen = selection.session === archive.selectedId ? selection.laps : [];
  const focus = focusedLap(laps, chosen);
  const best = run ? lapBest(run) : null;
  const reference = referenceLap(laps);
  const longest = Math.max(0, ...laps.map((l) => (typeof l.lap_time_s === 'number' ? l.lap_time_s : 0)));
  const stats = run?.stats ?? {};
  const publishedByOther = !!selected?.catalog_publication_id;

  const tableLaps = useMemo(() => {
    let list = laps;
    if (lapFilter === 'complete') list = list.filter((l) => !lapIsPartial(l));
    if (lapFilter === 'trajectory') list = list.filter(lapHasTrajectory);
    if (lapSort === 'time') {
      list = [...list].sort((a, b) => Number(lapIsPartial(a)) - Number(lapIsPartial(b)) || (a.lap_time_s ?? Infinity) - (b.lap_time_s ?? Infinity));
    }
    return list;
  }, [laps, lapFilter, lapSort]);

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
    const text = traceCsv(lap);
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
      description: t('Удалить выбранную сессию и ее круги?'),
      subject: selected.display_name || selected.track_name || selected.session_id,
      confirmLabel: t('Удалить'),
    });
    if (sure) void archive.remove(selected.session_id);
  };
  const removeLap = async (lap: Lap) => {
    if (!selected) return;
    const sure = await confirm({
      title: t('Удалить круг?'), description: t('Удалить круг?'),
      subject: t({ key: 'Круг {{value0}}', values: [shownLapNumber(lap)] }), confirmLabel: t('Удалить'),
    });
    if (sure) void archive.removeLap(selected.session_id, lap.lap_number);
  };
  const clickLap = (lap: Lap, e: MouseEvent) => {
    setSelection({ session: archive.selectedId, laps: selectLap(chosen, lap.lap_number, e.ctrlKey || e.shiftKey || e.metaKey) });
  };

  return (
    <section className="screen sessions" data-onboarding-target="sessions" data-section-help-target="sessions">
      <aside className="session-column">
        <div className="row-actions">
          <input type="search" value={filter.query} placeholder={t('Поиск')} aria-label={t('Поиск')}
            onChange={(e) => setFilter({ ...filter, query: e.target.value })} />
          <FilterPopover filter={filter} setFilter={setFilter} />
          <label className="favourites-filter">
            <input type="checkbox" checked={filter.favourites} onChange={(e) => setFilter({ ...filter, favourites: e.target.checked })} />
            {t('Избранное')} ({favourites})
          </label>
        </div>
        <div className="row-actions">
          <button type="button" disabled={archive.busy} onClick={() => input.current?.click()}>{t('Импорт .quillstep')}</button>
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
      {selected && (
        <div className="session-detail">
          <div className="row-actions">
            <h2>{selected.display_name || selected.track_name || t('Трасса не определена')}</h2>
            <button type="button" disabled={archive.busy} onClick={rename}>{t('Переименовать')}</button>
            <button type="button" disabled={exporting} onClick={() => void exportRecording(null)}>{t('Файл записи')}</button>
            <button type="button" disabled={publishedByOther || !run} onClick={() => setSharing({ session: selected.session_id, lap: null })}>{t('Поделиться')}</button>
            <button type="button" disabled={archive.busy} onClick={() => void remove()}>{t('Удалить')}</button>
          </div>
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
              return (
                <button key={lap.lap_number} type="button" role="listitem" className={'lap-bar' + (lap.is_reference ? ' reference' : '') + (lapIsPartial(lap) ? ' partial' : '')}
                  title={shownLapNumber(lap) + ': ' + formatLapTime(lap.lap_time_s) + (marker ? ' · ' + t(marker === 'stop' ? 'Пит-стоп' : 'Дозаправка') : '')}
                  style={{ height: Math.max(4, longest > 0 ? ((lap.lap_time_s ?? 0) / longest) * 80 : 4) }}
                  onClick={(e) => clickLap(lap, e)} />
              );
            })}
          </div>
          <div className="row-actions">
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
          <table className="lap-table">
            <thead>
              <tr>
                <th /><th>#</th><th>{t('Круг')}</th><th>{t('Время')}</th><th>{t('Δ к лучшему')}</th><th>Vmax</th><th>{t('Расход')}</th>
                <th>{t('Газ')} %</th><th>{t('Тормоз')} %</th><th>{t('Накат')} %</th><th>{t('Боковая G')}</th><th>{t('События')}</th>
                <th>S1</th><th>S2</th><th>S3</th><th />
              </tr>
            </thead>
            <tbody>
              {tableLaps.map((lap, index) => {
                const partial = lapIsPartial(lap);
                const marker = pitMarker(lap, pits);
                const checked = chosen.includes(lap.lap_number);
                return (
                  <tr key={lap.lap_number} data-lap={lap.lap_number} aria-selected={checked} onClick={(e) => clickLap(lap, e)}>
                    <td><input type="checkbox" checked={checked} readOnly aria-label={t({ key: 'Круг {{value0}}', values: [shownLapNumber(lap)] })} /></td>
                    <td style={{ color: rankColours[index % 6] }}>{partial ? '—' : index + 1}</td>
                    <td className="lap-label">
                      {shownLapNumber(lap)}
                      {marker && <span className="tag">{t(marker === 'stop' ? 'Пит-стоп' : 'Дозаправка')}</span>}
                      {lap.is_reference === true && <span className="tag">{t('РЕФ')}</span>}
                      {partial && <span className="tag">{t('НЕПОЛНЫЙ')}</span>}
                      {lap.telemetry_complete === false && <span className="tag">{t('НЕПОЛНАЯ ТЕЛЕМЕТРИЯ')}</span>}
                      {lapHasRecordedTime(lap) && <span className="tag">{t('ЗАПИСЬ')}</span>}
                    </td>
                    <td>{formatLapTime(lap.lap_time_s)}</td>
                    <td>
                      {t(deltaText(lap.lap_time_s, best))}
                      {best !== null && typeof lap.lap_time_s === 'number' && lap.lap_time_s > 0 && (
                        <span className="delta-bar" style={{ width: Math.max(5, (best / lap.lap_time_s) * 100) + '%' }} />
                      )}
                    </td>
                    <td>{unit_format(units, 'speed', lap.vmax_kph, 0)}</td>
                    <td>{typeof lap.fuel_used_l === 'number' ? unit_format(units, 'volume', lap.fuel_used_l, 2) : '--'}</td>
                    <td>{lap.full_throttle_pct ?? '--'}</td>
                    <td>{lap.brake_on_pct ?? '--'}</td>
                    <td>{lap.coast_pct ?? '--'}</td>
                    <td>{typeof lap.lateral_g_max === 'number' ? lap.lateral_g_max.toFixed(2) : '--'}</td>
                    <td>
                      {[lap.upshifts != null ? '↑' + lap.upshifts : null, lap.downshifts != null ? '↓' + lap.downshifts : null,
                        lap.brake_zones != null ? 'B' + lap.brake_zones : null, lap.tcs_active_s > 0 ? 'TCS' : null,
                        lap.wheel_lock_s > 0 ? '🔒' : null].filter(Boolean).join(' ')}
                    </td>
                    {[0, 1, 2].map((i) => {
                      const d = sectorDelta(lap, reference, i);
                      return <td key={i} style={d !== null ? { color: deltaColour(d) } : undefined}>{d === null ? '' : (d > 0 ? '+' : '') + d.toFixed(3)}</td>;
                    })}
                    <td className="row-buttons" onClick={(e) => e.stopPropagation()}>
                      {canReference(lap) && <button type="button" disabled={archive.busy} onClick={() => void archive.setReference(selected.session_id, lap.lap_number)}>{t('Сделать эталоном')}</button>}
                      {lap.is_partial === false && !publishedByOther && (
                        <button type="button" onClick={() => setSharing({ session: selected.session_id, lap: lap.lap_number })}>{t('Поделиться кругом')}</button>
                      )}
                      <button type="button" disabled={exporting || !lapHasTrajectory(lap)} onClick={() => void exportTrace(lap)}>CSV</button>
                      <button type="button" disabled={exporting} onClick={() => void exportRecording(lap)}>{t('Файл записи')}</button>
                      <button type="button" disabled={archive.busy} onClick={() => void removeLap(lap)}>{t('Удалить')}</button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <div className="lap-footer row-actions">
            <span>{chosen.length > 1 ? t({ key: 'Выбрано кругов: {{value0}}', values: [chosen.length] })
              : focus ? t({ key: 'Круг {{value0}}', values: [shownLapNumber(focus)] }) : ''}</span>
            {focus && canReference(focus) && (
              <button type="button" disabled={archive.busy} onClick={() => void archive.setReference(selected.session_id, focus.lap_number)}>{t('Сделать эталоном')}</button>
            )}
            {focus && <button type="button" disabled={exporting || !lapHasTrajectory(focus)} onClick={() => void exportTrace(focus)}>{t('CSV телеметрии')}</button>}
            <button type="button" disabled={exporting || !laps.length} onClick={() => void exportSummary()}>{t('CSV сводки')}</button>
            {focus && <button type="button" disabled={exporting} onClick={() => void exportRecording(focus)}>{t('Файл записи круга')}</button>}
          </div>
          {publishedByOther && <p className="muted">{t('Сессия опубликована другим участником')}</p>}
          {run && laps.length > 0 && <StintAnalysis run={run} />}
          {sharing && sharing.session === selected.session_id && !publishedByOther && (
            <PublicationDialog key={String(sharing.lap)} row={selected} run={run} initialLap={sharing.lap} onClose={() => setSharing(null)} />
          )}
          <VaultCard visible selectedSession={selected} />
        </div>
      )}
    </section>
  );
}
