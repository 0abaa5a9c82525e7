// The front end's own diagnostics: a bounded recorder (100 entries a minute, one identical entry
// per 30 s, the last 300 kept) and, in the desktop application, the write of each entry to the
// application log through `log_diagnostic`.
import { desktop_invoke, desktop_error_text, is_desktop_shell } from '../shell/bridge';
import { cut_at_code_point, diagnostic_error_text, redact_frontend_text } from './redact';

export type DiagnosticLevel = 'INFO' | 'WARNING' | 'ERROR';

export interface DiagnosticEntry {
  time: string;
  level: DiagnosticLevel;
  source: string;
  message: string;
}

export class DiagnosticsRecorder {
  entries: DiagnosticEntry[] = [];
  recent = new Map<string, number>();
  windowStart = 0;
  windowCount = 0;
  suppressed = 0;

  // The recorded entry, or null when it was refused.
  record(level: DiagnosticLevel, source: string, value: unknown, now = Date.now()): DiagnosticEntry | null {
    const message = diagnostic_error_text(value);
    const cleanSource = cut_at_code_point(redact_frontend_text(source), 80);
    if (now - this.windowStart >= 60_000) {
      this.windowStart = now;
      this.windowCount = 0;
      this.recent.clear();
    }
    const key = level + ':' + cleanSource + ':' + message;
    const last = this.recent.get(key);
    if (this.windowCount >= 100 || (last !== undefined && now - last < 30_000)) {
      this.suppressed += 1;
      return null;
    }
    this.windowCount += 1;
    this.recent.set(key, now);
    const entry = { time: new Date(now).toISOString(), level, source: cleanSource, message };
    this.entries.push(entry);
    if (this.entries.length > 300) this.entries.shift();
    return entry;
  }
}

const recorder = new DiagnosticsRecorder();
let persistenceFailures = 0;
const running = new Set<Promise<unknown>>();
// The console's error output as it was before the capture replaced it.
let originalConsoleError: (...args: unknown[]) => void = (...args) => console.error(...args);

// Set once the page is being left (a reload, a navigation): the browser then cancels the page's
// requests and its start-up may fail half-way, which says nothing about the application. The
// page that comes next starts anew and reports what goes wrong in it.
let leaving = false;

export function page_leaving(): boolean {
  return leaving;
}

export function diagnostics_report(level: DiagnosticLevel, source: string, value: unknown): void {
  if (leaving) return;
  const entry = recorder.record(level, source, value);
  if (!entry || !is_desktop_shell()) return;
  const call = desktop_invoke('log_diagnostic', { level, message: entry.source + ': ' + entry.message })
    .catch((error) => {
      persistenceFailures += 1;
      originalConsoleError('Could not persist diagnostics:', desktop_error_text(error));
    })
    .finally(() => running.delete(call));
  running.add(call);
}

export function critical_incident_report(kind: string): void {
  if (leaving || !is_desktop_shell()) return;
  desktop_invoke('critical_incident', { kind }).catch(() => undefined);
}

export interface DiagnosticsSnapshot {
  entries: DiagnosticEntry[];
  suppressed: number;
  persistenceFailures: number;
}

export async function diagnostics_snapshot(): Promise<DiagnosticsSnapshot> {
  while (running.size > 0) await Promise.allSettled([...running]);
  return { entries: [...recorder.entries], suppressed: recorder.suppressed, persistenceFailures };
}

// The browser reports a resize observation it could not deliver in the same frame (an observer's
// callback changed the size of what it observes) as a window error without an error object. The
// page goes on as before, so it is worth a warning in the log, never an incident.
const resizeObserverNotice = /^(Uncaught )?ResizeObserver loop (completed with undelivered notifications|limit exceeded)\b/;

export function window_error_is_browser_notice(event: { error?: unknown; message?: unknown }): boolean {
  return (event.error === null || event.error === undefined) && typeof event.message === 'string'
    && resizeObserverNotice.test(event.message);
}

let installed = false;

export function diagnostics_capture_install(): void {
  if (installed) return;
  installed = true;
  // beforeunload comes before the browser cancels the page's loads; pagehide covers a page left
  // without it. A page brought back from the back-forward cache is this page again.
  window.addEventListener('beforeunload', () => { leaving = true; });
  window.addEventListener('pagehide', () => { leaving = true; });
  window.addEventListener('pageshow', (event) => { if (event.persisted) leaving = false; });
  window.addEventListener('error', (event) => {
    if (window_error_is_browser_notice(event)) {
      diagnostics_report('WARNING', 'window', event.message);
      return;
    }
    diagnostics_report('ERROR', 'window', event.error ?? event.message);
    critical_incident_report('unhandled');
  });
  window.addEventListener('unhandledrejection', (event) => {
    diagnostics_report('ERROR', 'promise', event.reason);
    critical_incident_report('unhandled');
  });
  const warn = console.warn.bind(console);
  const error = console.error.bind(console);
  originalConsoleError = error;
  const joined = (args: unknown[]) => args.map((a) => diagnostic_error_text(a)).join(' ');
  console.warn = (...args: unknown[]) => {
    diagnostics_report('WARNING', 'console.warn', joined(args));
    warn(...args);
  };
  console.error = (...args: unknown[]) => {
    diagnostics_report('ERROR', 'console.error', joined(args));
    error(...args);
  };
  diagnostics_report('INFO', 'frontend', 'Interface starting');
}
