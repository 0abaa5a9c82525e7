// What the front end reads of each service answer and live event, in one place: one shape per
// route and per event type, with the members the screens use under the names the service sends.
// The readers (`service_json`, the other fetch sites, the live socket) check every answer against
// its shape, and the screens' types are derived from these shapes. The contract test drives the
// real service and checks every route and event below against its real answers.
//
// `optional` marks a member the service sends only on some answers (an imported session's
// catalog members, a lap's time stamps); the reader must do without it. Everything else is sent
// on every answer, `nullable` where its value may be null.
import { bool, dict, either, list, nullable, num, obj, optional, str, unknown, type Infer, type Shape } from './shape';

// ---- The archive: laps, sessions, pit stops -------------------------------------------------

// One point of a lap's recorded trace. The other channels of the recording (wheel speeds,
// temperatures, flags) come under their own names as the recording has them; the CSV export
// and the charts read those by name and take an absent one as no value.
export const tracePoint = obj({
  x: num,
  z: num,
  speed: num,
  throttle: num,
  brake: num,
  time_s: optional(num),
  gear: optional(num),
  rpm: optional(num),
  steering: optional(num),
  // Set on the first point after a gap in the recording.
  trace_break: optional(bool),
});

// A pit stop as the engine files it in its session and shows it live.
export const pitStop = obj({
  session_id: str,
  lap_number: num,
  status: str,
  stopped_at: str,
  entry_started_at: nullable(str),
  entry_lap_number: nullable(num),
  service_ended_at: nullable(str),
  end_lap_number: nullable(num),
  entry_duration_s: nullable(num),
  stationary_duration_s: nullable(num),
  exit_duration_s: nullable(num),
  total_duration_s: nullable(num),
  fuel_added_l: num,
  tyre_change_inferred: bool,
  confidence: str,
});

export const lap = obj({
  lap_number: num,
  // The lap's number in its session as driven; laps of a previewed catalog session lack it.
  session_lap_number: optional(num),
  lap_time_s: num,
  is_partial: bool,
  telemetry_complete: bool,
  trajectory_continuous: bool,
  has_pit_stop: bool,
  has_refuel: nullable(bool),
  is_reference: bool,
  delta_to_best_s: num,
  sample_count: num,
  sectors: list(nullable(num)),
  vmax_kph: nullable(num),
  fuel_used_l: nullable(num),
  fuel_end_l: nullable(num),
  full_throttle_pct: nullable(num),
  brake_on_pct: nullable(num),
  coast_pct: nullable(num),
  lateral_g_max: nullable(num),
  tcs_active_s: nullable(num),
  wheel_lock_s: nullable(num),
  wheel_spin_s: nullable(num),
  upshifts: nullable(num),
  downshifts: nullable(num),
  brake_zones: nullable(num),
  trace_points: list(tracePoint),
});

export const trackPreview = list(obj({ x: nullable(num), z: nullable(num) }));

// The members of a session that the list, the detail and the filters read.
const sessionMembers = {
  session_id: str,
  display_name: nullable(str),
  track_name: nullable(str),
  car_id: nullable(num),
  car_name: nullable(str),
  car_category: nullable(str),
  started_at: nullable(str),
  status: str,
  is_favorite: bool,
  laps_count: num,
  laps_driven: num,
  laps_completed: num,
  // An imported session's pit stops are null.
  pit_stops: nullable(list(pitStop)),
  // Sent for sessions that came from outside (an import, the catalog, a replay recording), null
  // where such a session has none of them.
  recording_source: optional(nullable(str)),
  driver_name: optional(nullable(str)),
  imported_at: optional(nullable(str)),
  catalog_publication_id: optional(nullable(str)),
  catalog_author: optional(nullable(str)),
  // A member of stored rows that no route of this service writes; the research rule reads it as
  // the service's own progression rule does.
  progression_source: optional(nullable(str)),
} as const;

// A row of the session list (GET /api/runs?summary=true).
export const sessionRow = obj({
  ...sessionMembers,
  best_lap_s: nullable(num),
  track_preview: trackPreview,
});

export const runStats = obj({
  best_lap_s: nullable(num),
  ideal_lap_s: nullable(num),
  theoretical_best_lap_s: nullable(num),
  avg5_lap_s: nullable(num),
  consistency_s: nullable(num),
});

