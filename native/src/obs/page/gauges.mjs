// The round dials of the speedometer and tachometer widgets: a 270° scale with 41 ticks, a
// progress arc and a needle, plus the car and fuel lines (speedometer) or the four tyre boxes
// (tachometer). Ticks are rebuilt only when the scale changes.

const SVG = 'http://www.w3.org/2000/svg';
const START = -135;
const SWEEP = 270;
const TYRES = ['FL', 'FR', 'RL', 'RR'];

function point(angle, radius) {
  const a = (angle * Math.PI) / 180;
  return [120 + radius * Math.sin(a), 120 - radius * Math.cos(a)];
}

function fmt(n) {
  return Number(n.toFixed(2)).toString();
}

function arcPath(fraction, radius) {
  const [x0, y0] = point(START, radius);
  const [x1, y1] = point(START + SWEEP * fraction, radius);
  const large = fraction > 2 / 3 ? 1 : 0;
  return `M ${fmt(x0)} ${fmt(y0)} A ${radius} ${radius} 0 ${large} 1 ${fmt(x1)} ${fmt(y1)}`;
}

// The dial's full scale: 0-400 km/h or 0-250 mph; the tachometer from 0 to the rpm limit rounded
// up to 2,000 (9,000 when unknown), at least 10,000.
export function gaugeScale(widget, units, rpmLimit) {
  if (widget === 'speedometer') return units === 'metric' ? 400 : 250;
  const limit = Number.isFinite(rpmLimit) ? rpmLimit : 9000;
  return Math.max(10000, Math.ceil(limit / 2000) * 2000);
}

export function tyreColour(celsius) {
  if (!Number.isFinite(celsius)) return '#8b9ba5';
  if (celsius < 60) return '#8bc6ff';
  if (celsius <= 95) return '#90d9b4';
  if (celsius <= 110) return '#ffc17d';
  return '#ff818a';
}

