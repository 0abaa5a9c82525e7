// The start screen: the live driving as a grid of cards. Slow members come from the frame's live
// state; the lap timer, live delta, engine figures and pedals follow the motion feed once per
// display frame and fall back to the live state without a feed snapshot. Each card renders again
// only when a value it shows changes, and the fast parts only their own figures.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { Maximize2 } from 'lucide-react';
import { useText } from '../i18n';
import { speedColourScale, tyreChangeText } from '../analysis/lapRules';
import { UnitSystem, fixed_text, unit_convert, unit_format, unit_format_difference, unit_label, type UnitSystemId } from '../prefs/units';
import type { VoiceEngineerStore } from '../voice/store';
import { EngineerRadio } from '../voice/EngineerControls';
import { useLiveData, useLiveValue, type LiveData, type LiveLink } from '../frame/useLiveLink';
import type { LiveCollections } from '../frame/live';
import type { MotionFeed, MotionSnapshot } from './motionFeed';
import { LiveFrictionCircle } from './LiveFrictionCircle';
import { canvasSurface, useBoxSize, useCanvasColours } from './canvas';
import { useSteadyRow } from './steadyRow';
import {
  axle_mean, dashboard_delta, dashboard_lap_time, delta_colour, expected_lap_time, fuel_laps_remaining, fuel_tank_range, fuel_use_per_lap,
  gear_text, pit_disclosure, pitDisclosureStart, pit_event_key, pit_phase, pitPhaseTexts, pit_snapshot_normalise,
  progress_segments, race_state_label, race_state_of, rpm_fill, sector_delta_class, time_of_day, tyre_band, tyreBandColours, tyre_spread,
  type PitDisclosure, type PitPhase, type PitSnapshot,
} from './rules';
import { fit_points, input_colour, last_full_lap, map_outline, thin_path } from './trackMap';
import './dashboard.css';

const noTemps: (number | null)[] = [null, null, null, null];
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
  const read = useCallback(() => select(feed ? feed.getSnapshot() : null), [feed, select]);
  return useSyncExternalStore(subscribe, read);
}

const hasSnapshot = (snap: MotionSnapshot | null) => snap !== null;
const nothing = () => undefined;

// The live state's value for a fast part while the feed has no snapshot; with one, the part does
// not follow the live state at all.
function useFallback<T>(source: LiveData, feed: MotionFeed | undefined, select: (data: LiveCollections) => T): T | undefined {
  const snapped = useFeedValue(feed, hasSnapshot);
  return useLiveValue(source, snapped ? nothing : select);
}

// Props equal member by member, objects and arrays among them by their own members (a few levels
// deep): the live state builds new objects with every sample even when their values stay.
function same(a: unknown, b: unknown, depth: number): boolean {
  if (Object.is(a, b)) return true;
  if (depth === 0 || !a || !b || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!same((a as any)[k], (b as any)[k], depth - 1)) return false;
  }
  return true;
}
const sameProps = (a: object, b: object) => same(a, b, 4);

