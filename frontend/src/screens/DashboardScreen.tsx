// The dashboard's first lines: the live link's state and the main live figures.
import { useText } from '../i18n';
import { formatLapTime } from '../analysis/lapRules';
import type { LiveLink } from '../frame/useLiveLink';

export function DashboardScreen({ live }: { live: LiveLink }) {
  const { t } = useText();
  const { data } = live;
  return (
    <section className="screen dashboard" data-onboarding-target="dashboard" data-section-help-target="dashboard">
      <p className="live-line" role="status">{t(live.status)}</p>
      <dl className="figures">
        <div><dt>{t('Скорость')}</dt><dd>{Math.round(data.live.speed_kph)}</dd></div>
        <div><dt>{t('Передача')}</dt><dd>{data.live.gear}</dd></div>
        <div><dt>{t('Обороты')}</dt><dd>{Math.round(data.live.rpm)}</dd></div>
        <div><dt>{t('Лучший круг')}</dt><dd>{formatLapTime(data.lap.best_lap_time_s)}</dd></div>
        <div><dt>{t('Последний круг')}</dt><dd>{formatLapTime(data.lap.last_lap_time_s)}</dd></div>
      </dl>
    </section>
  );
}
