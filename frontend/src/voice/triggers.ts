// The engineer's trigger machine: watches the live engine events and decides when the engineer
// speaks and what, and the watcher that congratulates on a completed goal at a safe moment.
// Every call-out goes through the store's filter and queue.

export type Callout = { kind: string } & Record<string, unknown>;

export interface TriggerHooks {
  announce(callout: Callout): void;
  stop(): void;
  // Monotonic milliseconds (position hold) and wall-clock milliseconds (crash spacing).
  monotonic(): number;
  wall(): number;
}

const isInt = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);
const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const obj = (v: unknown): Record<string, any> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, any>) : {});

function readCourse(course: unknown): { position: number | null; total: number | null } {
  const c = obj(course);
  const total = isInt(c.total_cars) && c.total_cars >= 1 && c.total_cars <= 99 ? c.total_cars : null;
  const position = isInt(c.position) && c.position >= 1 && c.position <= 99 && (total === null || c.position <= total) ? c.position : null;
  return { position, total };
}

// total_cars is sent only for a field of 2..99 cars.
function withTotal(callout: Callout, total: unknown): Callout {
  if (isInt(total) && total >= 2 && total <= 99) callout.total_cars = total;
  return callout;
}

type Band = 'cold' | 'warm' | 'hot';

export class CalloutTriggers {
  private sessionId = '';
  private replay = false;
  private running = false;
  private raceState: string | null = null;
  private lastLap = -1;
  private previousLapSeconds: number | null = null;
  private stintLaps: number[] = [];
  private fuelWarning = 3;
  private lowestFuel: number | null = null;
  private refuelLatch = false;
  private refuelPeak: number | null = null;
  private lastEstimate: number | null = null;
  private lastRemaining: number | null = null;
  private gridPending = false;
  private startingAnnounced = false;
  private held: number | null = null;
  private current: number | null = null;
  private total: number | null = null;
  private present = false;
  private candidate: number | null = null;
  private candidateSince = 0;
  private lastPitStamp: string | null = null;
  private tyreBand: Band | null = null;
  private tyreCandidate: Band | null = null;
  private tyreCount = 0;
  private sectorDeltas: (number | null)[] = [null, null, null];
  private sectorsSeen = false;
  private lastCrash = 0;

  constructor(private readonly hooks: TriggerHooks) {}

  private clearPosition() {
    this.held = null;
    this.current = null;
    this.total = null;
    this.candidate = null;
    this.present = false;
    this.candidateSince = 0;
  }

  private fullReset() {
    this.lastLap = -1;
    this.previousLapSeconds = null;
    this.stintLaps = [];
    this.fuelWarning = 3;
    this.lowestFuel = null;
    this.refuelLatch = false;
    this.refuelPeak = null;
    this.lastEstimate = null;
    this.lastRemaining = null;
    this.gridPending = false;
    this.startingAnnounced = false;
    this.clearPosition();
    this.lastPitStamp = null;
    this.tyreBand = null;
    this.tyreCandidate = null;
    this.tyreCount = 0;
    this.sectorDeltas = [null, null, null];
    this.sectorsSeen = false;
    this.lastCrash = 0;
  }

  private outsideReplay() {
    return !this.replay && !this.sessionId.startsWith('replay-');
  }

  private refuelled() {
    this.refuelLatch = true;
    this.fuelWarning = 3;
    this.lastEstimate = null;
    this.hooks.announce({ kind: 'refueled' });
  }

  handle(event: Record<string, unknown>): void {
    const payload = obj(event.payload ?? event);
    switch (event.type) {
      case 'telemetry.replay': {
        const active = payload.active === true;
        if (active !== this.replay) {
          this.replay = active;
          this.running = false;
          this.clearPosition();
          this.hooks.stop();
        }
        return;
      }
      case 'telemetry.sample':
        return this.sample(payload);
      case 'telemetry.motion':
        return this.motion(payload);
      case 'telemetry.lap':
        return this.lap(payload);
      case 'engineer.lap':
        return this.engineerLap(payload);
      default:
    }
  }

  disconnect(): void {
    if (this.running) {
      this.hooks.stop();
      this.hooks.announce({ kind: 'connection' });
    }
    this.running = false;
    this.clearPosition();
  }