function num(system: UnitSystemId, q: Parameters<typeof unit_convert>[1], v: unknown, decimals: number): string {
  return finite(v) ? fixed_text(unit_convert(system, q, v), decimals) : '--';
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

const feedRaceState = (snap: MotionSnapshot | null) => snap?.sample.race_state;
const feedIsPartial = (snap: MotionSnapshot | null) => snap?.sample.is_partial;
const feedLapNumber = (snap: MotionSnapshot | null) => snap?.sample.lap_number;
// Only the motion stream names the lap the live delta runs against.
const feedReferenceLap = (snap: MotionSnapshot | null) => {
  const n = snap?.sample.reference_lap_number;
  return finite(n) ? n : null;
};

export function DashboardScreen({ live, feed, engineer, onOpenDemo }: {
  live: LiveLink; feed?: MotionFeed; engineer?: VoiceEngineerStore; onOpenDemo?: () => void;
}) {
  const system = useUnits();
  const hasSnap = useFeedValue(feed, hasSnapshot);
  const feedState = useFeedValue(feed, feedRaceState);
  const feedPartial = useFeedValue(feed, feedIsPartial);
  const feedLap = useFeedValue(feed, feedLapNumber);
  const referenceLap = useFeedValue(feed, feedReferenceLap);
  const data = useLiveData(live.source);
  const s = data.live;
  const lap = data.lap;
  // Until data arrives and once the live link reports no telemetry, the cards show their waiting
  // form: every live figure reads "--" (the last values would read as a car still driving, the
  // aborted lap's number and sectors as a lap still under way); the times of complete laps stay.
  const stalled = !live.telemetry;
  const state = stalled ? 'waiting' : race_state_of(s.race, feedState ?? lap.race_state);
  const isPartial = hasSnap ? feedPartial === true : lap.is_partial === true;
  const lapNumber = hasSnap ? feedLap : s.lap_number;
  const g = obj(s.gforce);
  const gAvailable = !stalled && g.available !== false;
  const temps = (stalled ? noTemps : s.tyres?.temps ?? noTemps) as (number | null)[];
  const susp = !stalled && Array.isArray(s.tyres?.suspension_mm) ? (s.tyres.suspension_mm as number[]) : [];

  // Pit card.
  const pitSnapshot = useMemo(() => pit_snapshot_normalise(s.pit_stop, s.session_id), [s.pit_stop, s.session_id]);
  const eventTime = finite(obj(s.pit_stop).received_at_ms) ? obj(s.pit_stop).received_at_ms : Date.now();
  const phase = pit_phase(pitSnapshot, eventTime);
  const [disclosure, setDisclosure] = useState(pitDisclosureStart);
  const key = pit_event_key(pitSnapshot);
  useEffect(() => {
    setDisclosure((d) => pit_disclosure(d, s.session_id, phase, key, s.lap_number));
  }, [s.session_id, phase.phase, phase.active, key, s.lap_number]);

  const steering = live.telemetry && s.steering_available === true && finite(s.steering) ? s.steering : null;

  return (
    <section className="screen dashboard" data-onboarding-target="dashboard" data-section-help-target="dashboard">
      {onOpenDemo && !live.telemetry && (
        <DemoOffer onOpenDemo={onOpenDemo} />
      )}
      <div className="dash-grid">
        <div className="dash-main">
          <div className="slot-engine">
            <EngineCard feed={feed} source={live.source} system={system} stalled={stalled} rpmLimit={obj(s.race).rpm_alert_max}
              turbo={s.engine_aux.turbo_bar} oil={s.engine_aux.oil_pressure_bar} />
          </div>
          <div className="slot-tyres">
            <TyresCard system={system} temps={temps} susp={susp} rideHeight={stalled ? null : s.tyres.ride_height_mm} steering={steering} lat={gAvailable ? g.lat : null} />
          </div>
          <div className="slot-pedals">
            <PedalsCard feed={feed} source={live.source} stalled={stalled} />
          </div>
          <div className="slot-gforce">
            <GForceCard available={live.telemetry && gAvailable && state === 'running'} stalled={stalled} sessionId={s.session_id} g={g} gAvailable={gAvailable} throttle={s.throttle} brake={s.brake} />
          </div>
          <div className="slot-map">
            <TrackMapCard path={data.path} outline={data.outline} lapNumber={data.live.lap_number} posX={data.live.pos_x} posZ={data.live.pos_z} connected={live.telemetry} state={state} />
          </div>
          <div className="slot-radio">
            <RadioCard state={state} lastLap={lap.last_lap_time_s} bestLap={lap.best_lap_time_s} waitingForLap={!stalled && isPartial && !!s.session_id} engineer={engineer} />
          </div>
        </div>
        <div className="dash-session">
          <div className="slot-lap">
            <LapCard feed={feed} source={live.source} system={system} stalled={stalled} state={state} lapNumber={lapNumber} totalLaps={obj(s.race).total_laps} isPartial={isPartial}
              referenceLap={stalled ? null : referenceLap}
              lastLap={lap.last_lap_time_s} bestLap={lap.best_lap_time_s} theoreticalBest={lap.theoretical_best_lap_s} sectorSource={lap.sector_source}
              sectors={lap.current_lap_sector_times ?? []} sectorDeltas={lap.current_sector_delta_to_best ?? []} bestSectors={lap.best_sector_times ?? []}
              pitSnapshot={pitSnapshot} phase={phase} disclosure={disclosure} setDisclosure={setDisclosure} telemetry={live.telemetry} />
          </div>
          <div className="slot-fuel">
            <FuelCard system={system} stalled={stalled} fuel={s.fuel as Record<string, unknown>} />
          </div>
          <div className="slot-race">
            <RaceCard feed={feed} system={system} stalled={stalled} race={obj(s.race)} topSpeed={data.topSpeed} topRpm={data.topRpm} />
          </div>
        </div>
      </div>
    </section>
  );
}

function DemoOffer({ onOpenDemo }: { onOpenDemo: () => void }) {
  const { t } = useText();
  return <p className="demo-offer"><button type="button" onClick={onOpenDemo}>{t('Открыть демо')}</button></p>;
}

const EngineCard = memo(function EngineCard({ feed, source, system, stalled, rpmLimit, turbo, oil }: {
  feed?: MotionFeed; source: LiveData; system: UnitSystemId; stalled: boolean; rpmLimit: unknown; turbo: unknown; oil: unknown;
}) {
  const { t } = useText();
  return (
    <Card title="Двигатель" className="engine">
      <EngineFigures feed={feed} source={source} system={system} stalled={stalled} rpmLimit={rpmLimit} />
      <dl className="row">
        <div><dt>{t('Турбо')}</dt><dd data-testid="turbo">{!stalled && finite(turbo) ? signed(unit_convert(system, 'pressure', turbo)) + ' ' + unit_label(system, 'pressure') : '--'}</dd></div>
        <div><dt>{t('Давление масла')}</dt><dd data-testid="oil-pressure">{unit_format(system, 'pressure', stalled ? null : oil, 2)}</dd></div>
      </dl>
    </Card>
  );
}, sameProps);

const TyresCard = memo(function TyresCard({ system, temps, susp, rideHeight, steering, lat }: {
  system: UnitSystemId; temps: (number | null)[]; susp: number[]; rideHeight: unknown; steering: number | null; lat: unknown;
}) {
  const { t } = useText();
  const tempUnit = unit_label(system, 'temperature');
  const chip = (i: number, label: string) => (
    <span key={i} className={'tyre-chip ' + tyre_band(temps[i])} data-band={tyre_band(temps[i])} style={{ borderColor: tyreBandColours[tyre_band(temps[i])] }} title={label}>
      {num(system, 'temperature', temps[i], 0)}
    </span>
  );
  const travelDecimals = system === 'metric' ? 0 : 2;
  const suspText = (left: number, right: number) => finite(susp[left]) || finite(susp[right])
    ? num(system, 'smallDistance', susp[left], travelDecimals) + ' / ' + num(system, 'smallDistance', susp[right], travelDecimals) + ' ' + unit_label(system, 'smallDistance')
    : '--';
  const spread = tyre_spread(temps);
  const threshold = (celsius: number) => Math.round(unit_convert(system, 'temperature', celsius)) + ' ' + tempUnit;
  return (
    <Card title="Шины и шасси" className="tyres">
      <div className="car-outline">
        <div className="axle">{chip(0, 'FL')}{chip(1, 'FR')}</div>
        <div className="ride" data-testid="ride-height">{unit_format(system, 'smallDistance', rideHeight, travelDecimals)}</div>
        <div className="axle">{chip(2, 'RL')}{chip(3, 'RR')}</div>
      </div>
      <dl className="row">
        <div><dt>{t('Перед')}</dt><dd>{unit_format(system, 'temperature', axle_mean(temps[0], temps[1]), 0)}</dd></div>
        <div><dt>{t('Зад')}</dt><dd>{unit_format(system, 'temperature', axle_mean(temps[2], temps[3]), 0)}</dd></div>
        <div><dt>{t('Подвеска перед')}</dt><dd>{suspText(0, 1)}</dd></div>
        <div><dt>{t('Подвеска зад')}</dt><dd>{suspText(2, 3)}</dd></div>
      </dl>
      <p className="legend">
        <span className="cold">{'< ' + threshold(60)}</span>
        <span className="working">{Math.round(unit_convert(system, 'temperature', 60)) + '–' + threshold(95)}</span>
        <span className="hot">{'≤ ' + threshold(110)}</span>
        <span className="overheating">{'> ' + threshold(110)}</span>
      </p>
      <dl className="row">
        <div title={t('Угол руля есть только в пакетах B, ~ или C; в пакете A нет поворота руля.')}><dt>{t('Руль')}</dt><dd>{steering !== null ? signed(steering, 1) + '°' : '--'}</dd></div>
        <div><dt>{t('Разброс шин')}</dt><dd data-testid="tyre-spread">{unit_format_difference(system, 'temperature', spread, 0)}</dd></div>
        <div><dt>{t('Боковая G')}</dt><dd>{lat !== null ? signed(lat) : '--'}</dd></div>
      </dl>
    </Card>
  );
}, sameProps);

const GForceCard = memo(function GForceCard({ available, stalled, sessionId, g, gAvailable, throttle, brake }: {
  available: boolean; stalled: boolean; sessionId: string; g: Record<string, any>; gAvailable: boolean; throttle: number; brake: number;
}) {
  const { t } = useText();
  return (
    <Card title="Перегрузки" className="gforce">
      <LiveFrictionCircle available={available} sessionId={sessionId} lat={g.lat} lon={g.lon} throttle={throttle} brake={brake} />
      <dl className="row">
        <div><dt>{t('Боковая')}</dt><dd>{gAvailable ? signed(g.lat) : '--'}</dd></div>
        <div><dt>{t('Продольная')}</dt><dd>{gAvailable ? signed(g.lon) : '--'}</dd></div>
        <div><dt>{t('Вертикальная')}</dt><dd>{!stalled && finite(g.vertical) ? signed(g.vertical) : '--'}</dd></div>
        <div><dt>{t('Пик боковой 3 с')}</dt><dd>{gAvailable ? signed(g.peak_lat_3s) : '--'}</dd></div>
        <div><dt>{t('Пик торможения 3 с')}</dt><dd>{gAvailable ? signed(g.peak_brake_3s) : '--'}</dd></div>
        <div><dt>{t('Пик разгона 3 с')}</dt><dd>{gAvailable ? signed(g.peak_accel_3s) : '--'}</dd></div>
      </dl>
    </Card>
  );
}, sameProps);

const PedalsCard = memo(function PedalsCard({ feed, source, stalled }: { feed?: MotionFeed; source: LiveData; stalled: boolean }) {
  return (
    <Card title="Педали" className="pedals">
      <PedalFigures feed={feed} source={source} stalled={stalled} />
    </Card>
  );
});

const RadioCard = memo(function RadioCard({ state, lastLap, bestLap, waitingForLap, engineer }: {
  state: string; lastLap: unknown; bestLap: unknown; waitingForLap: boolean; engineer?: VoiceEngineerStore;
}) {
  const { t } = useText();
  let line: string;
  if (finite(lastLap) && lastLap > 0) line = t({ key: 'Последний круг: {{value0}}. Лучший: {{value1}}.', values: [dashboard_lap_time(lastLap), dashboard_lap_time(bestLap)] });
  else if (waitingForLap) line = t('Запись началась внутри круга: ждём первого полного круга.');
  else line = t('Ожидание завершения полного круга.');
  return (
    <Card title="Радио инженера" className="radio">
      <p className="race-state">{t(race_state_label(state))}</p>
      {engineer ? <EngineerRadio store={engineer} line={line} /> : <p className="radio-line" data-testid="radio-line">{line}</p>}
    </Card>
  );
});

const LapCard = memo(function LapCard({ feed, source, system, stalled, state, lapNumber, totalLaps, isPartial, referenceLap, lastLap, bestLap, theoreticalBest, sectorSource,
  sectors, sectorDeltas, bestSectors, pitSnapshot, phase, disclosure, setDisclosure, telemetry }: {
  feed?: MotionFeed; source: LiveData; system: UnitSystemId; stalled: boolean; state: string; lapNumber: unknown; totalLaps: unknown; isPartial: boolean; referenceLap: number | null;
  lastLap: unknown; bestLap: unknown; theoreticalBest: unknown; sectorSource: unknown;
  sectors: (number | null)[]; sectorDeltas: (number | null)[]; bestSectors: (number | null)[];
  pitSnapshot: PitSnapshot | null; phase: PitPhase; disclosure: PitDisclosure; setDisclosure: React.Dispatch<React.SetStateAction<PitDisclosure>>; telemetry: boolean;
}) {
  const { t } = useText();
  const seconds = t('с');
  return (
    <Card title="Текущий круг" className="current-lap">
      <p className="race-state">{t(race_state_label(state))}</p>
      <p className="lap-line" data-testid="lap-line">{t('Круг') + ' ' + (stalled || !finite(lapNumber) ? '--' : lapNumber + (finite(totalLaps) && totalLaps > 0 ? ' / ' + totalLaps : '') + (isPartial ? ' ' + t('· неполный') : ''))}</p>
      <LapClock feed={feed} source={source} stalled={stalled} referenceLap={referenceLap} />
      <dl className="row laps">
        <div><dt>{t('Последний круг')}</dt><dd data-testid="last-lap">{dashboard_lap_time(lastLap)}</dd></div>
        <div><dt>{t('Лучший круг')}</dt><dd data-testid="best-lap">{dashboard_lap_time(bestLap)}</dd></div>
        <div><dt>{t('Теоретический лучший')}</dt><dd data-testid="theoretical-best">{finite(theoreticalBest) ? (sectorSource === 'track_metadata' ? '' : '≈ ') + dashboard_lap_time(theoreticalBest) : '--:--.---'}</dd></div>
      </dl>
      <table className="sectors">
        <tbody>
          {[0, 1, 2].map((i) => {
            const sector = stalled ? null : sectors[i];
            const delta = stalled ? null : sectorDeltas[i];
            return (
              <tr key={i} data-testid={'sector-' + (i + 1)}>
                <th>{'S' + (i + 1)}</th>
                <td>{dashboard_lap_time(sector)}</td>
                <td className={sector_delta_class(delta)}>{dashboard_delta(delta)}</td>
                <td className="muted">{dashboard_lap_time(bestSectors[i])}</td>
              </tr>
            );
          })}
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
            <p className="pit-phase">{t(pitPhaseTexts[phase.phase]) + (phase.active && !telemetry ? ' · ' + t('Нет телеметрии') : '')}
              {phase.record && finite(phase.record.lap_number) ? ' · ' + t('Круг') + ' ' + phase.record.lap_number : ''}</p>
            <dl className="row">
              <div><dt>{t('Въезд')}</dt><dd>{finite(phase.entry) ? '≈ ' + phase.entry.toFixed(2) + ' ' + seconds : '--'}</dd></div>
              <div><dt>{t('Стоянка')}</dt><dd>{finite(phase.service) ? '≈ ' + phase.service.toFixed(2) + ' ' + seconds : '--'}</dd></div>
              <div><dt>{t('Выезд')}</dt><dd>{finite(phase.exit) ? '≈ ' + phase.exit.toFixed(2) + ' ' + seconds : '--'}</dd></div>
              <div><dt>{t('Всего')}</dt><dd>{finite(phase.total) ? '≈ ' + phase.total.toFixed(2) + ' ' + seconds : '--'}</dd></div>
              <div><dt>{t('Топливо')}</dt><dd data-testid="pit-fuel">{phase.record && finite(phase.record.fuel_added_l) ? '+' + unit_convert(system, 'volume', phase.record.fuel_added_l).toFixed(2) + ' ' + unit_label(system, 'volume') : '--'}</dd></div>
              <div><dt>{t('Смена шин')}</dt><dd data-testid="pit-tyres">{tyreChangeText(phase.record ? phase.record.tyre_change_inferred : null, t)}</dd></div>
              {phase.active && pitSnapshot?.last_stop && pitSnapshot.current && (
                <div><dt>{t('Предыдущий')}</dt><dd>{finite(pitSnapshot.last_stop.total_duration_s) ? pitSnapshot.last_stop.total_duration_s.toFixed(2) + ' ' + seconds : '--'}</dd></div>
              )}
            </dl>
          </div>
        )}
      </div>
    </Card>
  );
}, sameProps);

