// The service connection of the page: the address and token the desktop hands over, the HTTP
// client every screen uses (bearer token, active profile, time limits, diagnostics), the live
// socket address, and the one function that builds request paths from segments.
import { diagnostics_report, type DiagnosticLevel } from '../diagnostics/recorder';
import { desktop_invoke, is_desktop_shell } from './bridge';
import { shape_check, unknown as unknownShape, type Infer, type Shape } from './shape';

export interface Connection {
  port: number;
  token: string;
  updatesConfigured?: boolean;
}

const state = {
  baseAddress: 'http://127.0.0.1:8765',
  token: '',
  profileId: '',
  connected: false,
  updatesConfigured: false,
};

export function connection_state(): Readonly<typeof state> {
  return state;
}

const tokenPattern = /^[\w-]{20,}$/;

export function connection_apply(connection: Connection): void {
  const port = connection?.port;
  const token = connection?.token;
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 1 || port > 65535 ||
      typeof token !== 'string' || !tokenPattern.test(token)) {
    throw new Error('Invalid desktop connection');
  }
  state.baseAddress = 'http://127.0.0.1:' + port;
  state.token = token;
  state.connected = true;
  state.updatesConfigured = connection.updatesConfigured === true;
}

// True when the connection differs from the current one (and was applied).
export function connection_update(connection: Connection): boolean {
  const base = 'http://127.0.0.1:' + connection?.port;
  if (state.connected && connection?.token === state.token && base === state.baseAddress) return false;
  connection_apply(connection);
  state.profileId = '';
  return true;
}

export async function connection_load(): Promise<void> {
  if (!is_desktop_shell()) return;
  connection_apply(await desktop_invoke<Connection>('desktop_connection'));
}

export function connection_set_profile(profileId: string): void {
  state.profileId = profileId;
}

// A request path from its segments, each percent-encoded: identifiers never change the route.
// Query values are encoded as form parameters.
export function api_path(segments: ReadonlyArray<string | number>, query?: Record<string, string | number | boolean>): string {
  let path = '/' + segments.map((s) => encodeURIComponent(String(s))).join('/');
  if (query) {
    const params = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) params.set(k, String(v));
    const text = params.toString();
    if (text) path += '?' + text;
  }
  return path;
}

const plainRoutes = new Set([
  '/api/runs', '/api/runs/import', '/api/recording/replay', '/api/recording/replay/start',
  '/api/recording/replay/stop', '/api/catalog', '/api/community/progress', '/health',
]);