// A whole session with its laps (GET /api/runs/{id} and every answer that hands one back).
export const run = obj({
  ...sessionMembers,
  stats: runStats,
  laps: list(lap),
});

// ---- Progression ----------------------------------------------------------------------------

const xpSources = obj({ distance: num, laps: num, goals: num, achievements: num });

const goal = obj({
  id: str,
  kind: str,
  status: str,
  target: num,
  progress: num,
  xp: num,
  unit: optional(str),
  session_id: optional(nullable(str)),
});

export const progressionView = obj({
  lap_count: num,
  session_count: num,
  track_count: num,
  sync_revision: str,
  profile: obj({
    level: num,
    xp: num,
    level_start_xp: num,
    next_level_xp: num,
    xp_sources: xpSources,
    presentation: obj({ title: str, pinned: list(str), frame: optional(str) }),
    frame_options: list(obj({ id: str, level: num, unlocked: bool })),
    title_options: list(obj({ id: str, achievement: nullable(str), unlocked: bool })),
  }),
  records: list(obj({
    track_name: nullable(str),
    car_name: nullable(str),
    car_category: nullable(str),
    best_lap_s: num,
    previous_best_s: nullable(num),
    session_id: str,
    // The record session's own preview points, as the session list has them.
    track_preview: nullable(trackPreview),
    history: list(obj({ time_s: num, session_id: str, date: nullable(str) })),
    sessions: list(obj({
      session_id: str,
      date: nullable(str),
      car_name: nullable(str),
      best_lap_s: num,
      spread_s: nullable(num),
      lap_count: num,
      sectors: nullable(list(nullable(num))),
      comparison_key: nullable(str),
      tyres_known: bool,
    })),
  })),
  achievements: list(obj({ id: str, unlocked: bool, target: num, session_id: optional(nullable(str)) })),
  latest: nullable(obj({
    session_id: str,
    track_name: nullable(str),
    car_name: nullable(str),
    best_lap_s: nullable(num),
    lap_count: num,
    stable_laps: num,
    finished: bool,
    sector_deltas: nullable(list(nullable(num))),
    recap: nullable(obj({
      xp: num,
      xp_sources: xpSources,
      achievements: list(obj({ id: str, xp: num })),
      goals: list(obj({ kind: str, xp: num })),
    })),
  })),
  active_goal: nullable(goal),
  goal_options: list(obj({ kind: str, xp: num, available: bool })),
  recommended_goal: nullable(obj({ kind: str, reason: str })),
  completed_goals: list(obj({ kind: str, xp: num })),
});

const progressionAnswer = obj({ progression: nullable(progressionView) });

// ---- Live events ----------------------------------------------------------------------------

// The race position, as the samples and the engineer's lap events send it.
const course = obj({ position: nullable(num), total_cars: nullable(num) });

const pitStatus = obj({
  count: num,
  current: nullable(pitStop),
  last_stop: nullable(pitStop),
  entry_candidate: nullable(obj({ started_at: nullable(str), lap_number: nullable(num), confidence: str })),
});

export const sampleEvent = obj({
  session_id: str,
  lap_number: num,
  lap_distance_m: nullable(num),
  current_lap_time_s: num,
  progress_ratio: nullable(num),
  speed_kph: num,
  rpm: num,
  throttle: num,
  brake: num,
  gear: num,
  steering: nullable(num),
  steering_available: bool,
  pos_x: num,
  pos_z: num,
  track_name: nullable(str),
  race: obj({
    state: nullable(str),
    total_laps: nullable(num),
    grid_position: nullable(num),
    grid_size: nullable(num),
    time_of_day_s: nullable(num),
    theoretical_vmax_kph: nullable(num),
    rpm_alert_max: nullable(num),
  }),
  gforce: obj({
    lat: num,
    lon: num,
    vertical: nullable(num),
    available: bool,
    peak_lat_3s: num,
    peak_brake_3s: num,
    peak_accel_3s: num,
  }),
  pit_stop: pitStatus,
  tyres: obj({
    temps: list(nullable(num)),
    suspension_mm: list(nullable(num)),
    ride_height_mm: nullable(num),
  }),
  fuel: obj({
    level_l: nullable(num),
    capacity_l: nullable(num),
    percent: nullable(num),
    valid_laps: num,
    per_lap_last_l: nullable(num),
    per_lap_last_pct: nullable(num),
    per_lap_avg_l: nullable(num),
    per_lap_avg_pct: nullable(num),
    per_lap_ema_l: nullable(num),
    per_lap_ema_pct: nullable(num),
    per_lap_est_l: nullable(num),
    per_lap_est_pct: nullable(num),
    last_lap_valid: nullable(bool),
    last_lap_refuel: nullable(bool),
  }),
  course,
  car: obj({ name: nullable(str), id: nullable(num), category: nullable(str) }),
  engine_aux: obj({ turbo_bar: nullable(num), oil_pressure_bar: nullable(num) }),
});

