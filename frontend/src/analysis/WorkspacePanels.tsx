// The workspace's turn table (braking distance, minimum speed and time delta of every turn) and
// its section-loss panel: the largest losses by 5 % section, each with its distances, times,
// speeds, observation and next step, and the note on how the sections are made.
import { useText } from '../i18n';
import { unit_convert, unit_label, type UnitSystemId } from '../prefs/units';
import type { LapTrace } from './lapModel';
import type { TurnRow } from './turnPanel';
import { section_view, signed_text, type LossSection } from './workspace';

export function TurnTable({ rows, selected, onChoose, units }: { rows: TurnRow[]; selected: number | null; onChoose(index: number): void; units: UnitSystemId }) {
  const { t } = useText();
  const d = (v: number | null | undefined) => (typeof v === 'number' && Number.isFinite(v) ? unit_convert(units, 'distance', v).toFixed(0) : '--');
  const s = (v: number | null | undefined) => (typeof v === 'number' && Number.isFinite(v) ? unit_convert(units, 'speed', v).toFixed(0) : '--');
  if (!rows.length) return <p className="muted" data-testid="workspace-turns">{t('Повороты не определены')}</p>;
  return (
    <table className="turn-report workspace-turns" data-testid="workspace-turns">
      <thead>
        <tr><th>{t('Поворот')}</th><th>{t('Торможение до апекса')} A</th><th>B</th><th>{t('Мин. скорость')} A</th><th>B</th><th>Δ A − B</th></tr>
        <tr className="muted"><th /><th colSpan={2}>{unit_label(units, 'distance')}</th><th colSpan={2}>{unit_label(units, 'speed')}</th><th>{t('с')}</th></tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={r.turn.label} className={selected === i ? 'selected' : ''} aria-selected={selected === i} onClick={() => onChoose(i)}>
            <td><button type="button" onClick={(e) => { e.stopPropagation(); onChoose(i); }}>{r.turn.label}</button></td>
            <td>{d(r.a?.brakeDistance)}</td>
            <td>{d(r.b?.brakeDistance)}</td>
            <td>{s(r.a?.minSpeed)}</td>
            <td>{s(r.b?.minSpeed)}</td>
            <td className={r.delta !== null && r.delta < 0 ? 'gain' : ''}>{signed_text(r.delta, 2)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function SectionLosses({ a, b, lapA, lapB, lossAllowed, losses, sameCar, units, onSelect }: {
  a: LapTrace; b: LapTrace | null; lapA: number; lapB: number | null; lossAllowed: boolean; losses: { topLosses: LossSection[] } | null;
  sameCar: boolean; units: UnitSystemId; onSelect(section: LossSection): void;
}) {
  const { t } = useText();
  const estimated = a.estimatedTime || !!b?.estimatedTime;
  const top = losses?.topLosses ?? [];
  const dist = (v: number) => unit_convert(units, 'distance', v).toFixed(0);
  const speed = (v: number | null) => (v === null ? '--' : unit_convert(units, 'speed', v).toFixed(1));
  const seconds = (v: number | null) => (v === null ? '--' : v.toFixed(3)) + ' ' + t('с');
  const speedDiff = (v: number) => unit_convert(units, 'speed', v).toFixed(1) + ' ' + unit_label(units, 'speed');
  return (
    <details className="losses" open data-testid="section-losses">
      <summary>{t('Потери по участкам')}</summary>
      {!b ? <p className="muted">{t('Нет второго записанного круга')}</p>
        : !lossAllowed || !losses ? <p className="muted">{t('Для разбора нужны завершённые круги одной трассы и одной машины или группы.')}</p>
        : top.length === 0 ? <p className="muted">{t('Нет потерь от 0,01 с')}</p>
        : (
          <ul className="loss-list">
            {top.map((l) => {
              const v = section_view(l, a, sameCar, estimated);
              return (
                <li key={l.section} className="loss">
                  <p className="loss-head">
                    <strong>{t({ key: 'Участок {{value0}}', values: [l.section] })}</strong>{' '}
                    <span className="loss-value">{(estimated ? '≈ ' : '') + '+' + l.delta.toFixed(3) + ' ' + t('с')}</span>{' '}
                    <span className="muted">{dist(v.from)}–{dist(v.to)} {unit_label(units, 'distance')}</span>
                    <button type="button" onClick={() => onSelect(l)}>{t('Выбрать')}</button>
                  </p>
                  <dl className="loss-details">
                    <div><dt>{t('Время участка')}</dt><dd>A {seconds(v.timeA)} · B {seconds(v.timeB)}</dd></div>
                    <div><dt>{t('Мин. скорость')}</dt><dd>A {speed(v.minA)} · B {speed(v.minB)} {unit_label(units, 'speed')}</dd></div>
                    <div><dt>{t('Скорость выхода')}</dt><dd>A {speed(v.exitA)} · B {speed(v.exitB)} {unit_label(units, 'speed')}</dd></div>
                  </dl>
                  {v.hint && (
                    <p className="loss-observation">{v.hint.kind === 'coast' ? t({ key: 'Без газа и тормоза дольше на {{value0}}.', values: [v.hint.value.toFixed(3) + ' ' + t('с')] })
                      : v.hint.kind === 'exit' ? t({ key: 'Скорость на выходе ниже на {{value0}}.', values: [speedDiff(v.hint.value)] })
                      : t({ key: 'Минимальная скорость ниже на {{value0}}.', values: [speedDiff(v.hint.value)] })}</p>
                  )}
                  <p className="loss-step muted">{t(v.step)}</p>
                </li>
              );
            })}
          </ul>
        )}
      <div className="loss-method muted">
        <p>A · {t('Круг')} {lapA}{lapB !== null ? ' / B · ' + t('Круг') + ' ' + lapB : ''}</p>
        <p>{t('20 участков по 5% дистанции. Это не официальные секторы.')}</p>
        <p>{t('График «Δ времени» накапливает разницу с начала круга, а разбор участков показывает время, выигранное или потерянное внутри каждого участка.')}</p>
        <p>{t('Запись показывает наблюдение, а не причину потери.')}</p>
        {estimated && <p>{t('Оценка по скорости и дистанции; исходные временные метки отсутствуют')}</p>}
        {b && !sameCar && <p>{t('Одинаковый автомобиль не подтверждён: сравнение показывает разницу кругов, а не только технику.')}</p>}
      </div>
    </details>
  );
}
