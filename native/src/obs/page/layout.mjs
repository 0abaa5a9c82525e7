// Sizes of the overlay widgets: the four layout options and the page and OBS source size they
// give. The desktop OBS settings screen sizes the browser sources it creates with the same rule.

export const layoutLimits = {
  scale: [50, 200],
  font: [80, 150],
  chart: [60, 180],
  wheel: [60, 160],
};

function sizeOf(raw, [lo, hi]) {
  if (raw === undefined || raw === null) return 100;
  if (typeof raw === 'string' && raw.trim() === '') return 100;
  const n = typeof raw === 'number' ? raw : Number(raw);
  if (!Number.isFinite(n)) return 100;
  return Math.round(Math.min(hi, Math.max(lo, n)));
}

// A finite number is clamped to its range and rounded; anything else (absent, blank, not a
// number) gives 100.
export function normalizeLayout(sizes = {}) {
  const out = {};
  for (const [name, range] of Object.entries(layoutLimits)) out[name] = sizeOf(sizes?.[name], range);
  return out;
}

const CHART_WIDGETS = ['inputs', 'pedals', 'pedals_split'];
const WHEEL_WIDTH = { inputs: { compact: 124, card: 150 }, steering: { compact: 126, card: 160 } };

// The page's size in CSS pixels and the size of the OBS browser source that shows it.
export function layoutDimensions(base, widget, style, sizes) {
  const { scale, font, chart, wheel } = normalizeLayout(sizes);
  const compact = style === 'compact';
  const t = Math.max(1, font / 100);
  const grow = (x) => Math.max(0, x / 100 - 1);
  let chartExtra = 0;
  if (CHART_WIDGETS.includes(widget))
    chartExtra = grow(chart) * (widget === 'pedals_split' ? 176 : compact ? 110 : 125);
  let wheelExtra = 0;
  let wheelWidth = 0;
  if (WHEEL_WIDTH[widget]) {
    wheelExtra = grow(wheel) * (compact ? 114 : 138);
    wheelWidth = grow(wheel) * WHEEL_WIDTH[widget][compact ? 'compact' : 'card'];
  }
  const width = Math.ceil(base.width * t + wheelWidth);
  const height = Math.ceil(base.height * t + Math.max(chartExtra, wheelExtra));
  return {
    width,
    height,
    sourceWidth: Math.ceil((width * scale) / 100),
    sourceHeight: Math.ceil((height * scale) / 100),
  };
}