const FuelCard = memo(function FuelCard({ system, stalled, fuel }: { system: UnitSystemId; stalled: boolean; fuel: Record<string, unknown> }) {
  const { t } = useText();
  const use = fuel_use_per_lap(fuel);
  // The level and what follows from it are live figures; the use per lap and the last lap's note
  // come from complete laps and stay.
  const level = stalled ? null : fuel.level_l;
  const percent = stalled ? null : fuel.percent;
  const remaining = fuel_laps_remaining(level, use.litres);
  const range = fuel_tank_range(fuel.capacity_l, use.litres);
  const fuelNote = fuel.last_lap_refuel === true ? 'посл. круг: дозаправка' : fuel.last_lap_valid === true ? 'посл. круг: валиден' : 'посл. круг: оценка';
  return (
    <Card title="Топливо" className="fuel">
      <div className="big" data-testid="fuel-level">{num(system, 'volume', level, 1)}<small>{unit_label(system, 'volume')}</small> <span>{finite(percent) ? Math.round(percent) + '%' : '--'}</span></div>
      <div className="bar"><span style={{ width: (finite(percent) ? Math.max(0, Math.min(100, percent)) : 0) + '%' }} /></div>
      <dl className="row">
        <div><dt>{t('Расход за круг')}</dt><dd data-testid="fuel-use">{unit_format(system, 'volume', use.litres, 2)} · {use.percent !== null ? use.percent.toFixed(2) + ' ' + t('%/круг') : '--'}</dd></div>
        <div><dt>{t('Кругов осталось')}</dt><dd>{remaining !== null ? remaining.toFixed(1) : '--'}</dd></div>
        <div><dt>{t('Бак')}</dt><dd data-testid="fuel-capacity">{unit_format(system, 'volume', fuel.capacity_l, 1)}</dd></div>
        <div><dt>{t('Запас хода')}</dt><dd data-testid="fuel-range">{range !== null ? range.toFixed(1) + ' ' + t('кругов') : '--'}</dd></div>
      </dl>
      <p className="muted">{t(fuelNote)}</p>
    </Card>
  );
}, sameProps);

