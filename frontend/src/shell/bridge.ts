// The desktop shell's script bridge. Inside the desktop application its user script defines
// window.__QUILLSTEP_DESKTOP__ = { version, invoke(command, args) → Promise }; that object is the
// page marker. Functions inside the arguments are callback channels: the bridge calls them with
// each event (the updater's download progress), all before the call settles; an argument it
// cannot carry refuses the call at once. In a browser every desktop command is skipped.

export interface DesktopBridge {
  version?: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __QUILLSTEP_DESKTOP__?: DesktopBridge;
  }
}

export function is_desktop_shell(): boolean {
  return typeof window !== 'undefined' && typeof window.__QUILLSTEP_DESKTOP__?.invoke === 'function';
}

export function desktop_invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__QUILLSTEP_DESKTOP__;
  if (!bridge) return Promise.reject(new Error('desktop_unavailable'));
  try {
    return bridge.invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// The failure text of a rejected command: bridges reject with a plain string.
export function desktop_error_text(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// The one way the interface opens an address outside itself: http and https only, in the
// system browser (the desktop's opener) or a new browser window; never with a chosen program.
export async function open_external_url(address: string): Promise<void> {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw new Error('invalid_url');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error('invalid_url');
  if (is_desktop_shell()) {
    await desktop_invoke('plugin:opener|open_url', { url: url.href });
    return;
  }
  window.open(url.href, '_blank', 'noopener,noreferrer');
}

// The framework updater, through the same bridge.
export interface UpdateFound {
  rid: number;
  version: string;
  body?: string | null;
  rawJson?: Record<string, unknown> | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const updater = {
  check: (timeout: number) => desktop_invoke<UpdateFound | null>('plugin:updater|check', { timeout }),
  download: (rid: number, onEvent: (e: DownloadEvent) => void) =>
    desktop_invoke<void>('plugin:updater|download', { rid, onEvent }),
  install: (rid: number) => desktop_invoke<void>('plugin:updater|install', { rid }),
  close: (rid: number) => desktop_invoke<void>('plugin:updater|close', { rid }),
};
