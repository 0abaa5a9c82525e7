// The first-session demo: the built-in laps in the same comparison view that real laps use,
// without archive look-ups. Loaded as its own chunk when the screens open it.
import { useState } from 'react';
import { useText } from '../i18n';
import { AnalysisPage } from '../analysis/AnalysisPage';
import { demo, demoBestLap, demoLaps, demoName, demoSourceId } from './demoLaps';

export const demoTexts = {
  demoTitle: 'Демо · два реальных круга',
  demoBody: 'Два круга трассы {{value0}} на {{value1}}: точки предпросмотра записи (около шести в секунду), а не полная запись 60 Гц; часть каналов выведена из траектории и скорости. Демо не попадает в архив, историю тренировок, XP и облачное хранилище.',
  demoHint: 'Сравните скорость и педали в одной точке трассы. A медленнее в целом, но может выигрывать время на отдельных участках. Раскройте участок с потерей, чтобы увидеть записанные различия.',
  telemetry: 'Графики',
  trajectory: 'Карта трассы',
  exitDemo: 'Закрыть демо',
};

const sources = [{ id: demoSourceId, name: demoName, trackName: demo.track, carId: demo.carId, bestLapTime: demoBestLap }];

export default function DemoViewer({ onClose }: { onClose(): void }) {
  const { t } = useText();
  const [page, setPage] = useState<'telemetry' | 'trajectories'>('telemetry');
  const [pair, setPair] = useState<[number, number]>([1, 2]);
  return (
    <section className="screen demo-viewer" aria-label={t(demoTexts.demoTitle)}>
      <header>
        <div>
          <span className="demo-tag">DEMO</span>
          <h2>{t(demoTexts.demoTitle)}</h2>
          <p>{t({ key: demoTexts.demoBody, values: [demo.track, demo.car] })}</p>
          <p className="muted">{t(demoTexts.demoHint)}</p>
        </div>
        <div className="demo-buttons">
          <button type="button" aria-pressed={page === 'telemetry'} onClick={() => setPage('telemetry')}>{t(demoTexts.telemetry)}</button>
          <button type="button" aria-pressed={page === 'trajectories'} onClick={() => setPage('trajectories')}>{t(demoTexts.trajectory)}</button>
          <button type="button" onClick={onClose}>{t(demoTexts.exitDemo)}</button>
        </div>
      </header>
      <AnalysisPage key={pair.join('-')} page={page} intro sessionId={demoSourceId} sessionName={demoName} laps={demoLaps} sources={sources}
        loading={false} initialLapA={pair[0]} initialLapB={pair[1]} comparisonId={demoSourceId} comparisonLaps={demoLaps}
        comparisonLoading={false} comparisonError={null} archiveLookups={false}
        onSessionChange={() => undefined} onComparisonChange={() => undefined} onBestLap={() => undefined}
        onSwap={() => setPair(([a, b]) => [b, a])} />
    </section>
  );
}