const feedTopSpeed = (snap: MotionSnapshot | null) => snap?.sample.engine?.max_speed_kph;
const feedTopRpm = (snap: MotionSnapshot | null) => snap?.sample.engine?.max_rpm;

const RaceCard = memo(function RaceCard({ feed, system, stalled, race: grid, topSpeed: liveTopSpeed, topRpm: liveTopRpm }: {
  feed?: MotionFeed; system: UnitSystemId; stalled: boolean; race: Record<string, any>; topSpeed: number | null; topRpm: number | null;
}) {
  const { t } = useText();
  // The session's highest speed and rpm stay once the stream stops; the race's own figures are
  // live.
  const topSpeed = useFeedValue(feed, feedTopSpeed) ?? liveTopSpeed;
  const topRpm = useFeedValue(feed, feedTopRpm) ?? liveTopRpm;
  const race = stalled ? {} : grid;
  return (
    <Card title="Заезд" className="race">
      <dl className="row">
        <div><dt>{t('Позиция')}</dt><dd>{finite(race.grid_position) && race.grid_position > 0 ? 'P' + race.grid_position + (finite(race.grid_size) && race.grid_size > 0 ? ' / ' + race.grid_size : '') : '--'}</dd></div>
        <div><dt>{t('Время суток')}</dt><dd>{time_of_day(race.time_of_day_s)}</dd></div>
        <div><dt>{t('Теоретическая макс. скорость')}</dt><dd data-testid="theoretical-vmax">{unit_format(system, 'speed', race.theoretical_vmax_kph, 0)}</dd></div>
        <div><dt>{t('Макс. скорость')}</dt><dd data-testid="top-speed">{unit_format(system, 'speed', topSpeed, 0)}</dd></div>
        <div><dt>{t('Макс. обороты')}</dt><dd data-testid="top-rpm">{finite(topRpm) ? Math.round(topRpm) + ' ' + t('об/мин') : '--'}</dd></div>
        <div><dt>{t('Рекуперация')}</dt><dd>--</dd></div>
      </dl>
    </Card>
  );
}, sameProps);