function escapeText(s) {
  return String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

// The dial's SVG; the tachometer also takes the temperature unit of its tyre boxes.
export function gaugeMarkup(widget, unitWord, fuelUnitWord, tempUnitWord = '°C') {
  const track = arcPath(1, 103);
  let extras = '';
  if (widget === 'speedometer') {
    extras =
      `<text class="gauge-car" x="120" y="187" text-anchor="middle">—</text>` +
      `<text class="gauge-fuel" x="120" y="202" text-anchor="middle" data-unit="${escapeText(fuelUnitWord)}">—</text>` +
      `<g class="gauge-fuel-bar" hidden><rect class="gauge-fuel-track" x="76" y="210" width="88" height="4" rx="2"/>` +
      `<rect class="gauge-fuel-fill" x="76" y="210" width="0" height="4" rx="2"/></g>`;
  } else {
    extras = TYRES.map((label, i) => {
      const x = 76 + 46 * (i % 2);
      const y = 173 + 20 * Math.floor(i / 2);
      return (
        `<g class="gauge-tyre" data-tyre="${i}"><rect x="${x}" y="${y}" width="42" height="18" rx="4" fill="#8b9ba5"/>` +
        `<text class="gauge-tyre-label" x="${x + 4}" y="${y + 13}">${label}</text>` +
        `<text class="gauge-tyre-value" x="${x + 38}" y="${y + 13}" text-anchor="end">—</text></g>`
      );
    }).join('') + `<text class="gauge-temp-unit" x="120" y="222" text-anchor="middle">${escapeText(tempUnitWord)}</text>`;
  }
  const unit = unitWord;
  return (
    `<svg class="gauge" viewBox="-12 -12 264 264" role="img" aria-label="${escapeText(unit)}">` +
    `<circle class="gauge-face" cx="120" cy="120" r="111"/>` +
    `<circle class="gauge-rim" cx="120" cy="120" r="109" fill="none"/>` +
    `<path class="gauge-track" d="${track}" fill="none"/>` +
    `<path class="gauge-progress" d="" fill="none"/>` +
    `<g class="gauge-ticks"></g>` +
    `<g class="gauge-needle" hidden><polygon points="117,133 120,33 123,133"/><circle cx="120" cy="120" r="6"/></g>` +
    `<text class="gauge-value" x="120" y="151" text-anchor="middle">—</text>` +
    `<text class="gauge-unit" x="120" y="170" text-anchor="middle">${escapeText(unit)}</text>` +
    extras +
    `</svg>`
  );
}

function buildTicks(group, widget, scale) {
  const doc = group.ownerDocument;
  group.replaceChildren();
  for (let i = 0; i <= 40; i += 1) {
    const angle = START + i * 6.75;
    const major = i % 4 === 0;
    const [x0, y0] = point(angle, 99);
    const [x1, y1] = point(angle, major ? 88 : 94);
    const line = doc.createElementNS(SVG, 'line');
    line.setAttribute('x1', fmt(x0));
    line.setAttribute('y1', fmt(y0));
    line.setAttribute('x2', fmt(x1));
    line.setAttribute('y2', fmt(y1));
    line.setAttribute('class', `gauge-tick${major ? ' major' : ''}${widget === 'tachometer' && i >= 36 ? ' red' : ''}`);
    line.dataset.index = String(i);
    group.append(line);
    if (major) {
      const [lx, ly] = point(angle, 76);
      const label = doc.createElementNS(SVG, 'text');
      label.setAttribute('x', fmt(lx));
      label.setAttribute('y', fmt(ly + 4));
      label.setAttribute('text-anchor', 'middle');
      label.setAttribute('class', 'gauge-tick-label');
      const v = widget === 'tachometer' ? Number(((scale * i) / 40000).toFixed(1)) : Math.round((scale * i) / 40);
      label.textContent = String(v);
      group.append(label);
    }
  }
}

function carLabel(name) {
  if (typeof name !== 'string' || name === '') return '—';
  const chars = Array.from(name);
  return chars.length > 26 ? `${chars.slice(0, 25).join('')}…` : name;
}

// Draws the display values into the dial under `root`. `values` holds speed, rpm, rpmLimit,
// carName, fuel, fuelPct, fuelUnit, temps (display unit) and tempsC.
export function renderGauge(root, widget, values, units) {
  const svg = root.querySelector('svg.gauge');
  if (!svg) return;
  const scale = gaugeScale(widget, units, values.rpmLimit);
  const ticks = svg.querySelector('.gauge-ticks');
  if (ticks.dataset.scale !== String(scale)) {
    buildTicks(ticks, widget, scale);
    ticks.dataset.scale = String(scale);
  }
  const value = widget === 'speedometer' ? values.speed : values.rpm;
  const known = Number.isFinite(value);
  const fraction = known ? Math.min(1, Math.max(0, value / scale)) : 0;
  svg.querySelector('.gauge-progress').setAttribute('d', known && fraction > 0 ? arcPath(fraction, 103) : '');
  for (const tick of ticks.querySelectorAll('line')) {
    tick.classList.toggle('lit', known && Number(tick.dataset.index) / 40 <= fraction);
  }
  const needle = svg.querySelector('.gauge-needle');
  needle.toggleAttribute('hidden', !known);
  needle.setAttribute('transform', `rotate(${fmt(START + SWEEP * fraction)} 120 120)`);
  svg.querySelector('.gauge-value').textContent = known ? String(Math.round(value)) : '—';

  if (widget === 'speedometer') {
    const car = svg.querySelector('.gauge-car');
    car.textContent = carLabel(values.carName);
    car.setAttribute('aria-label', typeof values.carName === 'string' ? values.carName : '—');
    const fuelLine = svg.querySelector('.gauge-fuel');
    const fuelKnown = Number.isFinite(values.fuel);
    const pctKnown = Number.isFinite(values.fuelPct);
    let text = fuelKnown ? `${values.fuel.toFixed(1)} ${fuelLine.dataset.unit}` : '—';
    if (pctKnown) text += ` · ${Math.round(values.fuelPct)}%`;
    fuelLine.textContent = text;
    fuelLine.classList.toggle('low', pctKnown && values.fuelPct < 10);
    const bar = svg.querySelector('.gauge-fuel-bar');
    bar.toggleAttribute('hidden', !(fuelKnown && pctKnown));
    if (pctKnown)
      svg.querySelector('.gauge-fuel-fill').setAttribute('width', fmt((88 * Math.min(100, Math.max(0, values.fuelPct))) / 100));
  } else {
    for (const box of svg.querySelectorAll('.gauge-tyre')) {
      const i = Number(box.dataset.tyre);
      const shown = values.temps?.[i];
      box.querySelector('rect').setAttribute('fill', tyreColour(values.tempsC?.[i]));
      box.querySelector('.gauge-tyre-value').textContent = Number.isFinite(shown) ? String(Math.round(shown)) : '—';
    }
  }
}