  private sample(p: Record<string, any>) {
    const session = typeof p.session_id === 'string' ? p.session_id : '';
    if (session !== this.sessionId) {
      this.sessionId = session;
      this.replay = session.startsWith('replay-');
      this.fullReset();
      this.hooks.stop();
    }
    const race = obj(p.race);
    const previous = this.raceState;
    const next = typeof race.state === 'string' ? race.state : null;
    this.raceState = next;
    const wasRunning = this.running;
    this.running = !this.replay && !this.sessionId.startsWith('replay-') && next === 'running';
    const start = (previous === 'grid' || previous === 'waiting') && next === 'running';
    const pause = previous === 'running' && next === 'paused';
    const finish = (previous === 'running' || previous === 'paused') && next === 'finished';
    if (start) this.gridPending = true;
    if (wasRunning && !this.running && next !== 'finished') this.hooks.stop();
    if (!wasRunning && this.running) this.hooks.stop();
    if (this.outsideReplay()) {
      if (start) this.hooks.announce({ kind: 'race_start' });
      if (pause) this.hooks.announce({ kind: 'paused' });
      if (finish) this.hooks.announce({ kind: 'race_finish' });
    }
    if (!this.running) {
      this.clearPosition();
      return;
    }
    const lapNumber = p.lap_number;
    // Starting position from the grid fields.
    const gridPos = race.grid_position;
    const gridSize = race.grid_size;
    if (!this.startingAnnounced && isInt(gridPos) && isInt(gridSize) && gridSize > 1 && gridSize < 100 && gridPos > 0 &&
        gridPos <= gridSize && (this.gridPending || lapNumber === 1)) {
      this.hooks.announce({ kind: 'position', context: 'starting', position: gridPos, total_cars: gridSize });
      this.startingAnnounced = true;
      this.gridPending = false;
    }
    // Remaining laps.
    if (isInt(race.total_laps) && race.total_laps > 0 && isInt(lapNumber) && lapNumber > 0) {
      const remaining = race.total_laps - lapNumber + 1;
      if ((remaining === 5 || remaining === 3 || remaining === 1) && remaining !== this.lastRemaining) {
        this.lastRemaining = remaining;
        this.hooks.announce({ kind: 'remaining_laps', remaining_laps: remaining });
      }
    }
    this.coursePosition(p, race);
    this.pitStop(p);
    this.fuel(p);
    this.tyres(p);
  }

  private coursePosition(p: Record<string, any>, race: Record<string, any>) {
    const { position, total } = readCourse(p.course);
    this.present = position !== null;
    this.current = position;
    if (!this.present || position === null) {
      this.candidate = null;
      this.candidateSince = 0;
      return;
    }
    this.total = total;
    if (this.gridPending && !this.startingAnnounced) {
      const gp = isInt(race.grid_position) && race.grid_position >= 1 && race.grid_position <= 99 ? race.grid_position : position;
      const gs = isInt(race.grid_size) && race.grid_size >= 2 && race.grid_size <= 99 ? race.grid_size : total;
      this.hooks.announce(withTotal({ kind: 'position', context: 'starting', position: gp }, gs));
      this.startingAnnounced = true;
      this.gridPending = false;
    }
    if (this.held === null) {
      this.held = position;
    } else if (position === this.held) {
      this.candidate = null;
      this.candidateSince = 0;
    } else {
      const now = this.hooks.monotonic();
      if (this.candidate !== position) {
        this.candidate = position;
        this.candidateSince = now;
      }
      if (now - this.candidateSince >= 5000) {
        this.hooks.announce(withTotal({ kind: 'position', context: 'change', position, previous_position: this.held }, total));
        this.held = position;
        this.candidate = null;
        this.candidateSince = 0;
      }
    }
  }

  private pitStop(p: Record<string, any>) {
    const stop = obj(obj(p.pit_stop).current);
    if (!['servicing', 'exiting', 'completed'].includes(stop.status) || typeof stop.stopped_at !== 'string' || stop.stopped_at === this.lastPitStamp) return;
    this.lastPitStamp = stop.stopped_at;
    this.hooks.announce({ kind: 'encourage_pit' });
    const added = fin(stop.fuel_added_l) ? stop.fuel_added_l : 0;
    if (added > 0.7 && !this.refuelLatch) this.refuelled();
    if (this.stintLaps.length) {
      this.hooks.announce({ kind: 'pit_average', seconds: this.stintLaps.reduce((a, b) => a + b, 0) / this.stintLaps.length });
      this.stintLaps = [];
    }
  }

  private fuel(p: Record<string, any>) {
    const fuel = obj(p.fuel);
    const level = fuel.level_l;
    if (!fin(level) || level < 0) return;
    if (this.lowestFuel === null || level < this.lowestFuel) this.lowestFuel = level;
    if (!this.refuelLatch && level > this.lowestFuel + 0.7) this.refuelled();
    if (this.refuelLatch) {
      this.refuelPeak = Math.max(this.refuelPeak ?? level, level);
      if (this.refuelPeak - level >= 0.02) {
        this.refuelLatch = false;
        this.refuelPeak = null;
        this.lowestFuel = level;
      }
    }
    const validLaps = fin(fuel.valid_laps) ? fuel.valid_laps : 0;
    if (this.refuelLatch || validLaps < 1 || !fin(fuel.per_lap_avg_l) || fuel.per_lap_avg_l <= 0) return;
    const laps = level / fuel.per_lap_avg_l;
    const band = laps <= 1 ? 1 : laps <= 2 ? 2 : 3;
    if (band < this.fuelWarning) {
      this.fuelWarning = band;
      if (band === 1 || band === 2) this.hooks.announce({ kind: 'fuel', laps: band });
    }
    const estimate = Math.min(99, Math.floor(laps));
    const last = this.lastEstimate;
    if (last === null || Math.abs(estimate - last) >= 2 || (estimate <= 2 && (last ?? 99) > 2)) {
      this.lastEstimate = estimate;
      if (estimate > 2) this.hooks.announce({ kind: 'fuel_estimate', fuel_laps: estimate });
    }
  }