// The fast parts follow the motion feed once per display frame, and the frame's live state while
// the feed has no snapshot. Their figures are written straight into the elements they hold (a
// render, its commit and its effects for every frame would cost more than the figures); React
// draws only what changes the structure.
type FastDraw = (snap: MotionSnapshot | null, live: LiveCollections) => void;

function useFastDraw(feed: MotionFeed | undefined, source: LiveData, draw: FastDraw) {
  const latest = useRef(draw);
  latest.current = draw;
  const run = useCallback(() => latest.current(feed ? feed.getSnapshot() : null, source.getSnapshot()), [feed, source]);
  useLayoutEffect(() => {
    const leaveFeed = feed ? feed.subscribe(run) : () => undefined;
    const leaveLive = source.subscribe(run);
    return () => {
      leaveFeed();
      leaveLive();
    };
  }, [feed, source, run]);
  // Also after every render: the props a figure uses may have changed.
  useLayoutEffect(run);
}

// What was last written into each element, so a frame that changes nothing reads nothing back
// from the DOM either.
const written = new WeakMap<HTMLElement, Record<string, string>>();

function write(el: HTMLElement | null, what: string, value: string, put: (el: HTMLElement) => void) {
  if (!el) return;
  let last = written.get(el);
  if (!last) written.set(el, (last = {}));
  if (last[what] === value) return;
  last[what] = value;
  put(el);
}