export const motionEvent = obj({
  session_id: str,
  lap_number: num,
  race_state: nullable(str),
  is_partial: nullable(bool),
  current_lap_time_s: num,
  progress_ratio: nullable(num),
  throttle: num,
  brake: num,
  clutch_pct: nullable(num),
  engine: obj({
    speed_kph: num,
    rpm: num,
    gear: num,
    rpm_alert_max: nullable(num),
    max_speed_kph: nullable(num),
    max_rpm: nullable(num),
  }),
  gforce: obj({ lat: num, lon: num, vertical: nullable(num) }),
  live_delta_s: nullable(num),
  reference_progress_ratio: nullable(num),
  reference_lap_number: nullable(num),
  reference_id: nullable(str),
  best_lap_time_s: nullable(num),
  best_lap_delta_s: nullable(num),
});

export const lapEvent = obj({
  is_partial: nullable(bool),
  sector_source: nullable(str),
  theoretical_best_lap_s: nullable(num),
  progress_ratio: nullable(num),
  track_name: nullable(str),
  race_state: nullable(str),
  current_lap_time_s: num,
  last_lap_time_s: nullable(num),
  best_lap_time_s: nullable(num),
  current_lap_sector_times: list(nullable(num)),
  current_sector_delta_to_best: list(nullable(num)),
  best_sector_times: list(nullable(num)),
});

export const engineerLapEvent = obj({
  session_id: str,
  lap_number: num,
  seconds: num,
  best: bool,
  course,
});

export const trackIdentifiedEvent = obj({
  track_name: str,
  signature: nullable(obj({ path: list(list(num)) })),
});

export const healthEvent = obj({ connected: bool });

// The replay recording's status: the answer of its routes and the payload of its event.
export const replayStatus = obj({
  status: str,
  active: bool,
  session_id: nullable(str),
  display_name: str,
  driver_name: str,
  track_name: str,
  saved_laps: num,
  elapsed_s: num,
  last_lap_s: nullable(num),
  reason: nullable(str),
});

// The payload of each live event type the front end reads. "profiles.changed" is read by its type
// alone; "telemetry.pit" not at all (every sample carries the pit status).
export const liveEvents = {
  'telemetry.sample': sampleEvent,
  'telemetry.motion': motionEvent,
  'telemetry.lap': lapEvent,
  'telemetry.track_identified': trackIdentifiedEvent,
  'telemetry.health': healthEvent,
  'telemetry.replay': replayStatus,
  'engineer.lap': engineerLapEvent,
} as const satisfies Record<string, Shape>;
export type LiveEventType = keyof typeof liveEvents;

// ---- Community, cloud copies, research -----------------------------------------------------

// The community's account as the service passes it on; the picture only where the community has one.
const account = obj({ username: str, member_id: either(num, str), avatar_url: optional(nullable(str)) });

export const vaultStatus = obj({
  enabled: bool,
  service_enabled: bool,
  usage: obj({ bytes: num, quota_bytes: num, recent: num, recent_limit: num }),
  expires_at: nullable(str),
});

export const vaultRecords = obj({
  records: list(obj({
    id: str, title: str, track_name: str, car_name: str, lap_count: num, size_bytes: num, created_at: str,
  })),
  jobs: list(obj({ id: str, status: str, error: str })),
});

export const researchStatus = obj({
  enabled: bool,
  service_enabled: bool,
  invitation: str,
  // The date before which a postponed invitation is not shown again.
  invitation_after: optional(str),
  local_queue: obj({ pending: num, done: num, failed: num }),
});

const authorPresentation = obj({ frame: str, title: str, pinned: list(str) });