// The form of a request path written to diagnostics: identifiers never reach the log.
export function api_route_pattern(path: string): string {
  const bare = path.split(/[?#]/, 1)[0];
  if (plainRoutes.has(bare)) return bare;
  if (/^\/api\/runs\/[^/]+\/laps\/[^/]+$/.test(bare)) return '/api/runs/:id/laps/:lap';
  const run = /^\/api\/runs\/[^/]+(\/reference|\/category-best)?$/.exec(bare);
  if (run) return '/api/runs/:id' + (run[1] ?? '');
  const item = /^\/api\/catalog\/[^/]+\/(import|preview)$/.exec(bare);
  if (item) return '/api/catalog/:id/' + item[1];
  return '<unmatched>';
}

// The level at which a failed answer is written to diagnostics. The service answers 502 only
// when an outside host it stands in front of (the community web service, the catalog) is away or
// answered nonsense: nothing is wrong with the application, and the caller shows or hides what
// depends on that host. Every other status of 500 and above is the application's own fault.
export function failed_status_level(status: number): DiagnosticLevel {
  return status >= 500 && status !== 502 ? 'ERROR' : 'WARNING';
}

export interface ServiceRequest {
  method?: string;
  headers?: Record<string, string>;
  body?: BodyInit | null;
  signal?: AbortSignal;
  timeoutMs?: number;
}

function isTimeout(reason: unknown): boolean {
  return reason instanceof DOMException ? reason.name === 'TimeoutError' : (reason as Error)?.name === 'TimeoutError';
}

export async function service_fetch(path: string, request: ServiceRequest = {}): Promise<Response> {
  const headers: Record<string, string> = { ...(request.headers ?? {}) };
  if (state.token) headers['Authorization'] = 'Bearer ' + state.token;
  if (state.profileId) headers['X-QuillStep-Profile'] = state.profileId;
  const method = request.method ?? 'GET';
  const signals: AbortSignal[] = [];
  if (request.signal) signals.push(request.signal);
  if (request.timeoutMs) signals.push(AbortSignal.timeout(request.timeoutMs));
  const signal = signals.length > 1 ? AbortSignal.any(signals) : signals[0];
  const route = api_route_pattern(path);
  let response: Response;
  try {
    response = await fetch(state.baseAddress + path, { method, headers, body: request.body, signal });
  } catch (error) {
    const reason = signal?.aborted ? signal.reason : undefined;
    if (signal?.aborted && !isTimeout(reason)) throw error;
    diagnostics_report('ERROR', 'api', `${method} ${route}: ${isTimeout(reason) ? 'request timed out' : 'request failed'}`);
    throw error;
  }
  if (response.status === 409) {
    try {
      const body = await response.clone().json();
      if (body?.detail === 'local_profile_changed') window.location.reload();
    } catch {
      // Not JSON: an ordinary conflict.
    }
  }
  if (!response.ok) {
    diagnostics_report(failed_status_level(response.status), 'api', `${method} ${route}: HTTP ${response.status}`);
  }
  return response;
}

// Faults already written to diagnostics, so a poll every second does not repeat them.
const reportedFaults = new Set<string>();

// An answer (or a live event's payload, `source` "websocket") read through its declared shape:
// what it lacks of the shape (a renamed or missing member) goes to diagnostics once per place and
// fault, and the value is handed on as it came: every reader still does without a member it
// cannot use.
export function answer_read<S extends Shape>(shape: S, value: unknown, where: string, source = 'api'): Infer<S> {
  answer_check(shape, value, where, source);
  return value as Infer<S>;
}

function answer_check(shape: Shape, value: unknown, where: string, source = 'api'): void {
  const faults = shape_check(shape, value);
  if (!faults.length) return;
  const key = where + ' ' + faults[0];
  if (reportedFaults.has(key)) return;
  reportedFaults.add(key);
  diagnostics_report('WARNING', source, `${where}: differs from its declared shape: ${faults.slice(0, 3).join('; ')}`);
}

interface JsonOptions {
  method?: string;
  body?: unknown;
  timeoutMs?: number;
  signal?: AbortSignal;
  fallback?: string;
}

// A JSON request: the body is serialised and the answer parsed, and read through `shape` when
// the caller reads it; a failed status throws the answer's `detail` (or the fallback code).
// Without a shape the answer is of no known kind.
export function service_json<S extends Shape = typeof unknownShape>(path: string, options: JsonOptions & { shape?: S } = {}): Promise<Infer<S>> {
  return json_request(path, options) as Promise<Infer<S>>;
}

async function json_request(path: string, options: JsonOptions & { shape?: Shape }): Promise<unknown> {
  const response = await service_fetch(path, {
    method: options.method,
    headers: options.body !== undefined ? { 'Content-Type': 'application/json' } : undefined,
    body: options.body !== undefined ? JSON.stringify(options.body) : undefined,
    timeoutMs: options.timeoutMs,
    signal: options.signal,
  });
  let body: any = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (!response.ok) throw new Error(typeof body?.detail === 'string' ? body.detail : options.fallback ?? 'failed');
  if (options.shape) answer_check(options.shape, body, `${options.method ?? 'GET'} ${api_route_pattern(path)}`);
  return body;
}

export function live_socket_url(): string {
  const url = new URL(state.baseAddress.replace(/^http/, 'ws') + '/ws/live');
  if (state.token) url.searchParams.set('access_token', state.token);
  if (state.profileId) url.searchParams.set('profile_id', state.profileId);
  return url.toString();
}
