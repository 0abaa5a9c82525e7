// Session rows and laps as the archive stores them, for the test files that write an archive with
// the archive's own save operation.
export function lap(number, time, extra = {}) {
  const points = Array.from({ length: 24 }, (_, k) => ({ x: Math.cos(k / 4) * 100, z: Math.sin(k / 4) * 100, speed: 120, throttle: 80, brake: 0 }));
  return {
    lap_number: number, lap_time_s: time, is_partial: false, telemetry_complete: true, trajectory_continuous: true,
    has_pit_stop: false, sample_count: Math.round(time * 60), sectors: [time / 3, time / 3, time / 3], trace_points: points,
    fuel_used_l: 2.5, vmax_kph: 250, ...extra,
  };
}

export function session(id, fields, laps) {
  return {
    session_id: id, track_name: 'Test Circuit', car_id: 3401, car_name: 'Test Car', car_category: 'GR3',
    started_at: '2026-03-01T10:00:00', updated_at: '2026-03-01T10:00:00', status: 'completed', laps_count: laps.length,
    laps_completed: laps.length, recording_source: 'live', is_favorite: false, laps, ...fields,
  };
}
