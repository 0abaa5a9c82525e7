// The start screen: the live driving as a grid of cards. Slow members come from the frame's live
// state; the lap timer, live delta, engine figures and pedals follow the motion feed once per
// display frame and fall back to the live state without a feed snapshot.
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { Maximize2 } from 'lucide-react';
import { useText } from '../i18n';
import { formatLapTime } from '../analysis/lapRules';
import { speedColourScale } from '../analysis/lapRules';
import { UnitSystem, unit_convert, unit_label, type UnitSystemId } from '../prefs/units';
import type { LiveLink } from '../frame/useLiveLink';
import type { MotionFeed, MotionSnapshot } from './motionFeed';
import { LiveFrictionCircle } from './LiveFrictionCircle';
import {
  axle_mean, dashboard_delta, dashboard_lap_time, delta_colour, expected_lap_time, fuel_laps_remaining, fuel_use_per_lap,
  gear_text, pit_disclosure, pitDisclosureStart, pit_event_key, pit_phase, pitPhaseTexts, pit_snapshot_normalise,
  progress_segments, race_state_label, race_state_of, rpm_fill, time_of_day, tyre_band, tyreBandColours, tyre_spread,
} from './rules';
import { fit_points, input_colour, last_full_lap, map_outline, thin_path } from './trackMap';
import './dashboard.css';

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const obj = (v: unknown): Record<string, any> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, any>) : {});

function useUnits(): UnitSystemId {
  const [system, setSystem] = useState(UnitSystem.read());
  useEffect(() => UnitSystem.subscribe(setSystem), []);
  return system;
}

// One value drawn from the feed's snapshot: the caller re-renders only when that value changes
// (compared with Object.is), so the slow cards stay put while the feed draws every frame.
function useFeedValue<T>(feed: MotionFeed | undefined, select: (snap: MotionSnapshot | null) => T): T {
  const subscribe = useCallback((l: () => void) => (feed ? feed.subscribe(l) : () => undefined), [feed]);
  return useSyncExternalStore(subscribe, () => select(feed ? feed.getSnapshot() : null));
}

const feedSnapshot = (snap: MotionSnapshot | null) => snap;

function num(system: UnitSystemId, q: Parameters<typeof unit_convert>[1], v: unknown, decimals: number): string {
  return finite(v) ? unit_convert(system, q, v).toFixed(decimals) : '--';
}

const signed = (v: unknown, d = 2) => (finite(v) ? (v >= 0 ? '+' : '') + v.toFixed(d) : '--');

function Card({ title, className, children, extra }: { title: string; className: string; children: React.ReactNode; extra?: React.ReactNode }) {
  const { t } = useText();
  return (
    <section className={'dash-card ' + className} aria-label={t(title)}>
      <header><h2>{t(title)}</h2>{extra}</header>
      {children}
    </section>
  );
}