const catalogItem = obj({
  id: str,
  title: str,
  author: str,
  track_name: str,
  car_name: str,
  lap_count: num,
  best_lap_s: nullable(num),
  size_bytes: num,
  track_preview: trackPreview,
  // The author's public page and showcase, when the author shares them.
  author_id: optional(str),
  author_profile_public: optional(bool),
  author_presentation: optional(authorPresentation),
});

// The session of a catalog preview: what the preview shows and analyses, no more.
const previewSession = obj({
  session_id: str,
  display_name: nullable(str),
  track_name: nullable(str),
  car_name: nullable(str),
  laps: list(lap),
});

// The scenes and widget sources of the connected OBS Studio.
const obsSnapshot = obj({ collection: str, scene: str, scenes: list(str), sources: list(dict(unknown)) });

// ---- Every route ----------------------------------------------------------------------------

export const answers = {
  runList: obj({ runs: list(sessionRow) }),
  run: obj({ run }),
  // The run as the selected run's worker hands it over first: each lap without its trace points.
  runSummary: obj({ run: obj({ ...run.members, laps: list(obj({ ...lap.members, trace_points: nullable(list(tracePoint)) })) }) }),
  runImport: obj({ run, already_exists: optional(bool) }),
  runInspect: obj({
    existing_session_id: nullable(str),
    preview: obj({
      track_name: nullable(str), car_name: nullable(str), laps_count: num, best_lap_s: nullable(num), session: nullable(run),
    }),
  }),
  lapTelemetry: obj({ full_telemetry: nullable(obj({ columns: list(str), rows: list(list(unknown)) })) }),
  categoryBest: obj({ status: str, lap_number: optional(num), run: optional(run) }),
  progression: progressionAnswer,
  progressSync: obj({ ledger: dict(unknown), pending_more: bool }),
  localProfiles: obj({
    active_id: str,
    profiles: list(obj({
      id: str, name: str, primary: bool, guest: bool, requires_login: bool,
      account: nullable(either(str, obj({ username: str }))), legacy_account: nullable(either(str, obj({ username: str }))),
      requires_account: bool,
    })),
  }),
  recordingPreferences: obj({ excluded: list(str) }),
  relay: obj({
    config: obj({ enabled: bool, targets: list(obj({ host: str, port: num, format: str })) }),
    targets: list(obj({
      host: str, port: num, format: str, sent: num, errors: num, skipped: num, last_error: nullable(str),
    })),
    queue_dropped: num,
    loop_packets: num,
    invalid_packets: num,
    error: unknown,
  }),
  overlay: obj({ enabled: bool, active: bool, port: num, error: nullable(str), url: nullable(str) }),
  obsControl: obj({
    port: num, saved_password: bool, connected: bool, can_remember: bool, config_error: bool,
    // The scenes of the OBS Studio just connected to.
    snapshot: optional(nullable(obsSnapshot)),
  }),
  obsSnapshot,
  obsSource: obj({ source: dict(unknown) }),
  replay: replayStatus,
  voices: obj({
    voices: list(obj({ id: str, name: str })),
    packages: dict(obj({ status: str, progress: num, phase: str, bytes: num, license: str })),
  }),
  trainingTasks: obj({ revision: num, tasks: list(dict(unknown)) }),
  communityAccount: obj({ authenticated: bool, account: optional(account) }),
  signIn: obj({ account, profile_changed: bool }),
  signOut: obj({ profile_changed: bool }),
  vaultStatus,
  vaultRecords,
  vaultUpload: obj({ job_id: str }),
  vaultRestore: obj({ run, already_exists: optional(bool) }),
  research: researchStatus,
  researchAvailability: obj({ service_enabled: bool }),
  publication: obj({
    url: str, title: str, track_name: nullable(str), car_name: nullable(str), lap_count: num, best_lap_s: nullable(num),
  }),
  catalog: obj({ items: list(catalogItem), page: num, pages: num, total: num, tracks: list(str), cars: list(str) }),
  catalogPreview: obj({
    publication: catalogItem,
    session: previewSession,
  }),
  catalogImport: obj({ run }),
} as const satisfies Record<string, Shape>;

