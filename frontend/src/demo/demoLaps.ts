// The built-in demonstration: the overlay's demo recording (two laps of one car on one track,
// preview rows of sixteen channels) turned into lap rows of the archive's shape, checked once
// when the module loads. It is never a session of the run archive.
import recording from '../../../native/src/obs/page/demo.json';

export interface DemoRecording {
  track: string;
  car: string;
  carId: number;
  channels: string[];
  laps: Array<Record<string, unknown> & { lap_time_s: number; samples: (number | null)[][] }>;
}

export const demoSourceId = 'demo:first-session';
const required = ['x', 'z', 'speed', 'throttle', 'brake', 'time_s'];

// Lap rows for the analysis page; throws "Invalid bundled demo sample" on a row whose position,
// speed, pedals or time is not a finite number (the data is checked, not repaired).
export function demo_lap_rows(demo: DemoRecording): Record<string, unknown>[] {
  const times = demo.laps.map((l) => l.lap_time_s);
  const best = Math.min(...times);
  return demo.laps.map((lap, n) => {
    const { samples, ...summary } = lap;
    const trace_points = samples.map((row) => {
      const point: Record<string, number> = {};
      demo.channels.forEach((channel, i) => {
        const v = row[i];
        if (v !== null && v !== undefined) point[channel] = v as number;
      });
      if (!required.every((c) => typeof point[c] === 'number' && Number.isFinite(point[c]))) throw new Error('Invalid bundled demo sample');
      return point;
    });
    return {
      ...summary,
      lap_number: n + 1,
      is_reference: n === 1,
      is_partial: false,
      telemetry_complete: true,
      trajectory_continuous: true,
      has_pit_stop: false,
      has_refuel: false,
      events_summary: '',
      delta_to_best_s: lap.lap_time_s - best,
      trace_points,
    };
  });
}

export const demo = recording as unknown as DemoRecording;
export const demoLaps = demo_lap_rows(demo);
export const demoName = demo.track + ' · ' + demo.car;
export const demoBestLap = Math.min(...demo.laps.map((l) => l.lap_time_s));
