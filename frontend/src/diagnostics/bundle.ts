// The support bundle: a ZIP with a manifest, the front end's recent diagnostics and, inside the
// desktop application, the application log files. Saved only where the user chooses; nothing is
// sent anywhere.
import { desktop_invoke, is_desktop_shell } from '../shell/bridge';
import type { DiagnosticsSnapshot } from './recorder';

export interface SupportFile {
  name: string;
  content: string;
}

export interface NativeSupportPart {
  version: string;
  os: string;
  arch: string;
  backendStatus: string;
  files: SupportFile[];
}

const logFileName = /^application\.log(?:\.[12])?$/;

export function support_bundle_file_name(now = new Date()): string {
  return 'QuillStep-diagnostics-' + now.toISOString().replace(/[:.]/g, '-') + '.zip';
}

export async function support_bundle_build(
  version: string,
  language: string,
  snapshot: DiagnosticsSnapshot,
  native: NativeSupportPart | null,
  now = new Date(),
): Promise<Uint8Array> {
  for (const file of native?.files ?? []) {
    if (!logFileName.test(file.name)) throw new Error('Unexpected diagnostic file');
  }
  const manifest = {
    format: 1,
    application: 'QuillStep',
    version,
    createdAt: now.toISOString(),
    mode: native ? 'desktop' : 'browser',
    language,
    native: native
      ? { version: native.version, os: native.os, arch: native.arch, backendStatus: native.backendStatus }
      : null,
    suppressedFrontendEvents: snapshot.suppressed,
    logWriteFailures: snapshot.persistenceFailures,
    contents: 'Application diagnostics only. No session database, telemetry, settings or environment dump.',
  };
  const lines = snapshot.entries.map((e) =>
    JSON.stringify({ time: e.time, level: e.level, source: e.source, message: e.message }) + '\n');
  const { strToU8, zipSync } = await import('fflate');
  const entries: Record<string, [Uint8Array, { level: 6; mtime: Date }]> = {};
  const add = (name: string, text: string) => {
    entries[name] = [strToU8(text), { level: 6, mtime: now }];
  };
  add('manifest.json', JSON.stringify(manifest, null, 2));
  add('frontend.jsonl', lines.length ? lines.join('') : '\n');
  for (const file of native?.files ?? []) add(file.name, file.content);
  return zipSync(entries);
}

export function bytes_to_base64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export async function support_bundle_save(fileName: string, bytes: Uint8Array, mediaType = 'application/zip'): Promise<boolean> {
  if (is_desktop_shell()) {
    return (await desktop_invoke<boolean>('save_export', {
      suggestedName: fileName,
      contentBase64: bytes_to_base64(bytes),
    })) === true;
  }
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mediaType }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return true;
}