// Every route whose answer the front end reads, by method and path (":name" stands for one
// path segment); the same shape may serve several routes.
export const routes = {
  'GET /api/runs': answers.runList,
  'GET /api/runs/:id': answers.run,
  'DELETE /api/runs/:id/laps/:lap': answers.run,
  'POST /api/runs/import': answers.runImport,
  'POST /api/runs/inspect': answers.runInspect,
  'GET /api/runs/:id/laps/:lap/telemetry': answers.lapTelemetry,
  'GET /api/runs/:id/category-best': answers.categoryBest,
  'GET /api/progression': answers.progression,
  'POST /api/progression/goal': answers.progression,
  'POST /api/progression/profile': answers.progression,
  'POST /api/community/progress': answers.progressSync,
  'GET /api/local-profiles': answers.localProfiles,
  'GET /api/recording/preferences': answers.recordingPreferences,
  'POST /api/recording/preferences': answers.recordingPreferences,
  'GET /api/telemetry/relay': answers.relay,
  'POST /api/telemetry/relay': answers.relay,
  'GET /api/obs': answers.overlay,
  'POST /api/obs': answers.overlay,
  'GET /api/obs/control': answers.obsControl,
  'POST /api/obs/control/connect': answers.obsControl,
  'POST /api/obs/control/disconnect': answers.obsControl,
  'POST /api/obs/control/forget': answers.obsControl,
  'POST /api/obs/control/refresh': answers.obsSnapshot,
  'POST /api/obs/control/create': answers.obsSource,
  'POST /api/obs/control/apply': answers.obsSource,
  'GET /api/recording/replay': answers.replay,
  'POST /api/recording/replay/start': answers.replay,
  'POST /api/recording/replay/stop': answers.replay,
  'GET /api/engineer/voices': answers.voices,
  'GET /api/training-tasks': answers.trainingTasks,
  'POST /api/training-tasks': answers.trainingTasks,
  'GET /api/community/account': answers.communityAccount,
  'POST /api/community/login': answers.signIn,
  'POST /api/community/logout': answers.signOut,
  'GET /api/community/vault': answers.vaultStatus,
  'POST /api/community/vault': answers.vaultStatus,
  'GET /api/community/vault/records': answers.vaultRecords,
  'POST /api/community/vault/upload': answers.vaultUpload,
  'POST /api/community/vault/restore': answers.vaultRestore,
  'GET /api/community/research': answers.research,
  'POST /api/community/research': answers.research,
  'POST /api/community/research/erase': answers.research,
  'POST /api/community/research/invitation': answers.research,
  'POST /api/community/research/invitation/import': answers.research,
  'GET /api/community/research/availability': answers.researchAvailability,
  'POST /api/community/publish': answers.publication,
  'GET /api/catalog': answers.catalog,
  'GET /api/catalog/:id/preview': answers.catalogPreview,
  'POST /api/catalog/:id/import': answers.catalogImport,
} as const satisfies Record<string, Shape>;
export type Route = keyof typeof routes;

// The declared route of a request, or null: literal segments must match exactly, and of two
// patterns that fit, the one with more literal segments wins ("/api/runs/import" over
// "/api/runs/:id").
export function route_of(method: string, path: string): Route | null {
  const segments = path.split(/[?#]/, 1)[0].split('/');
  let best: Route | null = null;
  let bestLiterals = -1;
  for (const route of Object.keys(routes) as Route[]) {
    const [routeMethod, pattern] = route.split(' ');
    if (routeMethod !== method.toUpperCase()) continue;
    const parts = pattern.split('/');
    if (parts.length !== segments.length) continue;
    let literals = 0;
    const fits = parts.every((part, i) => {
      if (part.startsWith(':')) return segments[i] !== '';
      literals += 1;
      return part === segments[i];
    });
    if (fits && literals > bestLiterals) {
      best = route;
      bestLiterals = literals;
    }
  }
  return best;
}

export type SessionRow = Infer<typeof sessionRow>;
export type RunAnswer = Infer<typeof run>;
export type LapAnswer = Infer<typeof lap>;
export type PitStopAnswer = Infer<typeof pitStop>;
export type ProgressionView = Infer<typeof progressionView>;
export type Answer<R extends keyof typeof answers> = Infer<(typeof answers)[R]>;
export type LiveEvent<T extends LiveEventType> = Infer<(typeof liveEvents)[T]>;

// The declared shape of a request's answer, for readers that serve several routes (the cloud
// storage card, the research card); an undeclared route's answer is read as it is. The route is
// known only at run time, so the answer's type is of no known kind: the reader types it.
export function route_shape(method: string, path: string): typeof unknown {
  const route = route_of(method, path);
  return (route ? routes[route] : unknown) as typeof unknown;
}