  private tyres(p: Record<string, any>) {
    const temps = Array.isArray(obj(p.tyres).temps) ? (obj(p.tyres).temps as unknown[]) : [];
    const readings = temps.filter((t): t is number => fin(t) && t > 0 && t < 250);
    if (readings.length < 3) return;
    const mean = readings.reduce((a, b) => a + b, 0) / readings.length;
    const band: Band | null = mean < 60 ? 'cold' : mean <= 95 ? 'warm' : mean > 110 ? 'hot' : null;
    if (band && band !== this.tyreBand) {
      if (this.tyreCandidate === band) this.tyreCount += 1;
      else {
        this.tyreCandidate = band;
        this.tyreCount = 1;
      }
      if (this.tyreCount >= 2) {
        this.tyreBand = band;
        this.tyreCandidate = null;
        this.tyreCount = 0;
        this.hooks.announce({ kind: band + '_tires' });
      }
    } else {
      this.tyreCandidate = null;
      this.tyreCount = 0;
    }
  }

  private motion(p: Record<string, any>) {
    if (!this.running || p.race_state !== 'running') return;
    if (typeof p.session_id === 'string' && p.session_id !== this.sessionId) return;
    const speed = obj(p.engine).speed_kph;
    const g = obj(p.gforce);
    const crash = fin(speed) && speed > 30 && ((fin(g.lon) && g.lon < -4.5) || (fin(g.vertical) && Math.abs(g.vertical) > 6));
    if (!crash) return;
    const now = this.hooks.wall();
    if (this.lastCrash !== 0 && now - this.lastCrash < 30_000) return;
    this.lastCrash = now;
    this.hooks.announce({ kind: 'crash' });
  }

  private lap(p: Record<string, any>) {
    if (!this.running) return;
    const raw = Array.isArray(p.current_sector_delta_to_best) ? p.current_sector_delta_to_best : [];
    const deltas = [0, 1, 2].map((i) => (fin(raw[i]) ? (raw[i] as number) : null));
    if (this.sectorsSeen) {
      deltas.forEach((d, i) => {
        if (this.sectorDeltas[i] === null && d !== null) this.hooks.announce({ kind: 'sector_delta', sector: i + 1, delta: d });
      });
    }
    this.sectorDeltas = deltas;
    this.sectorsSeen = true;
  }

  private engineerLap(p: Record<string, any>) {
    if (!this.outsideReplay() || !this.running) return;
    if (typeof p.session_id === 'string' && p.session_id !== this.sessionId) return;
    const lapNumber = p.lap_number;
    const seconds = p.seconds;
    if (!fin(lapNumber) || lapNumber <= this.lastLap || !fin(seconds) || seconds < 1 || seconds >= 5999.95) return;
    this.lastLap = lapNumber;
    const callout: Callout = { kind: 'lap', seconds, include_time: true, include_lap_number: true, best: p.best === true, lap_number: lapNumber };
    if (this.previousLapSeconds !== null) callout.lap_delta = seconds - this.previousLapSeconds;
    this.previousLapSeconds = seconds;
    this.stintLaps.push(seconds);
    this.hooks.announce(callout);
    if (p.best === true) this.hooks.announce({ kind: 'fast_lap' });
    let position: number | null;
    let total: number | null;
    if ('course' in p) ({ position, total } = readCourse(p.course));
    else {
      position = this.present ? this.current : null;
      total = this.total;
    }
    if (position !== null) this.hooks.announce(withTotal({ kind: 'position', context: 'lap', position }, total));
  }
}

export interface WatchedGoal {
  id: string;
  status: string;
  session_id?: string | null;
}

// Congratulates once on a goal completed in the current session, when the car is (nearly) still
// or the race is paused or over, within three minutes.
export class GoalCompletionWatcher {
  private watched: string | null = null;
  private pending: { id: string; session: string; expires: number } | null = null;

  constructor(private readonly announce: (callout: Callout) => void, private readonly now: () => number = Date.now) {}

  feed(goal: WatchedGoal | null, moment: { session: string; connected: boolean; replay: boolean; safe: boolean }): void {
    if (!goal) {
      this.watched = null;
      this.pending = null;
    } else if (goal.status === 'active') {
      if (this.watched !== goal.id) this.pending = null;
      this.watched = goal.id;
    } else if (goal.status === 'completed' && this.watched === goal.id) {
      this.pending = goal.session_id ? { id: goal.id, session: goal.session_id, expires: this.now() + 180_000 } : null;
      this.watched = null;
    }
    const p = this.pending;
    if (!p) return;
    if (moment.replay || !moment.connected || moment.session !== p.session || this.now() > p.expires) {
      this.pending = null;
      return;
    }
    if (moment.safe) {
      this.pending = null;
      this.announce({ kind: 'goal_completed' });
    }
  }
}
