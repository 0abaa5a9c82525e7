// The OBS settings' rules: the twelve widgets and their base sizes, the stored appearance,
// branding and layout preferences (kept for all profiles), the widget box through the overlay
// page's own sizing rule, the checked widget link and the preview address.
import { layoutDimensions, normalizeLayout } from '../../../native/src/obs/page/layout.mjs';
import { plain_storage } from '../prefs/storage';

type Size = [number, number];
export const obsWidgets: { id: string; card: Size; compact: Size }[] = [
  { id: 'speed', card: [360, 200], compact: [240, 120] },
  { id: 'pedals', card: [480, 270], compact: [440, 200] },
  { id: 'steering', card: [240, 260], compact: [160, 190] },
  { id: 'timing', card: [500, 220], compact: [400, 150] },
  { id: 'fuel', card: [320, 180], compact: [240, 120] },
  { id: 'tyres', card: [300, 290], compact: [220, 220] },
  { id: 'inputs', card: [680, 270], compact: [600, 210] },
  { id: 'delta', card: [360, 200], compact: [280, 140] },
  { id: 'forecast', card: [400, 230], compact: [320, 170] },
  { id: 'speedometer', card: [300, 330], compact: [260, 280] },
  { id: 'tachometer', card: [300, 330], compact: [260, 280] },
  { id: 'pedals_split', card: [480, 340], compact: [440, 280] },
];

export type ObsStyle = 'compact' | 'card';
export interface ObsAppearance { style: ObsStyle; opacity: number }
export interface ObsLayout { scale: number; font: number; chart: number; wheel: number }

export const obsKeys = {
  appearance: 'quillstep.obs.appearance.v1',
  branding: 'quillstep.obs.branding.v1',
  layouts: 'quillstep.obs.layouts.v1',
};

function readJson(key: string): unknown {
  try {
    return JSON.parse(plain_storage.get(key) ?? 'null');
  } catch {
    return null;
  }
}

export function obs_appearance_read(): ObsAppearance {
  const raw = readJson(obsKeys.appearance) as Record<string, unknown> | null;
  if (!raw || (raw.style !== 'compact' && raw.style !== 'card') || typeof raw.opacity !== 'number' || !Number.isFinite(raw.opacity)) {
    return { style: 'compact', opacity: 25 };
  }
  return { style: raw.style, opacity: Math.min(100, Math.max(0, raw.opacity)) };
}

export function obs_branding_read(): Record<string, boolean> {
  const raw = readJson(obsKeys.branding) as Record<string, unknown> | null;
  return Object.fromEntries(obsWidgets.map((w) => [w.id, typeof raw?.[w.id] === 'boolean' ? (raw[w.id] as boolean) : w.id === 'inputs']));
}

export function obs_layouts_read(): Record<string, ObsLayout> {
  const raw = readJson(obsKeys.layouts) as Record<string, unknown> | null;
  return Object.fromEntries(obsWidgets.map((w) => [w.id, normalizeLayout((raw?.[w.id] ?? {}) as Record<string, unknown>) as ObsLayout]));
}

export function obs_store(key: string, value: unknown): boolean {
  return plain_storage.set(key, JSON.stringify(value));
}

export function widget_box(id: string, style: ObsStyle, layout: Partial<ObsLayout>) {
  const widget = obsWidgets.find((w) => w.id === id) ?? obsWidgets[0];
  const [width, height] = widget[style];
  return layoutDimensions({ width, height }, widget.id, style, layout) as { width: number; height: number; sourceWidth: number; sourceHeight: number };
}

// The overlay link base must be http://127.0.0.1:<port>/overlay without credentials, with a
// 43-character key in the fragment.
export function overlay_link_check(url: unknown): { ok: true; url: URL; key: string } | { ok: false; error: string } {
  let parsed: URL;
  try {
    parsed = new URL(String(url));
  } catch {
    return { ok: false, error: 'Invalid overlay address' };
  }
  if (parsed.protocol !== 'http:' || parsed.hostname !== '127.0.0.1' || parsed.pathname !== '/overlay' || parsed.username || parsed.password) {
    return { ok: false, error: 'Invalid overlay address' };
  }
  const key = new URLSearchParams(parsed.hash.replace(/^#/, '')).get('key') ?? '';
  if (!/^[A-Za-z0-9_-]{43}$/.test(key)) return { ok: false, error: 'Invalid overlay key' };
  return { ok: true, url: parsed, key };
}

export interface WidgetLinkOptions { widget: string; brand: boolean; lang: string; units: string; style: ObsStyle; opacity: number; layout: ObsLayout; demo?: boolean }

function fragment(o: WidgetLinkOptions, key: string | null): string {
  const p = new URLSearchParams();
  if (key !== null) p.set('key', key);
  if (o.demo) p.set('demo', '1');
  p.set('widget', o.widget);
  p.set('brand', o.brand ? '1' : '0');
  p.set('lang', o.lang);
  p.set('units', o.units === 'imperial' || o.units === 'us' ? o.units : 'metric');
  p.set('style', o.style);
  p.set('opacity', String(Number.isFinite(o.opacity) ? Math.min(100, Math.max(0, Math.round(o.opacity))) : 25));
  p.set('layout', '1');
  for (const k of ['scale', 'font', 'chart', 'wheel'] as const) p.set(k, String(o.layout[k]));
  return p.toString();
}

export function widget_link(base: unknown, o: WidgetLinkOptions): string | null {
  const checked = overlay_link_check(base);
  if (!checked.ok) return null;
  const u = new URL(checked.url.toString());
  u.hash = fragment(o, o.demo ? null : checked.key);
  return u.toString();
}

export function preview_src(o: WidgetLinkOptions): string {
  return './obs-preview/index.html#' + fragment({ ...o, demo: true }, null);
}

// An integer port in 1024..65535, else null.
export function obs_port(value: unknown): number | null {
  const n = typeof value === 'number' ? value : Number(String(value ?? '').trim());
  return Number.isInteger(n) && n >= 1024 && n <= 65535 && String(value ?? '').trim() !== '' ? n : null;
}

export const obsLostCodes = new Set(['obs_connection_lost', 'obs_connect_failed', 'obs_auth_failed', 'obs_protocol', 'obs_not_connected']);

// A source is identified by the JSON text of [container, id, name].
export function source_key(source: Record<string, unknown>): string {
  return JSON.stringify([source.container ?? null, source.id ?? null, source.name ?? null]);
}

// The chosen source while it exists, else the only matching one, else none.
export function source_selection(sources: Record<string, unknown>[], widget: string, current: string | null): string | null {
  const matching = sources.filter((s) => s.widget === widget);
  if (current && matching.some((s) => source_key(s) === current)) return current;
  return matching.length === 1 ? source_key(matching[0]) : null;
}