const setText = (el: HTMLElement | null, text: string) => write(el, 'text', text, (e) => {
  if (e.firstChild instanceof Text) e.firstChild.data = text;
  else e.textContent = text;
});
const setStyle = (el: HTMLElement | null, name: 'transform' | 'color', value: string) => write(el, name, value, (e) => { e.style[name] = value; });
const setAttr = (el: HTMLElement | null, name: string, value: string) => write(el, name, value, (e) => e.setAttribute(name, value));

const barScale = (percent: number) => `scaleX(${percent / 100})`;
const feedRpmLimit = (snap: MotionSnapshot | null) => (snap?.sample.engine ? snap.sample.engine.rpm_alert_max : undefined);

const EngineFigures = memo(function EngineFigures({ feed, source, system, stalled, rpmLimit: liveLimit }: {
  feed?: MotionFeed; source: LiveData; system: UnitSystemId; stalled: boolean; rpmLimit: unknown;
}) {
  const { t, language } = useText();
  const texts = useMemo(() => ({ limit: t('лимит'), rpm: t('об/мин'), speed: unit_label(system, 'speed') }), [t, language, system]);
  const feedLimit = useFeedValue(feed, feedRpmLimit);
  const rpmLimit = feedLimit !== undefined ? feedLimit : liveLimit;
  // A limit of zero is a car the game gave none for, as the bar reads it.
  const limit = finite(rpmLimit) && rpmLimit > 0 ? rpmLimit : null;
  const row = useSteadyRow<HTMLDivElement>(limit !== null);
  const speedRef = useRef<HTMLSpanElement>(null);
  const gearRef = useRef<HTMLSpanElement>(null);
  const rpmRef = useRef<HTMLSpanElement>(null);
  const meterRef = useRef<HTMLDivElement>(null);
  const fillRef = useRef<HTMLSpanElement>(null);
  useFastDraw(feed, source, (snap, data) => {
    const engine = snap?.sample.engine;
    const speed = stalled ? null : engine ? engine.speed_kph : data.live.speed_kph;
    const rpm = stalled ? null : engine ? engine.rpm : data.live.rpm;
    const gear = engine ? engine.gear : data.live.gear;
    const fill = rpm_fill(rpm, engine ? engine.rpm_alert_max : liveLimit);
    setText(speedRef.current, num(system, 'speed', speed, 0));
    setText(gearRef.current, stalled ? '--' : gear_text(gear));
    setText(rpmRef.current, finite(rpm) ? String(Math.round(rpm)) : '--');
    setAttr(meterRef.current, 'aria-valuenow', String(Math.round(fill)));
    setStyle(fillRef.current, 'transform', barScale(fill));
  });
  return (
    <>
      <div className="engine-main" ref={row}>
        <div className="big" data-testid="speed"><span ref={speedRef} /><small>{texts.speed}</small></div>
        <div className="gear"><span data-testid="gear" ref={gearRef} />{limit !== null && <small>{texts.limit + ' ' + Math.round(limit)}</small>}</div>
        <div className="rpm" data-testid="rpm"><span ref={rpmRef} /><small>{texts.rpm}</small></div>
      </div>
      <div className="bar rpm-bar" role="meter" ref={meterRef} aria-valuemin={0} aria-valuemax={100}>
        <span ref={fillRef} />
      </div>
    </>
  );
});

