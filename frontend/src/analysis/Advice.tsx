// Coaching advice: the two-lap comparison of a window (a turn or the whole lap) and the advice
// block of what the recording shows, what to try and how to check the result. The training
// screen's recurring findings use the same block with a count of matching laps.
import { useText } from '../i18n';
import type { compareWindow } from './lapModel';
import { comparisonEvidence } from './lapRules';
import { unit_convert, unit_label, UnitSystem, type UnitSystemId } from '../prefs/units';

type Comparison = ReturnType<typeof compareWindow>;

const evidenceText: Record<string, string> = {
  coast: 'Без газа и тормоза дольше на {{value0}}.',
  'early-brake': 'Торможение начинается раньше на {{value0}}.',
  'late-throttle': 'Газ открывается позже на {{value0}}.',
  'apex-speed': 'Минимальная скорость ниже на {{value0}}.',
};

const practiceText: Record<string, string> = {
  coast: 'Выберите ориентир для перехода от тормоза к газу. Попробуйте сделать этот переход ровнее, сохраняя траекторию.',
  'early-brake': 'Сначала сравните скорость входа и отпускание тормоза в A/B. Затем выберите один ориентир торможения и проверьте его на следующих кругах.',
  'late-throttle': 'Сравните положение машины в момент открытия газа. Попробуйте более ровный выход, оценивая и время участка, и скорость в его конце.',
  'apex-speed': 'Сравните траекторию и отпускание тормоза в точке минимальной скорости. Проверьте одно изменение, сохраняя контроль на выходе.',
  repeat: 'Откройте сравнение A/B и выберите один участок для проверки. Пока данных недостаточно, чтобы выделить конкретный приём.',
};

export interface AdviceFinding {
  practice: string;
  value: number | null;
  count?: number;
  total?: number;
}

// The evidence value in its own unit: seconds to three decimals, distance and speed to one.
export function evidence_value(practice: string, value: number | null, units: UnitSystemId, t: (s: string) => string): string {
  if (value === null || !Number.isFinite(value)) return '--';
  const v = Math.abs(value);
  if (practice === 'coast') return v.toFixed(3) + ' ' + t('с');
  const q = practice === 'apex-speed' ? 'speed' : 'distance';
  return unit_convert(units, q, v).toFixed(1) + ' ' + unit_label(units, q);
}

export function AdviceBlock({ finding }: { finding: AdviceFinding }) {
  const { t } = useText();
  const evidence = evidenceText[finding.practice];
  return (
    <div className="advice-block">
      <h4>{t('Что видно в записи')}</h4>
      {evidence && <p>{t({ key: evidence, values: [evidence_value(finding.practice, finding.value, UnitSystem.read(), t)] })}</p>}
      {finding.count !== undefined && finding.total !== undefined && (
        <p className="muted">{t({ key: 'Признак совпал с потерей в {{value0}} из {{value1}} кругов с потерей. Значение — медиана этих совпадений.', values: [finding.count, finding.total] })}</p>
      )}
      <h4>{t('Что попробовать')}</h4>
      <p>{t(practiceText[finding.practice] ?? practiceText.repeat)}</p>
      <h4>{t('Как проверить результат')}</h4>
      <ul>
        <li>{t('Проверьте изменение на трёх сопоставимых кругах.')}</li>
        <li>{t('Запись показывает наблюдение, а не причину потери.')}</li>
        <li>{t('Накат: обе педали ниже 3%. Начало торможения: пересечение 10%; открытие газа: пересечение 20%.')}</li>
      </ul>
    </div>
  );
}

export function ComparisonAdvice({ comparison, wholeLap, sameCar, names }: {
  comparison: Comparison; wholeLap: boolean; sameCar: boolean; names: { a: string; b: string };
}) {
  const { t } = useText();
  if (!comparison) return <p className="muted">{t('Нужны два полных круга с сопоставимыми траекториями.')}</p>;
  const d = comparison.delta;
  const evidence = comparisonEvidence(comparison, sameCar, wholeLap);
  return (
    <div className="comparison-advice" data-testid="comparison-advice">
      <p className="advice-times">A {comparison.current.time.toFixed(3)} {t('с')} · B {comparison.baseline.time.toFixed(3)} {t('с')}</p>
      <p className="advice-verdict">{Math.abs(d) < 0.05 ? t('Разница менее 0,05 с.')
        : t({ key: d > 0 ? 'A медленнее B на {{value0}} с.' : 'A быстрее B на {{value0}} с.', values: [Math.abs(d).toFixed(3)] })}</p>
      <p className="muted">{names.a} · {names.b}. {t('Это сравнение двух кругов. Повторяемость ещё не проверена.')}</p>
      {comparison.estimatedTime && <p className="muted">{t('Оценка по скорости и дистанции; исходные временные метки отсутствуют')}</p>}
      {!sameCar && <p className="muted">{t('Одинаковый автомобиль не подтверждён: сравнение показывает разницу кругов, а не только технику.')}</p>}
      {evidence ? <AdviceBlock finding={{ practice: evidence.practice, value: evidence.value }} />
        : !comparison.estimatedTime && <p>{t('Сравните графики тормоза, газа и скорости. Для совета о повторяющейся особенности откройте тренировочный разбор.')}</p>}
    </div>
  );
}
