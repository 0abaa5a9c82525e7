// The seven colour themes, their custom-property tokens on the root element, and the stored
// choice (per profile). Mint is the stylesheet's own look: applying it removes the tokens.
import { profile_storage, storage_key } from './storage';

export const themeStorageKey = 'quillstep.theme.v1';
export const theme_ids = ['mint', 'midnight', 'graphite', 'daylight', 'carbon', 'iris', 'sand'] as const;
export type ThemeId = (typeof theme_ids)[number];

interface Palette {
  light: boolean;
  bg: string;
  panel: string;
  raised: string;
  line: string;
  text: string;
  muted: string;
  accent: string;
  onAccent: string;
}

const p = (light: boolean, bg: string, panel: string, raised: string, line: string, text: string,
  muted: string, accent: string, onAccent: string): Palette => ({ light, bg, panel, raised, line, text, muted, accent, onAccent });

export const theme_palettes: Record<ThemeId, Palette> = {
  mint: p(false, '#090a0d', '#15191b', '#1b2124', '#30383b', '#dce4e5', '#8c9ea4', '#a5d7c6', '#10291f'),
  midnight: p(false, '#0d1526', '#141f35', '#20304b', '#3b4b68', '#e5ecf9', '#a5b5d0', '#8ebcfa', '#101f36'),
  graphite: p(false, '#181715', '#22211e', '#302e29', '#4d4940', '#eee9df', '#bdb6a7', '#edbf75', '#32230c'),
  daylight: p(true, '#eaf0ef', '#fafcfb', '#dce7e4', '#b3c7c1', '#1a302b', '#506b63', '#216951', '#ffffff'),
  carbon: p(false, '#090a0c', '#141518', '#24262b', '#41434a', '#f0eff1', '#b3b2bc', '#f58b91', '#300c13'),
  iris: p(false, '#171222', '#211a30', '#312541', '#534260', '#f0e9f6', '#bdaccd', '#c5a5f2', '#261333'),
  sand: p(true, '#eee7dc', '#fcf8f0', '#e8ddcd', '#c6b59e', '#3b3028', '#705b47', '#914728', '#fffaf3'),
};

const mix = (colour: string, percent: number, into: string) =>
  `color-mix(in srgb, ${colour} ${percent}%, ${into})`;

export function theme_tokens(theme: ThemeId): Record<string, string> {
  const c = theme_palettes[theme];
  const ld = (light: string, dark: string) => (c.light ? light : dark);
  const positive = ld('#176e55', '#70ddbc');
  const negative = ld('#b43242', '#ff7889');
  const warning = ld('#935209', '#edbf75');
  const yellow = ld('#786009', '#e9d85e');
  const info = ld('#2765a4', '#91bff4');
  const purple = ld('#87419e', '#d995ea');
  return {
    '--bg': c.bg,
    '--theme-bg': c.bg,
    '--panel': c.panel,
    '--theme-panel': c.panel,
    '--panel-2': c.raised,
    '--theme-raised': c.raised,
    '--text': c.text,
    '--theme-text': c.text,
    '--muted': c.muted,
    '--theme-muted': c.muted,
    '--theme-line-strong': c.muted,
    '--line': c.line,
    '--theme-line': c.line,
    '--accent': c.accent,
    '--theme-accent': c.accent,
    '--theme-on-accent': c.onAccent,
    '--ok': ld('#176e55', '#39dbc0'),
    '--theme-positive': positive,
    '--warn': warning,
    '--theme-warning': warning,
    '--theme-on-status': ld('#ffffff', '#162018'),
    '--theme-accent-soft': mix(c.accent, 14, c.panel),
    '--theme-negative': negative,
    '--theme-info': info,
    '--theme-purple': purple,
    '--theme-cyan': ld('#126d83', '#59c8e6'),
    '--theme-reference': ld('#785800', '#e8c879'),
    '--theme-yellow': yellow,
    '--theme-lime': ld('#526b18', '#b9d883'),
    '--theme-orange': ld('#984719', '#f4ad62'),
    '--theme-pink': ld('#ad3b6b', '#e28ba5'),
    '--theme-positive-soft': mix(positive, 12, c.panel),
    '--theme-negative-soft': mix(negative, 12, c.panel),
    '--theme-warning-soft': mix(warning, 12, c.panel),
    '--theme-yellow-soft': mix(yellow, 12, c.panel),
    '--theme-info-soft': mix(info, 12, c.panel),
    '--theme-purple-soft': mix(purple, 12, c.panel),
    '--theme-plot-lightness': ld('37%', '60%'),
    '--theme-shadow': ld('#392a182b', '#0009'),
  };
}

const allTokenNames = Object.keys(theme_tokens('mint'));

function isTheme(value: unknown): value is ThemeId {
  return typeof value === 'string' && (theme_ids as readonly string[]).includes(value);
}

export function theme_read(): ThemeId {
  const stored = profile_storage.get(themeStorageKey);
  return isTheme(stored) ? stored : 'mint';
}

type Listener = (theme: ThemeId) => void;
const listeners = new Set<Listener>();
let current: ThemeId = 'mint';

export function theme_current(): ThemeId {
  return current;
}

export function theme_subscribe(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function theme_apply(theme: ThemeId): void {
  const root = document.documentElement;
  const palette = theme_palettes[theme];
  root.dataset.theme = theme;
  root.style.colorScheme = palette.light ? 'light' : 'dark';
  if (theme === 'mint') {
    for (const name of allTokenNames) root.style.removeProperty(name);
    root.style.setProperty('--accent', palette.accent);
  } else {
    for (const [name, value] of Object.entries(theme_tokens(theme))) root.style.setProperty(name, value);
  }
  current = theme;
  for (const l of [...listeners]) l(theme);
}

export function theme_set(theme: string): boolean {
  if (!isTheme(theme)) return false;
  const stored = profile_storage.set(themeStorageKey, theme);
  theme_apply(theme);
  return stored;
}

let watching = false;

export function theme_initialize(): void {
  theme_apply(theme_read());
  if (watching) return;
  watching = true;
  window.addEventListener('storage', (event) => {
    if (event.key === null || event.key === storage_key(themeStorageKey)) theme_apply(theme_read());
  });
}

// A concrete colour for canvas drawing: "var(--name, fallback)" resolves against the root.
export function canvas_colour(colour: string): string {
  const m = /^var\(\s*(--[\w-]+)\s*(?:,\s*(.+))?\)$/.exec(colour.trim());
  if (!m) return colour;
  const value = getComputedStyle(document.documentElement).getPropertyValue(m[1]).trim();
  return value || (m[2] ?? '').trim();
}
