// The playback transport shared by both analysis screens: sync mode, back to start, play/pause,
// the timeline with its turn markers, rates, follow and repeat of the current turn, and the
// read-outs of distance and time of both laps.
import { SkipBack } from 'lucide-react';
import { useText } from '../i18n';
import { UnitSystem, unit_convert, unit_label } from '../prefs/units';
import type { LapTrace, Turn } from './lapModel';
import { useWidth } from './useWidth';
import {
  clock_text, playbackRates, playheads, share_of_clock, timeline_lanes, turn_marker_shares, type PlaybackRate, type SyncMode,
} from './playback';

const markerWidth = 26;

export interface TransportProps {
  a: LapTrace;
  b: LapTrace | null;
  turns: Turn[];
  clock: number;
  playing: boolean;
  rate: PlaybackRate;
  sync: SyncMode;
  follow: boolean;
  looped: number | null;
  selected: number | null;
  onSync(mode: SyncMode): void;
  onSeekShare(share: number): void;
  onPlay(): void;
  onPause(): void;
  onRestart(): void;
  onRate(rate: PlaybackRate): void;
  onFollow(on: boolean): void;
  onLoop(turn: number | null): void;
  onTurn(index: number): void;
}

export function Transport(p: TransportProps) {
  const { t } = useText();
  const units = UnitSystem.read();
  const [track, width] = useWidth<HTMLDivElement>(600);
  const breaks = p.a.breaks.length > 0 || (p.b?.breaks.length ?? 0) > 0;
  const heads = playheads(p.a, p.b, p.clock, p.sync);
  const share = share_of_clock(p.a, p.b, p.clock, p.sync);
  const placed = timeline_lanes(turn_marker_shares(p.a, p.b, p.turns, p.sync), width, markerWidth);
  const lanes = placed.reduce((m, x) => Math.max(m, x.lane + 1), 0);
  const dist = (m: number) => unit_convert(units, 'distance', m).toFixed(0) + ' ' + unit_label(units, 'distance');
  const estimated = p.a.estimatedTime || !!p.b?.estimatedTime;
  const deltaTime = heads.b ? heads.a.time - heads.b.time : null;
  return (
    <div className="transport" data-testid="transport">
      <div className="transport-row">
        <div role="group" aria-label={t('Синхронизация')}>
          <button type="button" aria-pressed={p.sync === 'distance'} disabled={breaks} onClick={() => p.onSync('distance')}>{t('По дистанции')}</button>
          <button type="button" aria-pressed={p.sync === 'time'} disabled={!p.b} onClick={() => p.onSync('time')}>{t('По времени')}</button>
        </div>
        <button type="button" onClick={p.onRestart} aria-label={t('К началу')} title={t('К началу')}><SkipBack size={14} aria-hidden /></button>
        {p.playing
          ? <button type="button" onClick={p.onPause}>{t('Пауза')}</button>
          : <button type="button" onClick={p.onPlay}>{t('Воспроизвести')}</button>}
        <div role="group" aria-label={t('Скорость воспроизведения')}>
          {playbackRates.map((r) => <button type="button" key={r} aria-pressed={p.rate === r} onClick={() => p.onRate(r)}>×{r}</button>)}
        </div>
        <button type="button" aria-pressed={p.follow} onClick={() => p.onFollow(!p.follow)}>{t('Следовать')}</button>
        <button type="button" aria-pressed={p.looped !== null} disabled={p.selected === null && p.looped === null}
          onClick={() => p.onLoop(p.looped !== null ? null : p.selected)}>{t('Повтор поворота')}</button>
      </div>
      <p className="muted transport-note">{t(p.sync === 'distance' ? 'Метрики — на одинаковой доле дистанции круга.' : 'Метрики — в один момент. Разбор поворотов — по участкам.')}</p>
      <div className="timeline" ref={track}>
        <div className="timeline-markers" style={{ height: lanes * 22 }}>
          {placed.map((m, i) => (
            <button type="button" key={p.turns[i].label} className="timeline-marker" aria-pressed={p.selected === i}
              style={{ left: m.x - markerWidth / 2, top: m.lane * 22, width: markerWidth }} onClick={() => p.onTurn(i)}>{p.turns[i].label}</button>
          ))}
        </div>
        <input type="range" min={0} max={1} step={0.0005} value={share} aria-label={t('Позиция воспроизведения')}
          onChange={(e) => p.onSeekShare(Number(e.target.value))} />
      </div>
      <dl className="transport-readouts">
        <div><dt>{t('Дистанция')}</dt><dd data-testid="readout-distance">A {dist(heads.a.distance)}
          {heads.b && p.sync === 'time' && <> · B {dist(heads.b.distance)} · Δ {dist(heads.a.distance - heads.b.distance)}</>}</dd></div>
        <div><dt>{t('Время')}</dt><dd data-testid="readout-time">A {heads.finishedA && p.clock > p.a.duration ? t('Финиш') : clock_text(heads.a.time)}
          {heads.b && <> · B {heads.finishedB && p.sync === 'time' && p.clock > (p.b?.duration ?? 0) ? t('Финиш') : clock_text(heads.b.time)}</>}</dd></div>
        {p.sync === 'distance' && deltaTime !== null && <div><dt>Δ A − B</dt><dd>{(deltaTime >= 0 ? '+' : '') + deltaTime.toFixed(3)} {t('с')}</dd></div>}
        <div><dd className="muted">{t(estimated ? 'Время ≈' : 'Время из записи')}</dd></div>
      </dl>
    </div>
  );
}
