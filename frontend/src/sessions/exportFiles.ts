// Export file names and the two ways a session leaves the archive as a file: a recording file
// (the desktop's save_record, or the service's record route as a download) and text the front
// end produced (CSV, through the save helper).
import { support_bundle_save } from '../diagnostics/bundle';
import { desktop_error_text, desktop_invoke, is_desktop_shell } from '../shell/bridge';
import { api_path, connection_state, service_fetch } from '../shell/connection';
import { lapIsPartial } from './sessionList';
import type { Lap, Run } from '../analysis/lapRules';

const reserved = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\.|$)/i;

export function sanitise_name_part(text: string, limit: number): string {
  let s = String(text ?? '').normalize('NFC')
    .replace(/[<>:"/\\|?*\u0000-\u001f\u007f]/g, '-')
    .replace(/\s+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^[.\s-]+|[.\s-]+$/g, '');
  const encoder = new TextEncoder();
  let out = '';
  for (const ch of s) {
    if (encoder.encode(out + ch).length > limit) break;
    out += ch;
  }
  s = out.replace(/[.\s-]+$/g, '');
  return reserved.test(s) ? '_' + s : s;
}

function timePart(startedAt: unknown): string {
  const text = typeof startedAt === 'string' ? startedAt : '';
  if (!/^\d{4}-\d{2}-\d{2}([T ]|$)/.test(text)) return 'undated';
  let value = text.length === 10 ? text + 'T00:00:00' : text.replace(' ', 'T');
  if (!/(Z|[+-]\d{2}:?\d{2})$/i.test(value)) value += 'Z';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return 'undated';
  return date.toISOString().slice(0, 19).replace(/:/g, '-') + 'Z';
}

async function hashPart(sessionId: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(sessionId)));
  return [...digest.slice(0, 6)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function lapTimePart(seconds: number): string {
  const ms = Math.round(seconds * 1000);
  const minutes = Math.floor(ms / 60000);
  const rest = ((ms % 60000) / 1000).toFixed(3).padStart(6, '0');
  return `_${minutes}m${rest}s`;
}

export async function export_file_name(row: Run, kind: 'quillstep' | 'csv' | 'summary', lap?: Lap | null): Promise<string> {
  const track = sanitise_name_part(row?.track_name || 'track', 48) || 'track';
  const carSource = row?.car_name ? String(row.car_name) : row?.car_id != null ? 'car-' + row.car_id : 'car';
  const car = sanitise_name_part(carSource, 40) || 'car';
  let content = kind === 'summary' ? 'laps' : 'session';
  if (lap && kind !== 'summary') {
    const shown = lap.session_lap_number ?? lap.lap_number;
    content = 'lap-' + String(shown).padStart(2, '0');
    if (lap.session_lap_number != null && lap.session_lap_number !== lap.lap_number) content += '-r' + lap.lap_number;
    if (!lapIsPartial(lap) && typeof lap.lap_time_s === 'number' && lap.lap_time_s > 0) content += lapTimePart(lap.lap_time_s);
  }
  const extension = kind === 'quillstep' ? 'quillstep' : 'csv';
  return `${track}_${car}_${timePart(row?.started_at)}_${content}_${await hashPart(String(row?.session_id ?? ''))}.${extension}`;
}

// Saves a recording file of the session or one lap; false when the user cancelled.
export async function save_recording(row: Run, lap: Lap | null): Promise<boolean> {
  const name = await export_file_name(row, 'quillstep', lap);
  if (is_desktop_shell()) {
    try {
      return (await desktop_invoke<boolean>('save_record', {
        suggestedName: name, sessionId: row.session_id, lapNumber: lap ? lap.lap_number : null,
        profileId: connection_state().profileId || null,
      })) === true;
    } catch (error) {
      throw new Error(desktop_error_text(error));
    }
  }
  const query = lap ? { lap_number: lap.lap_number } : undefined;
  const response = await service_fetch(api_path(['api', 'runs', row.session_id, 'record'], query), { timeoutMs: 600_000 });
  if (!response.ok) {
    let detail = 'export_read_failed';
    try {
      const body = await response.json();
      if (typeof body?.detail === 'string') detail = body.detail;
    } catch {
      // Not JSON: the generic read failure.
    }
    throw new Error(detail);
  }
  const bytes = new Uint8Array(await response.arrayBuffer());
  return support_bundle_save(name, bytes, 'application/octet-stream');
}

export async function save_text(name: string, text: string): Promise<boolean> {
  return support_bundle_save(name, new TextEncoder().encode(text), 'text/csv');
}