export function DashboardScreen({ live, feed, onOpenDemo }: { live: LiveLink; feed?: MotionFeed; onOpenDemo?: () => void }) {
  const { t } = useText();
  const system = useUnits();
  const hasSnap = useFeedValue(feed, (snap) => snap !== null);
  const feedState = useFeedValue(feed, (snap) => snap?.sample.race_state);
  const feedPartial = useFeedValue(feed, (snap) => snap?.sample.is_partial);
  const feedLap = useFeedValue(feed, (snap) => snap?.sample.lap_number);
  const feedTopSpeed = useFeedValue(feed, (snap) => snap?.sample.engine?.max_speed_kph);
  const feedTopRpm = useFeedValue(feed, (snap) => snap?.sample.engine?.max_rpm);
  const { data } = live;
  const s = data.live;
  const lap = data.lap;
  const state = race_state_of(s.race, feedState ?? lap.race_state);
  const stateLabel = t(race_state_label(state));
  const rpmLimit = obj(s.dynamics).rpm_alert_max ?? (s as any).rpm_alert_max;
  const isPartial = hasSnap ? feedPartial === true : lap.is_partial === true;
  const lapNumber = hasSnap ? feedLap : s.lap_number;
  const g = obj(s.gforce);
  const gAvailable = g.available !== false;
  const temps = (s.tyres?.temps ?? []) as (number | null)[];
  const susp = Array.isArray(s.tyres?.suspension_mm) ? (s.tyres.suspension_mm as number[]) : [];
  const fuel = s.fuel as Record<string, unknown>;
  const use = fuel_use_per_lap(fuel);
  const remaining = fuel_laps_remaining(fuel.level_l, use.litres);
  const topSpeed = feedTopSpeed ?? data.topSpeed;
  const topRpm = feedTopRpm ?? data.topRpm;

  // Pit card.
  const pitSnapshot = useMemo(() => pit_snapshot_normalise(s.pit_stop, s.session_id), [s.pit_stop, s.session_id]);
  const eventTime = finite(obj(s.pit_stop).received_at_ms) ? obj(s.pit_stop).received_at_ms : Date.now();
  const phase = pit_phase(pitSnapshot, eventTime);
  const [disclosure, setDisclosure] = useState(pitDisclosureStart);
  const key = pit_event_key(pitSnapshot);
  useEffect(() => {
    setDisclosure((d) => pit_disclosure(d, s.session_id, phase, key, s.lap_number));
  }, [s.session_id, phase.phase, phase.active, key, s.lap_number]);

  const tempUnit = unit_label(system, 'temperature');
  const lastLap = lap.last_lap_time_s;
  const bestLap = lap.best_lap_time_s;
  const sectorSource = lap.sector_source;

  let radio: string;
  if (finite(lastLap)) radio = t({ key: 'Последний круг: {{value0}}. Лучший: {{value1}}.', values: [formatLapTime(lastLap), formatLapTime(bestLap)] });
  else if (isPartial && s.session_id) radio = t('Запись началась внутри круга: ждём первого полного круга.');
  else radio = t('Ожидание завершения полного круга.');

  const steering = live.telemetry && s.steering_available === true && finite(s.steering) ? s.steering : null;
  const seconds = t('с');

  const engineCard = (
    <Card title="Двигатель" className="engine">
      <EngineFigures feed={feed} system={system} speed={s.speed_kph} rpm={s.rpm} gear={s.gear} rpmLimit={rpmLimit} />
      <dl className="row">
        <div><dt>{t('Турбо')}</dt><dd>{finite(s.engine_aux.turbo_bar) ? signed(unit_convert(system, 'pressure', s.engine_aux.turbo_bar)) + ' ' + unit_label(system, 'pressure') : '--'}</dd></div>
        <div><dt>{t('Давление масла')}</dt><dd>{num(system, 'pressure', s.engine_aux.oil_pressure_bar, 2)}</dd></div>
      </dl>
    </Card>
  );

  const chip = (i: number, label: string) => (
    <span key={i} className={'tyre-chip ' + tyre_band(temps[i])} data-band={tyre_band(temps[i])} style={{ borderColor: tyreBandColours[tyre_band(temps[i])] }} title={label}>
      {num(system, 'temperature', temps[i], 0)}
    </span>
  );
  const suspText = (i: number) => num(system, 'smallDistance', susp[i], system === 'metric' ? 0 : 2);
  const tyresCard = (
    <Card title="Шины и шасси" className="tyres">
      <div className="car-outline">
        <div className="axle">{chip(0, 'FL')}{chip(1, 'FR')}</div>
        <div className="ride">{num(system, 'smallDistance', s.tyres.ride_height_mm, system === 'metric' ? 0 : 2)}</div>
        <div className="axle">{chip(2, 'RL')}{chip(3, 'RR')}</div>
      </div>
      <dl className="row">
        <div><dt>{t('Перед')}</dt><dd>{num(system, 'temperature', axle_mean(temps[0], temps[1]), 0)} {tempUnit}</dd></div>
        <div><dt>{t('Зад')}</dt><dd>{num(system, 'temperature', axle_mean(temps[2], temps[3]), 0)} {tempUnit}</dd></div>
        <div><dt>{t('Подвеска перед')}</dt><dd>{suspText(0)} / {suspText(1)}</dd></div>
        <div><dt>{t('Подвеска зад')}</dt><dd>{suspText(2)} / {suspText(3)}</dd></div>
      </dl>
      <p className="legend">
        <span className="cold">{'< ' + Math.round(unit_convert(system, 'temperature', 60))}</span>
        <span className="working">{Math.round(unit_convert(system, 'temperature', 60)) + '–' + Math.round(unit_convert(system, 'temperature', 95))}</span>
        <span className="hot">{'≤ ' + Math.round(unit_convert(system, 'temperature', 110))}</span>
        <span className="overheating">{'> ' + Math.round(unit_convert(system, 'temperature', 110))}</span>
      </p>
      <dl className="row">
        <div title={t('Угол руля есть только в пакетах B, ~ или C; в пакете A нет поворота руля.')}><dt>{t('Руль')}</dt><dd>{steering !== null ? signed(steering, 1) + '°' : '--'}</dd></div>
        <div><dt>{t('Разброс шин')}</dt><dd>{finite(tyre_spread(temps)) ? Math.round(unit_convert(system, 'temperature', tyre_spread(temps)!) - (system === 'metric' ? 0 : 32)) : '--'}</dd></div>
        <div><dt>{t('Боковая G')}</dt><dd>{gAvailable ? signed(g.lat) : '--'}</dd></div>
      </dl>
    </Card>
  );

  const gCard = (
    <Card title="Перегрузки" className="gforce">
      <LiveFrictionCircle available={live.telemetry && gAvailable && state === 'running'} sessionId={s.session_id} lat={g.lat} lon={g.lon} throttle={s.throttle} brake={s.brake} />
      <dl className="row">
        <div><dt>{t('Боковая')}</dt><dd>{gAvailable ? signed(g.lat) : '--'}</dd></div>
        <div><dt>{t('Продольная')}</dt><dd>{gAvailable ? signed(g.lon) : '--'}</dd></div>
        <div><dt>{t('Вертикальная')}</dt><dd>{finite(g.vertical) ? signed(g.vertical) : '--'}</dd></div>
        <div><dt>{t('Пик боковой 3 с')}</dt><dd>{gAvailable ? signed(g.peak_lat_3s) : '--'}</dd></div>
        <div><dt>{t('Пик торможения 3 с')}</dt><dd>{gAvailable ? signed(g.peak_brake_3s) : '--'}</dd></div>
        <div><dt>{t('Пик разгона 3 с')}</dt><dd>{gAvailable ? signed(g.peak_accel_3s) : '--'}</dd></div>
      </dl>
    </Card>
  );

  const pedalsCard = (
    <Card title="Педали" className="pedals">
      <PedalFigures feed={feed} throttle={s.throttle} brake={s.brake} clutch={obj(s.dynamics).clutch_pct} trail={data.pedals} />
    </Card>
  );

  const mapCard = <TrackMapCard path={data.path} outline={data.outline} lapNumber={data.live.lap_number} posX={data.live.pos_x} posZ={data.live.pos_z} connected={live.telemetry} state={state} />;

  const radioCard = (
    <Card title="Радио инженера" className="radio">
      <p className="race-state">{stateLabel}</p>
      <p>{radio}</p>
    </Card>
  );

  const sectors = (lap.current_lap_sector_times ?? []) as (number | null)[];
  const sectorDeltas = (lap.current_sector_delta_to_best ?? []) as (number | null)[];
  const bestSectors = (lap.best_sector_times ?? []) as (number | null)[];
  const totalLaps = obj(s.race).total_laps;
  const lapCard = (
    <Card title="Текущий круг" className="current-lap">
      <p className="race-state">{stateLabel}</p>
      <p className="lap-line">{t('Круг') + ' ' + (finite(lapNumber) ? lapNumber : '--') + (finite(totalLaps) && totalLaps > 0 ? ' / ' + totalLaps : '') + (isPartial ? ' ' + t('· неполный') : '')}</p>
      <LapClock feed={feed} lapTime={s.current_lap_time_s} progress={lap.progress_ratio ?? s.progress_ratio}
        referenceLap={finite(lap.reference_lap_number) ? lap.reference_lap_number : null} />
      <dl className="row laps">
        <div><dt>{t('Последний круг')}</dt><dd data-testid="last-lap">{dashboard_lap_time(lastLap)}</dd></div>
        <div><dt>{t('Лучший круг')}</dt><dd data-testid="best-lap">{dashboard_lap_time(bestLap)}</dd></div>
        <div><dt>{t('Теоретический лучший')}</dt><dd>{finite(lap.theoretical_best_lap_s) ? (sectorSource === 'track_metadata' ? '' : '≈ ') + dashboard_lap_time(lap.theoretical_best_lap_s) : '--:--.---'}</dd></div>
      </dl>
      <table className="sectors">
        <tbody>
          {[0, 1, 2].map((i) => (
            <tr key={i}>
              <th>{'S' + (i + 1)}</th>
              <td>{dashboard_lap_time(sectors[i])}</td>
              <td className={finite(sectorDeltas[i]) ? (sectorDeltas[i]! < 0 ? 'better' : sectorDeltas[i]! > 0 ? 'worse' : 'neutral') : 'neutral'}>{finite(sectorDeltas[i]) ? signed(sectorDeltas[i], 3) : '--'}</td>
              <td className="muted">{dashboard_lap_time(bestSectors[i])}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="muted">{t(sectorSource === 'track_metadata' ? 'Секторы по метаданным трассы' : 'Секторы ≈ по дистанции')}</p>
      <div className="pit-card" data-testid="pit-card">
        <button type="button" className="pit-toggle" aria-expanded={disclosure.open}
          onClick={() => setDisclosure((d) => ({ ...d, open: !d.open }))}>
          {t('Пит-стоп')} <span>{pitSnapshot ? '#' + pitSnapshot.count : '--'}</span>
        </button>
        {disclosure.open && (
          <div className="pit-body">
            <p className="pit-phase">{t(pitPhaseTexts[phase.phase]) + (phase.active && !live.telemetry ? ' · ' + t('Нет телеметрии') : '')}
              {phase.record && finite(phase.record.lap_number) ? ' · ' + t('Круг') + ' ' + phase.record.lap_number : ''}</p>
            <dl className="row">
              <div><dt>{t('Въезд')}</dt><dd>{finite(phase.entry) ? '≈ ' + phase.entry.toFixed(2) + ' ' + seconds : '--'}</dd></div>
              <div><dt>{t('Стоянка')}</dt><dd>{finite(phase.service) ? '≈ ' + phase.service.toFixed(2) + ' ' + seconds : '--'}</dd></div>
              <div><dt>{t('Выезд')}</dt><dd>{finite(phase.exit) ? '≈ ' + phase.exit.toFixed(2) + ' ' + seconds : '--'}</dd></div>
              <div><dt>{t('Всего')}</dt><dd>{finite(phase.total) ? '≈ ' + phase.total.toFixed(2) + ' ' + seconds : '--'}</dd></div>
              <div><dt>{t('Топливо')}</dt><dd data-testid="pit-fuel">{phase.record && finite(phase.record.fuel_added_l) ? '+' + unit_convert(system, 'volume', phase.record.fuel_added_l).toFixed(2) + ' ' + unit_label(system, 'volume') : '--'}</dd></div>
              <div><dt>{t('Смена шин')}</dt><dd>{phase.record?.tyre_change_inferred ? '≈ ' + t('да') : '--'}</dd></div>
              {phase.active && pitSnapshot?.last_stop && pitSnapshot.current && (
                <div><dt>{t('Предыдущий')}</dt><dd>{finite(pitSnapshot.last_stop.total_duration_s) ? pitSnapshot.last_stop.total_duration_s.toFixed(2) + ' ' + seconds : '--'}</dd></div>
              )}
            </dl>
          </div>
        )}
      </div>
    </Card>
  );

  const fuelNote = fuel.last_lap_refuel === true ? 'посл. круг: дозаправка' : fuel.last_lap_valid === true ? 'посл. круг: валиден' : 'посл. круг: оценка';
  const volume = unit_label(system, 'volume');
  const fuelCard = (
    <Card title="Топливо" className="fuel">
      <div className="big">{num(system, 'volume', fuel.level_l, 1)}<small>{volume}</small> <span>{finite(fuel.percent) ? Math.round(fuel.percent) + '%' : '--'}</span></div>
      <div className="bar"><span style={{ width: (finite(fuel.percent) ? Math.max(0, Math.min(100, fuel.percent)) : 0) + '%' }} /></div>
      <dl className="row">
        <div><dt>{t('Расход за круг')}</dt><dd>{use.litres !== null ? unit_convert(system, 'volume', use.litres).toFixed(2) + ' ' + volume : '--'} · {use.percent !== null ? use.percent.toFixed(2) + ' ' + t('%/круг') : '--'}</dd></div>
        <div><dt>{t('Кругов осталось')}</dt><dd>{remaining !== null ? remaining.toFixed(1) : '--'}</dd></div>
        <div><dt>{t('Бак')}</dt><dd>{num(system, 'volume', fuel.capacity_l, 1)}</dd></div>
        <div><dt>{t('Запас хода')}</dt><dd>{remaining !== null ? remaining.toFixed(1) : '--'}</dd></div>
      </dl>
      <p className="muted">{t(fuelNote)}</p>
    </Card>
  );

  const grid = obj(s.race);
  const raceCard = (
    <Card title="Заезд" className="race">
      <dl className="row">
        <div><dt>{t('Позиция')}</dt><dd>{finite(grid.grid_position) && grid.grid_position > 0 ? 'P' + grid.grid_position + (finite(grid.grid_size) && grid.grid_size > 0 ? ' / ' + grid.grid_size : '') : '--'}</dd></div>
        <div><dt>{t('Время суток')}</dt><dd>{time_of_day(grid.time_of_day_s)}</dd></div>
        <div><dt>{t('Теоретическая макс. скорость')}</dt><dd>{num(system, 'speed', grid.theoretical_vmax_kph, 0)}</dd></div>
        <div><dt>{t('Макс. скорость')}</dt><dd>{num(system, 'speed', topSpeed, 0)}</dd></div>
        <div><dt>{t('Макс. обороты')}</dt><dd>{finite(topRpm) ? Math.round(topRpm) : '--'}</dd></div>
        <div><dt>{t('Рекуперация')}</dt><dd>--</dd></div>
      </dl>
    </Card>
  );

  return (
    <section className="screen dashboard" data-onboarding-target="dashboard" data-section-help-target="dashboard">
      {onOpenDemo && !live.telemetry && (
        <p className="demo-offer"><button type="button" onClick={onOpenDemo}>{t('Открыть демо')}</button></p>
      )}
      <div className="dash-grid">
        <div className="dash-main">
          <div className="slot-engine">{engineCard}</div>
          <div className="slot-tyres">{tyresCard}</div>
          <div className="slot-pedals">{pedalsCard}</div>
          <div className="slot-gforce">{gCard}</div>
          <div className="slot-map">{mapCard}</div>
          <div className="slot-radio">{radioCard}</div>
        </div>
        <div className="dash-session">
          <div className="slot-lap">{lapCard}</div>
          <div className="slot-fuel">{fuelCard}</div>
          <div className="slot-race">{raceCard}</div>
        </div>
      </div>
    </section>
  );
}

// The fast parts: each follows the motion feed by itself, once per display frame, and falls back
// to the frame's live state (passed in) while the feed has no snapshot.
const EngineFigures = memo(function EngineFigures({ feed, system, speed: liveSpeed, rpm: liveRpm, gear: liveGear, rpmLimit: liveLimit }: {
  feed?: MotionFeed; system: UnitSystemId; speed: unknown; rpm: unknown; gear: unknown; rpmLimit: unknown;
}) {
  const { t } = useText();
  const engine = useFeedValue(feed, (snap) => snap?.sample.engine);
  const speed = engine ? engine.speed_kph : liveSpeed;
  const rpm = engine ? engine.rpm : liveRpm;
  const gear = engine ? engine.gear : liveGear;
  const rpmLimit = engine ? engine.rpm_alert_max : liveLimit;
  const fill = rpm_fill(rpm, rpmLimit);
  return (
    <>
      <div className="engine-main">
        <div className="big" data-testid="speed">{num(system, 'speed', speed, 0)}<small>{unit_label(system, 'speed')}</small></div>
        <div className="gear"><span data-testid="gear">{gear_text(gear)}</span>{finite(rpmLimit) && <small>{t('лимит') + ' ' + Math.round(rpmLimit)}</small>}</div>
        <div className="rpm" data-testid="rpm">{finite(rpm) ? Math.round(rpm) : '--'}<small>{t('об/мин')}</small></div>
      </div>
      <div className="bar rpm-bar" role="meter" aria-valuenow={Math.round(fill)} aria-valuemin={0} aria-valuemax={100}>
        <span style={{ width: fill + '%' }} />
      </div>
    </>
  );
});

const trailPath = (trail: { throttle: number; brake: number }[], key: 'throttle' | 'brake') =>
  trail.map((p, i) => `${i === 0 ? 'M' : 'L'}${((i / 179) * 100).toFixed(2)} ${(100 - p[key]).toFixed(2)}`).join(' ');

const PedalFigures = memo(function PedalFigures({ feed, throttle: liveThrottle, brake: liveBrake, clutch: liveClutch, trail: liveTrail }: {
  feed?: MotionFeed; throttle: unknown; brake: unknown; clutch: unknown; trail: { throttle: number; brake: number }[];
}) {
  const { t } = useText();
  const sample = useFeedValue(feed, (snap) => snap?.sample);
  const feedTrail = useFeedValue(feed, (snap) => snap?.pedals);
  const trail = feedTrail ?? liveTrail;
  const paths = useMemo(() => ({ throttle: trailPath(trail, 'throttle'), brake: trailPath(trail, 'brake') }), [trail]);
  const bar = (label: string, value: unknown, cls: string) => (
    <div className={'pedal ' + cls}>
      <span>{t(label)}</span><strong>{finite(value) ? Math.round(value) : '--'}</strong>
      <div className="bar"><span style={{ width: (finite(value) ? Math.max(0, Math.min(100, value)) : 0) + '%' }} /></div>
    </div>
  );
  return (
    <>
      {bar('Газ', sample ? sample.throttle : liveThrottle, 'throttle')}
      {bar('Тормоз', sample ? sample.brake : liveBrake, 'brake')}
      {bar('Сцепление', sample ? sample.clutch_pct : liveClutch, 'clutch')}
      <svg viewBox="0 0 100 100" width={100} height={100} className="pedal-plot" aria-hidden>
        <path d={paths.throttle} fill="none" stroke="var(--theme-positive, #39dbc0)" strokeWidth={1.2} />
        <path d={paths.brake} fill="none" stroke="var(--theme-negative, #ff596a)" strokeWidth={1.2} />
      </svg>
    </>
  );
});

const LapClock = memo(function LapClock({ feed, lapTime: liveTime, progress: liveProgress, referenceLap }: {
  feed?: MotionFeed; lapTime: number; progress: unknown; referenceLap: number | null;
}) {
  const { t } = useText();
  const snap = useFeedValue(feed, feedSnapshot);
  const lapTime = snap ? snap.time_s : liveTime;
  const liveDelta = snap && !snap.stale ? snap.sample.live_delta_s : null;
  const progress = snap ? (snap.sample.reference_progress_ratio ?? snap.sample.progress_ratio) : liveProgress;
  const expected = snap ? expected_lap_time({ ...snap.sample, stale: snap.stale }) : null;
  const segments = progress_segments(progress);
  return (
    <>
      <div className="timer">
        <strong data-testid="lap-timer">{dashboard_lap_time(lapTime)}</strong>
        <span className="live-delta" data-testid="live-delta" style={{ color: delta_colour(liveDelta) }}
          title={referenceLap !== null ? t({ key: 'Референс: круг {{value0}}', values: [referenceLap] }) : undefined}>
          {liveDelta === null ? '--' : dashboard_delta(liveDelta)}
        </span>
      </div>
      <p className="expected" title={expected === null ? t('Нужен полный лучший круг с телеметрией и текущая дельта.') : undefined}>
        {t('Ожидаемое время')}: {expected === null ? '--' : '≈ ' + dashboard_lap_time(expected)}
      </p>
      <div className="segments" data-testid="progress-segments">
        {segments.map((on, i) => <span key={i} className={on ? 'on' : ''} />)}
      </div>
    </>
  );
});

// Drawn apart from the fast cards: the last full lap is looked up once per lap, and the drawn
// layer is rebuilt only when the outline, the drawn lap or the layer changes.
const TrackMapCard = memo(function TrackMapCard({ path, outline: signature, lapNumber: current, posX, posZ, connected, state }: {
  path: LiveLink['data']['path']; outline: LiveLink['data']['outline']; lapNumber: number; posX: number; posZ: number; connected: boolean; state: string;
}) {
  const { t } = useText();
  const [layer, setLayer] = useState<'speed' | 'inputs' | 'outline'>('speed');
  const [which, setWhich] = useState<'last' | 'current'>('last');
  const lastRef = useRef<{ lap: number; points: LiveLink['data']['path'] }>({ lap: NaN, points: [] });
  if (lastRef.current.lap !== current || (lastRef.current.points.length === 0 && path.length > 0 && path[0].lapNumber < current)) {
    lastRef.current = { lap: current, points: last_full_lap(path, current) };
  }
  const lastLap = lastRef.current.points;
  const outline = useMemo(() => map_outline(signature, lastLap), [signature, lastLap]);
  const currentLap = which === 'current' ? path.filter((p) => p.lapNumber === current) : null;
  const drawn = useMemo(() => thin_path(which === 'last' ? lastLap : currentLap ?? []), [which, lastLap, which === 'current' ? path : null]);
  const scale = useMemo(() => speedColourScale(drawn.map((p) => p.speed)), [drawn]);
  const project = useMemo(() => (outline ? fit_points([...outline, ...drawn], 320, 200) : null), [outline, drawn]);
  const layerLines = useMemo(() => {
    if (!project || !outline) return null;
    const line = outline.map((p, i) => { const q = project(p); return `${i ? 'L' : 'M'}${q.x.toFixed(1)} ${q.y.toFixed(1)}`; }).join(' ');
    return (
      <>
        <path d={line} fill="none" stroke="var(--theme-line, #3a404b)" strokeWidth={6} strokeLinejoin="round" />
        {layer !== 'outline' && drawn.slice(1).map((p, i) => {
          const a = project(drawn[i]);
          const b = project(p);
          return <line key={i} x1={a.x} y1={a.y} x2={b.x} y2={b.y} strokeWidth={2.4} stroke={layer === 'speed' ? scale.colour(p.speed) : input_colour(p)} />;
        })}
      </>
    );
  }, [project, outline, drawn, layer, scale]);
  const fullscreen = (e: React.MouseEvent) => {
    const card = (e.currentTarget as HTMLElement).closest('.dash-card');
    card?.requestFullscreen?.().catch(() => undefined);
  };
  const showCar = connected && !['menu', 'loading', 'finished'].includes(state) && finite(posX) && finite(posZ);
  const car = showCar && project ? project({ x: posX, z: posZ }) : null;
  const body = !outline ? (
    <p className="muted map-empty">{t('Ожидание полного контура')}</p>
  ) : (
    <svg viewBox="0 0 320 200" className="dash-map" role="img" aria-label={t('Карта трассы')}>
      {layerLines}
      {car && <circle cx={car.x} cy={car.y} r={4.5} fill="var(--theme-accent, #35E3B4)" data-testid="car-dot" />}
    </svg>
  );
  return (
    <Card title="Карта трассы" className="track-map" extra={
      <div className="map-controls">
        <select value={layer} onChange={(e) => setLayer(e.target.value as typeof layer)} aria-label={t('Слой')}>
          <option value="speed">{t('Скорость')}</option>
          <option value="inputs">{t('Газ / тормоз')}</option>
          <option value="outline">{t('Контур')}</option>
        </select>
        <select value={which} onChange={(e) => setWhich(e.target.value as typeof which)} aria-label={t('Круг')}>
          <option value="last">{t('Последний полный круг')}</option>
          <option value="current">{t('Текущий круг')}</option>
        </select>
        <button type="button" className="icon-button" onClick={fullscreen} title={t('Во весь экран')} aria-label={t('Во весь экран')}><Maximize2 size={14} aria-hidden /></button>
      </div>
    }>{body}</Card>
  );
});
