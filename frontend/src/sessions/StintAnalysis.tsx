// The stint analysis under the lap table: the session split into stints between pit stops, with
// typical pace, stability, fuel use, pace change, two trend charts, the lap strip with the
// exclusions, and the pit history.
import { memo, useEffect, useMemo, useState } from 'react';
import { useText } from '../i18n';
import { formatLapTime, lapIsPitAffected, lapIsValid, lapStatistics, paceReviewState, shownLapNumber, splitStints, tyreChangeText, type Lap, type Run } from '../analysis/lapRules';
import { UnitSystem, unit_convert, unit_format, unit_label } from '../prefs/units';
import { pitPhaseTexts } from '../dashboard/rules';
import { excludedLaps, exclusionsStore, lapsRemaining, pitStopLine, type ExclusionReason, type PitStopTime } from './sessionList';
import { TrendChart, type TrendSeries } from './TrendChart';

const reasonTexts: Record<ExclusionReason, string> = { traffic: 'Трафик', mistake: 'Ошибка пилотирования', other: 'Другая причина' };
const reviewTexts = {
  data: 'Нужно минимум три чистых круга для оценки темпа.',
  trend: 'Темп заметно изменился по ходу отрезка: сравните первые и последние круги.',
  repeat: 'Круги разбросаны: поработайте над повторяемостью.',
  compare: 'Темп стабилен: сравните лучший круг с эталоном.',
};
const signed = (v: number) => (v < 0 ? '−' : '+') + Math.abs(v).toFixed(3);
const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// Drawn again only when its run or action changes, not with every render of the screen.
export const StintAnalysis = memo(function StintAnalysis({ run, onAnalyze }: { run: Run; onAnalyze?(lap: Lap): void }) {
  const { t } = useText();
  const [exclusions, setExclusions] = useState(exclusionsStore.read());
  const [scope, setScope] = useState<number | null>(null);
  const [compare, setCompare] = useState<number | null>(null);
  const [deviation, setDeviation] = useState(false);
  const [active, setActive] = useState<number | null>(null);
  const [saveFailed, setSaveFailed] = useState(false);
  const [units, setUnits] = useState(UnitSystem.read());
  useEffect(() => exclusionsStore.subscribe(setExclusions), []);
  useEffect(() => UnitSystem.subscribe(setUnits), []);
  const excluded = useMemo(() => excludedLaps(exclusions, run.session_id), [exclusions, run.session_id]);
  const stints = useMemo(() => splitStints(run, excluded), [run, excluded]);
  const pits = Array.isArray(run.pit_stops) ? run.pit_stops : [];
  const chosen = scope !== null ? stints.find((s) => s.number === scope) ?? null : null;
  const second = compare !== null ? stints.find((s) => s.number === compare && s.number !== scope) ?? null : null;
  const scopeLaps: Lap[] = chosen ? chosen.laps : [...(run.laps ?? [])].sort((a, b) => a.lap_number - b.lap_number);
  const paced = (laps: Lap[]) => laps.filter((l) => lapIsValid(l) && !excluded.has(l.lap_number) && !lapIsPitAffected(l, pits));
  const stats = lapStatistics(paced(scopeLaps));
  const overall = lapStatistics(stints.flatMap((s) => s.eligible));
  const fuelValues = paced(scopeLaps).filter((l) => l.telemetry_complete !== false && fin(l.fuel_used_l) && l.fuel_used_l >= 0).map((l) => l.fuel_used_l as number);
  const fuelMean = fuelValues.length ? fuelValues.reduce((a, b) => a + b, 0) / fuelValues.length : null;
  const remaining = chosen ? lapsRemaining(chosen.laps, fuelValues, excluded) : null;
  const review = paceReviewState(stats.count, stats.stable, chosen?.paceChange ?? null);
  const secondStats = second ? lapStatistics(second.eligible) : null;

  const series = (laps: Lap[], name: string, colour: string, value: (l: Lap) => number | null, byPosition: boolean): TrendSeries => ({
    name, colour,
    points: laps.map((l, i) => ({
      key: name + ':' + l.lap_number, position: byPosition ? i + 1 : l.lap_number, value: value(l),
      label: String(shownLapNumber(l)), group: stints.find((s) => s.laps.includes(l))?.number,
      gap: i > 0 && l.lap_number - laps[i - 1].lap_number > 1,
    })),
  });
  const pace = (med: number | null) => (l: Lap) => {
    if (!lapIsValid(l) || excluded.has(l.lap_number) || lapIsPitAffected(l, pits)) return null;
    return deviation && med !== null ? l.lap_time_s - med : l.lap_time_s;
  };
  const fuel = (l: Lap) => (fin(l.fuel_used_l) && l.telemetry_complete !== false ? unit_convert(units, 'volume', l.fuel_used_l) : null);
  const timeSeries = [series(scopeLaps, t('Время круга'), 'var(--theme-accent, #35E3B4)', pace(stats.median), !!second)];
  const fuelSeries = [series(scopeLaps, t('Расход'), 'var(--theme-orange, #f29a69)', fuel, !!second)];
  if (second) {
    timeSeries.push(series(second.laps, t('Сравнение'), 'var(--theme-purple, #cf8bea)', pace(secondStats?.median ?? null), true));
    fuelSeries.push(series(second.laps, t('Сравнение'), 'var(--theme-purple, #cf8bea)', fuel, true));
  }
  const withPace = scopeLaps.filter((l) => pace(null)(l) !== null);
  const activeLap = scopeLaps.find((l) => l.lap_number === active) ?? withPace[withPace.length - 1] ?? scopeLaps[scopeLaps.length - 1] ?? null;

  const lapStatus = (l: Lap): string => {
    if (lapIsPitAffected(l, pits)) return 'Пит-стоп';
    const reason = exclusions[run.session_id]?.[l.lap_number];
    if (reason) return reasonTexts[reason];
    if (!lapIsValid(l)) return 'Неполный круг';
    if (l.telemetry_complete === false) return 'Неполная телеметрия';
    return 'В расчёте';
  };
  const setExclusion = (lap: Lap, reason: ExclusionReason | null) => setSaveFailed(!exclusionsStore.set(run.session_id, lap.lap_number, reason));

  return (
    <section className="stint-analysis" aria-label={t('Анализ отрезков')}>
      <h2>{t('Анализ отрезков')}</h2>
      <div className="row-actions">
        <label>{t('Отрезок')}
          <select value={scope ?? ''} onChange={(e) => setScope(e.target.value ? Number(e.target.value) : null)}>
            <option value="">{t('Все круги')}</option>
            {stints.map((s) => <option key={s.number} value={s.number}>{t({ key: 'Отрезок {{value0}}', values: [s.number] })}</option>)}
          </select>
        </label>
        <label>{t('Сравнить с')}
          <select value={compare ?? ''} onChange={(e) => setCompare(e.target.value ? Number(e.target.value) : null)} disabled={scope === null}>
            <option value="">—</option>
            {stints.filter((s) => s.number !== scope).map((s) => <option key={s.number} value={s.number}>{t({ key: 'Отрезок {{value0}}', values: [s.number] })}</option>)}
          </select>
        </label>
        <label><input type="checkbox" checked={deviation} onChange={(e) => setDeviation(e.target.checked)} /> {t('Отклонение от медианы')}</label>
      </div>
      <dl className="stint-summary">
        <div><dt>{t('Типичный темп')}</dt><dd data-testid="typical-pace">{formatLapTime(stats.median)}</dd></div>
        <div><dt>{t('Стабильность')}</dt><dd>{stats.count >= 3 ? `${stats.stable} / ${stats.count}` : '—'}</dd></div>
        <div><dt>{t('Изменение темпа')}</dt><dd>{fin(chosen?.paceChange) ? signed(chosen!.paceChange as number) : '—'}</dd></div>
        <div><dt>{t('Расход за круг')}</dt><dd>{fuelMean !== null ? unit_convert(units, 'volume', fuelMean).toFixed(2) + ' ' + unit_label(units, 'volume') : '—'}</dd></div>
        <div><dt>{t('Хватит на кругов')}</dt><dd>{remaining ?? '—'}</dd></div>
        <div><dt>{t('Весь заезд')}</dt><dd>{formatLapTime(overall.median)}</dd></div>
      </dl>
      <p className="pace-review">{t(reviewTexts[review])}</p>
      {second && secondStats && (
        <p className="stint-compare">
          {t('Разница типичного темпа')}: {stats.median !== null && secondStats.median !== null ? signed(stats.median - secondStats.median) : '—'}
          {' · '}{t('Разница разброса')}: {stats.consistency !== null && secondStats.consistency !== null ? signed(stats.consistency - secondStats.consistency) : '—'}
        </p>
      )}
      <TrendChart title={t(deviation ? 'Отклонение от медианы' : 'Время круга')} unit={t(deviation ? 'с' : 'мин:с')} series={timeSeries}
        format={(v) => (deviation ? signed(v) : formatLapTime(v))}
        selected={activeLap ? t('Время круга') + ':' + activeLap.lap_number : null}
        onSelect={(key) => setActive(Number(key.split(':').pop()))} />
      <TrendChart title={t('Расход за круг')} unit={unit_label(units, 'volume')} series={fuelSeries} digits={2} format={(v) => v.toFixed(2)} />
      <ol className="lap-strip">
        {scopeLaps.map((l, i) => (
          <li key={l.lap_number}>
            {i > 0 && l.lap_number - scopeLaps[i - 1].lap_number > 1 && <span title={t('Пропуск записи')}>···</span>}
            <button type="button" aria-pressed={activeLap?.lap_number === l.lap_number} onClick={() => setActive(l.lap_number)}>
              {shownLapNumber(l)} {lapIsValid(l) ? formatLapTime(l.lap_time_s) : ''} <small>{t(lapStatus(l))}</small>
            </button>
          </li>
        ))}
      </ol>
      {activeLap && (
        <div className="active-lap">
          <span>{t({ key: 'Круг {{value0}}', values: [shownLapNumber(activeLap)] })}</span>
          <span>{formatLapTime(activeLap.lap_time_s)}</span>
          <span>{fin(activeLap.fuel_used_l) ? unit_convert(units, 'volume', activeLap.fuel_used_l).toFixed(2) + ' ' + unit_label(units, 'volume') : '--'}</span>
          <span>{t({ key: 'Отрезок {{value0}}', values: [stints.find((s) => s.laps.includes(activeLap))?.number ?? '—'] })}</span>
          {onAnalyze && <button type="button" onClick={() => onAnalyze(activeLap)}>{t('Анализ')}</button>}
          <select aria-label={t('Учитывать круг')} disabled={!lapIsValid(activeLap) || lapIsPitAffected(activeLap, pits)}
            value={exclusions[run.session_id]?.[activeLap.lap_number] ?? ''}
            onChange={(e) => setExclusion(activeLap, (e.target.value || null) as ExclusionReason | null)}>
            <option value="">{t('В расчёте')}</option>
            {(Object.keys(reasonTexts) as ExclusionReason[]).map((r) => <option key={r} value={r}>{t(reasonTexts[r])}</option>)}
          </select>
        </div>
      )}
      {saveFailed && <p role="alert">{t('Не удалось сохранить исключение. Оно действует до перезапуска.')}</p>}
      {pits.length > 0 && (
        <ul className="pit-history">
          {pits.map((p: any, i: number) => {
            const line = pitStopLine(p, run.laps ?? []);
            const time = (v: PitStopTime | null) => (v ? (v.estimated ? '≈ ' : '') + v.seconds.toFixed(2) + ' ' + t('с') : '--');
            return (
              <li key={i} data-pit-stop={i}>
                <span className="pit-stop-head">
                  <strong>{t('Пит-стоп')} {line.entryLap ?? '—'}{line.endLap !== null && line.endLap !== line.entryLap ? '–' + line.endLap : ''}</strong>
                  {line.status && <span className="pit-status" data-status={line.status}>{t(pitPhaseTexts[line.status])}</span>}
                </span>
                <dl className="pit-stop-figures">
                  <div><dt>{t('Всего')}</dt><dd data-pit="total">{time(line.total)}</dd></div>
                  <div><dt>{t('Въезд')}</dt><dd data-pit="entry">{time(line.entry)}</dd></div>
                  <div><dt>{t('Стоянка')}</dt><dd data-pit="stationary">{time(line.stationary)}</dd></div>
                  <div><dt>{t('Выезд')}</dt><dd data-pit="exit">{time(line.exit)}</dd></div>
                  <div><dt>{t('Топливо')}</dt><dd data-pit="fuel">{line.fuelAdded !== null ? '+' + unit_format(units, 'volume', line.fuelAdded, 2) : '--'}</dd></div>
                  <div><dt>{t('Смена шин')}</dt><dd data-pit="tyres">{tyreChangeText(line.tyreChange, t)}</dd></div>
                </dl>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
});