const pedalKinds = [
  { label: 'Газ', cls: 'throttle', fromFeed: (snap: MotionSnapshot) => snap.sample.throttle, fromLive: (d: LiveCollections) => d.live.throttle },
  { label: 'Тормоз', cls: 'brake', fromFeed: (snap: MotionSnapshot) => snap.sample.brake, fromLive: (d: LiveCollections) => d.live.brake },
  { label: 'Сцепление', cls: 'clutch', fromFeed: (snap: MotionSnapshot) => snap.sample.clutch_pct, fromLive: (d: LiveCollections) => obj(d.live.dynamics).clutch_pct },
] as const;

function PedalFigures({ feed, source, stalled }: { feed?: MotionFeed; source: LiveData; stalled: boolean }) {
  return (
    <>
      {pedalKinds.map((kind) => <PedalBar key={kind.cls} kind={kind} feed={feed} source={source} stalled={stalled} />)}
      <PedalPlot feed={feed} source={source} stalled={stalled} />
    </>
  );
}

const PedalBar = memo(function PedalBar({ kind, feed, source, stalled }: { kind: (typeof pedalKinds)[number]; feed?: MotionFeed; source: LiveData; stalled: boolean }) {
  const { t } = useText();
  const row = useSteadyRow<HTMLDivElement>();
  const valueRef = useRef<HTMLElement>(null);
  const fillRef = useRef<HTMLSpanElement>(null);
  useFastDraw(feed, source, (snap, data) => {
    const value: unknown = stalled ? null : snap ? kind.fromFeed(snap) : kind.fromLive(data);
    setText(valueRef.current, finite(value) ? String(Math.round(value)) : '--');
    setStyle(fillRef.current, 'transform', barScale(finite(value) ? Math.max(0, Math.min(100, value)) : 0));
  });
  return (
    <div className={'pedal ' + kind.cls} ref={row}>
      <span>{t(kind.label)}</span><strong ref={valueRef} />
      <div className="bar"><span ref={fillRef} /></div>
    </div>
  );
});

const pedalColours = ['var(--theme-positive, #39dbc0)', 'var(--theme-negative, #ff596a)'];

// The last 180 throttle and brake values (x = i / 179 × 100, y = 100 − value) on a canvas that
// fills the rest of its card, drawn from the feed's trail (or the frame's pedal history without a
// feed snapshot) whenever it changes.
const noTrail: { throttle: number; brake: number }[] = [];
const plotFallback = { w: 100, h: 100 };

function PedalPlot({ feed, source, stalled }: { feed?: MotionFeed; source: LiveData; stalled: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const colours = useCanvasColours(pedalColours);
  const box = useBoxSize(canvas, plotFallback);
  const drawn = useRef<{ trail: unknown; colours: string[]; box: { w: number; h: number } } | null>(null);
  useFastDraw(feed, source, (snap, data) => {
    const trail = stalled ? noTrail : snap ? snap.pedals : data.pedals;
    if (drawn.current?.trail === trail && drawn.current.colours === colours.current && drawn.current.box === box) return;
    drawn.current = { trail, colours: colours.current, box };
    const ctx = canvasSurface(canvas.current, box.w, box.h);
    if (!ctx) return;
    ctx.lineWidth = 1.5;
    ctx.lineJoin = 'round';
    const x = box.w / 100;
    const y = box.h / 100;
    for (const [key, colour] of [['throttle', colours.current[0]], ['brake', colours.current[1]]] as const) {
      if (trail.length === 0) continue;
      ctx.beginPath();
      trail.forEach((p, i) => (i === 0 ? ctx.moveTo : ctx.lineTo).call(ctx, (i / 179) * 100 * x, (100 - p[key]) * y));
      ctx.strokeStyle = colour;
      ctx.stroke();
    }
  });
  const [, redraw] = useState(0);
  useEffect(() => colours.subscribe(() => redraw((n) => n + 1)), [colours]);
  return <canvas ref={canvas} className="pedal-plot" data-testid="pedal-plot" aria-hidden />;
}

// The figures an expected lap time needs, without copying the whole sample at every look.
const feedExpected = (snap: MotionSnapshot | null) => (snap ? expected_lap_time({
  stale: snap.stale, is_partial: snap.sample.is_partial, race_state: snap.sample.race_state, best_lap_time_s: snap.sample.best_lap_time_s,
  best_lap_delta_s: snap.sample.best_lap_delta_s, current_lap_time_s: snap.sample.current_lap_time_s,
}) : null);
const feedNoExpected = (snap: MotionSnapshot | null) => feedExpected(snap) === null;
const feedDelta = (snap: MotionSnapshot | null) => (snap && !snap.stale ? snap.sample.live_delta_s : null);
const feedSegments = (snap: MotionSnapshot | null) => (snap ? progress_segments(snap.sample.reference_progress_ratio ?? snap.sample.progress_ratio).join() : null);
const liveProgress = (d: LiveCollections) => d.lap.progress_ratio ?? d.live.progress_ratio;

// The lap timer, live delta, expected time and progress segments.
function LapClock({ feed, source, stalled, referenceLap }: { feed?: MotionFeed; source: LiveData; stalled: boolean; referenceLap: number | null }) {
  const { t, language } = useText();
  const texts = useMemo(() => ({ expected: t('Ожидаемое время'), hint: t('Нужен полный лучший круг с телеметрией и текущая дельта.') }), [t, language]);
  const noExpected = useFeedValue(feed, feedNoExpected);
  const row = useSteadyRow<HTMLDivElement>();
  const timerRef = useRef<HTMLElement>(null);
  const deltaRef = useRef<HTMLSpanElement>(null);
  const expectedRef = useRef<HTMLSpanElement>(null);
  useFastDraw(feed, source, (snap, data) => {
    setText(timerRef.current, dashboard_lap_time(stalled ? null : snap ? snap.time_s : data.live.current_lap_time_s));
    const delta = stalled ? null : feedDelta(snap);
    setText(deltaRef.current, delta === null ? '--' : dashboard_delta(delta));
    setStyle(deltaRef.current, 'color', delta_colour(delta));
    const expected = stalled ? null : feedExpected(snap);
    setText(expectedRef.current, expected === null ? '--' : '≈ ' + dashboard_lap_time(expected));
  });
  return (
    <>
      <div className="timer" ref={row}>
        <strong data-testid="lap-timer" ref={timerRef} />
        <span className="live-delta" data-testid="live-delta" ref={deltaRef}
          title={referenceLap !== null ? t({ key: 'Референс: круг {{value0}}', values: [referenceLap] }) : undefined} />
      </div>
      <p className="expected" title={noExpected ? texts.hint : undefined}>
        {texts.expected}: <span ref={expectedRef} />
      </p>
      <ProgressSegments feed={feed} source={source} stalled={stalled} />
    </>
  );
}

const ProgressSegments = memo(function ProgressSegments({ feed, source, stalled }: { feed?: MotionFeed; source: LiveData; stalled: boolean }) {
  const fed = useFeedValue(feed, feedSegments);
  const progress = useFallback(source, feed, liveProgress);
  const segments = stalled ? progress_segments(null) : fed !== null ? fed.split(',').map((on) => on === 'true') : progress_segments(progress);
  return (
    <div className="segments" data-testid="progress-segments">
      {segments.map((on, i) => <span key={i} className={on ? 'on' : ''} />)}
    </div>
  );
});

type MapLayer = 'speed' | 'inputs' | 'outline';
type MapLap = 'last' | 'current';

// Drawn apart from the fast cards: the last full lap is looked up once per lap, and the drawn
// layer is rebuilt only when the outline, the drawn lap or the layer changes.
const TrackMapCard = memo(function TrackMapCard({ path, outline: signature, lapNumber: current, posX, posZ, connected, state }: {
  path: LiveCollections['path']; outline: LiveCollections['outline']; lapNumber: number; posX: number; posZ: number; connected: boolean; state: string;
}) {
  const { t, language } = useText();
  const [layer, setLayer] = useState<MapLayer>('speed');
  const [which, setWhich] = useState<MapLap>('last');
  const lastRef = useRef<{ lap: number; points: LiveCollections['path'] }>({ lap: NaN, points: [] });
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
  // The controls change with the user's choices and the language, not with the car's position.
  const controls = useMemo(() => <MapControls layer={layer} setLayer={setLayer} which={which} setWhich={setWhich} />, [layer, which, language]);
  return <Card title="Карта трассы" className="track-map" extra={controls}>{body}</Card>;
});

function MapControls({ layer, setLayer, which, setWhich }: {
  layer: MapLayer; setLayer: (layer: MapLayer) => void; which: MapLap; setWhich: (which: MapLap) => void;
}) {
  const { t } = useText();
  const fullscreen = (e: React.MouseEvent) => {
    const card = (e.currentTarget as HTMLElement).closest('.dash-card');
    card?.requestFullscreen?.().catch(() => undefined);
  };
  return (
    <div className="map-controls">
      <select value={layer} onChange={(e) => setLayer(e.target.value as MapLayer)} aria-label={t('Слой')}>
        <option value="speed">{t('Скорость')}</option>
        <option value="inputs">{t('Газ / тормоз')}</option>
        <option value="outline">{t('Контур')}</option>
      </select>
      <select value={which} onChange={(e) => setWhich(e.target.value as MapLap)} aria-label={t('Круг')}>
        <option value="last">{t('Последний полный круг')}</option>
        <option value="current">{t('Текущий круг')}</option>
      </select>
      <button type="button" className="icon-button" onClick={fullscreen} title={t('Во весь экран')} aria-label={t('Во весь экран')}><Maximize2 size={14} aria-hidden /></button>
    </div>
  );
}
