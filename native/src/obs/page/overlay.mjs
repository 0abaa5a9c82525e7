// The overlay page: one page, twelve widgets, chosen and styled by options in the URL's fragment.
// It polls /state with the overlay key (one request in flight at a time), turns OverlayData into
// display values in the chosen units and language, and renders one widget; in demo mode it plays
// the built-in recording without any connection. The module only boots inside a document, so its
// rules can be tested on their own.
import { normalizeLanguage, translateCopy } from './translations.mjs';
import { escapeText as esc, gaugeMarkup, renderGauge } from './gauges.mjs';
import { layoutDimensions, normalizeLayout } from './layout.mjs';

// The preview copy of the desktop front end sets this to true: demo only, no key, files relative.
const PREVIEW = false;

export const widgets = {
  speed: { width: 360, height: 200 },
  pedals: { width: 480, height: 270 },
  steering: { width: 240, height: 260 },
  timing: { width: 500, height: 220 },
  fuel: { width: 320, height: 180 },
  tyres: { width: 300, height: 290 },
  inputs: { width: 680, height: 270 },
  delta: { width: 360, height: 200 },
  forecast: { width: 400, height: 230 },
  speedometer: { width: 300, height: 330 },
  tachometer: { width: 300, height: 330 },
  pedals_split: { width: 480, height: 340 },
};

export const compactSizes = {
  speed: { width: 240, height: 120 },
  pedals: { width: 440, height: 200 },
  steering: { width: 160, height: 190 },
  timing: { width: 400, height: 150 },
  fuel: { width: 240, height: 120 },
  tyres: { width: 220, height: 220 },
  inputs: { width: 600, height: 210 },
  delta: { width: 280, height: 140 },
  forecast: { width: 320, height: 170 },
  speedometer: { width: 260, height: 280 },
  tachometer: { width: 260, height: 280 },
  pedals_split: { width: 440, height: 280 },
};

export const overlayCopy = {
  en: {
    waiting: 'Waiting for telemetry', lost: 'App disconnected', revoked: 'Link unavailable',
    demo: 'DEMO · recording', paused: 'Paused', replay: 'Replay', menu: 'Menu',
    ready: 'Waiting for a run', gear: 'GEAR', gas: 'Throttle', brake: 'Brake', coast: 'COASTING',
    rpm: 'RPM', lap: 'Lap', best: 'Best', last: 'Last', delta: 'Δ to best', range: 'laps ≈',
    fuel: 'L', noDemo: 'Recording unavailable', history: 'Throttle and brake over 10 seconds',
    now: 'now', ago: '−10 s', front: 'FRONT', rear: 'REAR', left: 'LEFT', right: 'RIGHT',
    engine: 'ENGINE', steering: 'STEERING', steeringLabel: 'Steering angle', speedUnit: 'km/h',
    second: 's',
  },
  ru: {
    waiting: 'Ожидание телеметрии', lost: 'Нет связи с приложением', revoked: 'Ссылка недействительна',
    demo: 'ДЕМО · запись', paused: 'Пауза', replay: 'Повтор', menu: 'Меню', ready: 'Ожидание заезда',
    gear: 'ПЕРЕДАЧА', gas: 'Газ', brake: 'Тормоз', coast: 'НАКАТ', rpm: 'об/мин', lap: 'Круг',
    best: 'Лучший', last: 'Последний', delta: 'Δ к лучшему', range: 'кругов ≈', fuel: 'л',
    noDemo: 'Запись недоступна', history: 'Газ и тормоз за 10 секунд', now: 'сейчас', ago: '−10 с',
    front: 'ПЕРЕД', rear: 'ЗАД', left: 'ЛЕВ.', right: 'ПРАВ.', engine: 'ДВИГАТЕЛЬ',
    steering: 'УГОЛ РУЛЯ', steeringLabel: 'Положение руля', speedUnit: 'км/ч', second: 'с',
  },
};

export const forecastCopy = {
  en: {
    basis: 'Vs session best lap', waiting: 'Complete a lap to compare', faster: 'FASTER',
    slower: 'SLOWER', equal: 'ON REFERENCE PACE', best: 'Best', remaining: 'FUEL RANGE',
    laps: 'laps ≈', consumption: 'Per lap', sample: 'Laps measured',
    learning: 'Complete a lap without refuelling', early: 'Preliminary · 1 lap',
    estimate: 'Estimate at previous consumption', critical: 'Less than 1 lap of fuel',
    low: 'Less than 2 laps of fuel',
  },
  ru: {
    basis: 'К лучшему кругу заезда', waiting: 'Нужен полный круг для сравнения', faster: 'БЫСТРЕ',
    slower: 'МЕДЛЕННЕЕ', equal: 'В ТЕМПЕ ЭТАЛОНА', best: 'Лучший', remaining: 'ЗАПАС ХОДА',
    laps: 'круга ≈', consumption: 'Расход / круг', sample: 'Кругов учтено',
    learning: 'Завершите круг без дозаправки', early: 'Предварительно · 1 круг',
    estimate: 'Оценка при прежнем расходе', critical: 'Менее 1 круга топлива',
    low: 'Менее 2 кругов топлива',
  },
};

// The texts of one language: Russian has its own copy, every other language passes the English
// text through the translation table.
export function textsFor(language) {
  const lang = normalizeLanguage(language);
  if (lang === 'ru') return { page: overlayCopy.ru, forecast: forecastCopy.ru };
  return { page: translateCopy(lang, overlayCopy.en), forecast: translateCopy(lang, forecastCopy.en) };
}

const KEY_PATTERN = /^[A-Za-z0-9_-]{43}$/;

function last(params, name) {
  const all = params.getAll(name);
  return all.length ? all[all.length - 1] : undefined;
}

export function readOptions(fragment) {
  const params = new URLSearchParams(String(fragment ?? '').replace(/^#/, ''));
  const widgetRaw = last(params, 'widget');
  const widget = Object.hasOwn(widgets, widgetRaw ?? '') ? widgetRaw : 'speed';
  const style = last(params, 'style') === 'compact' ? 'compact' : 'card';
  const opacityRaw = last(params, 'opacity');
  const opacityNum = opacityRaw === undefined || opacityRaw.trim() === '' ? NaN : Number(opacityRaw);
  const opacity = Number.isFinite(opacityNum)
    ? Math.min(100, Math.max(0, opacityNum))
    : style === 'compact' ? 25 : 92;
  const sizes = normalizeLayout({
    scale: last(params, 'scale'), font: last(params, 'font'),
    chart: last(params, 'chart'), wheel: last(params, 'wheel'),
  });
  const brand = last(params, 'brand');
  const unitsRaw = last(params, 'units');
  const options = {
    widget, style, opacity, ...sizes,
    layout: last(params, 'layout') === '1',
    brand: brand === '1' ? true : brand === '0' ? false : widget === 'inputs',
    key: last(params, 'key') ?? '',
    lang: normalizeLanguage(last(params, 'lang') ?? 'en'),
    units: unitsRaw === 'imperial' || unitsRaw === 'us' ? unitsRaw : 'metric',
    demo: last(params, 'demo') === '1',
  };
  if (PREVIEW) {
    options.demo = true;
    options.key = '';
  }
  return options;
}

const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function gearText(gear) {
  if (!Number.isInteger(gear)) return '—';
  if (gear === 0) return 'R';
  if (gear === 15) return 'N';
  return gear >= 1 && gear <= 14 ? String(gear) : '—';
}

export function tyreBand(celsius) {
  if (!Number.isFinite(celsius)) return 'unknown';
  if (celsius < 60) return 'cold';
  if (celsius <= 95) return 'working';
  if (celsius <= 110) return 'hot';
  return 'overheating';
}

function fuelVolume(litres, units) {
  if (litres === null) return null;
  const l = Math.max(0, litres);
  if (units === 'us') return l / 3.785411784;
  if (units === 'imperial') return l / 4.54609;
  return l;
}

export function fuelForecast(data, units = 'metric') {
  const laps = data?.fuel_valid_laps;
  const count = Number.isInteger(laps) && laps > 0 ? laps : 0;
  const fuel = finite(data?.fuel_l);
  const perLap = finite(data?.fuel_per_lap);
  const valid = count > 0 && fuel !== null && fuel >= 0 && perLap !== null && perLap > 0;
  const range = valid ? fuel / perLap : null;
  const consumption = valid ? fuelVolume(perLap, units) : null;
  let band = 'unknown';
  if (range !== null) band = range < 1 ? 'critical' : range < 2 ? 'low' : 'normal';
  return { count, valid, range, consumption, band };
}

export function deltaReading(data) {
  const state = data?.race_state;
  return state === 'running' || state === 'paused' ? finite(data?.delta_s) : null;
}

// A lap time as m:ss.mmm, rounded to whole milliseconds; "—" when not finite or negative.
export function time(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '—';
  const ms = Math.round(seconds * 1000);
  const m = Math.floor(ms / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  return `${m}:${String(s).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
}

export function displayValues(data, units = 'metric') {
  const d = data ?? {};
  const speedKph = finite(d.speed_kph);
  const clampPct = (v) => (finite(v) === null ? null : Math.min(100, Math.max(0, v)));
  const throttle = clampPct(d.throttle);
  const brake = clampPct(d.brake);
  const tempsC = [0, 1, 2, 3].map((i) => finite(Array.isArray(d.tyre_temps_c) ? d.tyre_temps_c[i] : null));
  const forecast = fuelForecast(d, units);
  return {
    speed: speedKph === null ? null : Math.max(0, speedKph) / (units === 'metric' ? 1 : 1.609344),
    rpm: finite(d.rpm),
    rpmLimit: finite(d.rpm_limit),
    gear: gearText(d.gear),
    throttle,
    brake,
    steering: finite(d.steering),
    tempsC,
    temps: tempsC.map((c) => (c === null ? null : units === 'metric' ? c : c * 1.8 + 32)),
    fuel: fuelVolume(finite(d.fuel_l), units),
    fuelPct: finite(d.fuel_pct),
    delta: deltaReading(d),
    coasting: d.race_state === 'running' && speedKph !== null && speedKph > 1 &&
      throttle !== null && brake !== null && throttle < 3 && brake < 3,
    range: forecast.range,
    forecast,
    lapNumber: finite(d.lap_number),
    currentLap: finite(d.current_lap_time_s),
    lastLap: finite(d.last_lap_time_s),
    bestLap: finite(d.best_lap_time_s),
    carName: typeof d.car_name === 'string' ? d.car_name : null,
    raceState: d.race_state,
  };
}

// The pedal history of the last 10 s, sampled once per render.
export function updateHistory(history, now, connected, throttle, brake) {
  if (!Number.isFinite(now) || !connected) return [];
  let kept = history.filter((p) => p.t <= now && now - p.t <= 10000);
  if (kept.length && now - kept[kept.length - 1].t > 1000) kept = [];
  kept.push({ t: now, throttle, brake });
  return kept.length > 241 ? kept.slice(kept.length - 241) : kept;
}

export function chartGeometry(width, height, k = 1) {
  return { width, height, k, left: 28 * k, right: width - 10, top: 8, bottom: height - 21 * k };
}

// An SVG path of one pedal channel: segments end at unknown values and are never joined.
export function pedalPath(history, channel, now, fill, geometry) {
  const { left, right, top, bottom } = chartGeometry(geometry.width, geometry.height, geometry.k ?? 1);
  const segments = [];
  let current = [];
  for (const p of history) {
    const v = p[channel];
    if (typeof v !== 'number' || !Number.isFinite(v)) {
      if (current.length) segments.push(current);
      current = [];
      continue;
    }
    const x = left + Math.min(1, Math.max(0, (p.t - now + 10000) / 10000)) * (right - left);
    const y = top + ((100 - v) / 100) * (bottom - top);
    current.push([x, y]);
  }
  if (current.length) segments.push(current);
  const f = (n) => n.toFixed(1);
  return segments
    .map((seg) => {
      let d = seg.map(([x, y], i) => `${i ? 'L' : 'M'}${f(x)} ${f(y)}`).join(' ');
      if (fill) d += ` L${f(seg[seg.length - 1][0])} ${f(bottom)} L${f(seg[0][0])} ${f(bottom)} Z`;
      return d;
    })
    .join(' ');
}

// The demo recording at `elapsed` seconds, looping over its laps.
export function demoFrame(recording, elapsed) {
  const laps = recording.laps;
  const total = laps.reduce((s, lap) => s + lap.lap_time_s, 0);
  let t = total > 0 ? ((elapsed % total) + total) % total : 0;
  let index = 0;
  while (index < laps.length - 1 && t >= laps[index].lap_time_s) {
    t -= laps[index].lap_time_s;
    index += 1;
  }
  const ch = Object.fromEntries(recording.channels.map((name, i) => [name, i]));
  const rows = laps[index].samples;
  let row = rows[0];
  for (const r of rows) {
    if (r[ch.time_s] <= t) row = r;
    else break;
  }
  const earlier = laps.slice(0, index).map((lap) => lap.lap_time_s);
  const data = {
    car_name: recording.car,
    speed_kph: row[ch.speed],
    rpm: row[ch.rpm],
    gear: row[ch.gear],
    throttle: row[ch.throttle],
    brake: row[ch.brake],
    steering: row[ch.steering],
    lap_number: index + 1,
    current_lap_time_s: row[ch.time_s],
    last_lap_time_s: earlier.length ? earlier[earlier.length - 1] : null,
    best_lap_time_s: earlier.length ? Math.min(...earlier) : null,
    fuel_l: row[ch.fuel_level],
    tyre_temps_c: [row[ch.tyre_temp_fl], row[ch.tyre_temp_fr], row[ch.tyre_temp_rl], row[ch.tyre_temp_rr]],
    race_state: 'running',
  };
  return { connected: true, data };
}

// ---------------------------------------------------------------------------------------------
// Markup


function unitWords(units, page) {
  return {
    speed: units === 'metric' ? page.speedUnit : 'mph',
    fuel: units === 'us' ? 'gal US' : units === 'imperial' ? 'gal UK' : page.fuel,
    temp: units === 'metric' ? '°C' : '°F',
  };
}

function chartMarkup(kind, t) {
  if (kind === 'combined') {
    return `<svg class="chart chart-combined" viewBox="0 0 440 125" preserveAspectRatio="none" role="img" aria-label="${esc(t.history)}">
<g class="grid"><line class="grid-top"/><line class="grid-mid"/><line class="grid-bottom"/></g>
<text class="label l100">100</text><text class="label l50">50</text><text class="label l0">0</text>
<text class="label lago">${esc(t.ago)}</text><text class="label lnow" text-anchor="end">${esc(t.now)}</text>
<path class="trace throttle-area" d=""/><path class="trace throttle-line" d=""/><path class="trace brake-line dashed" d=""/></svg>`;
  }
  const label = kind === 'throttle' ? t.gas : t.brake;
  return `<div class="split-chart split-${kind}"><div class="split-legend"><span>${esc(label)}</span><b data-f="${kind}">—</b><small>%</small></div>
<svg class="chart chart-${kind}" viewBox="0 0 440 88" preserveAspectRatio="none" role="img" aria-label="${esc(label)}">
<g class="grid"><line x1="28" x2="430" y1="8" y2="8"/><line x1="28" x2="430" y1="37.5" y2="37.5"/><line x1="28" x2="430" y1="67" y2="67"/></g>
<text class="label" x="0" y="12">100</text><text class="label" x="14" y="71">0</text>
<text class="label" x="28" y="85">${esc(t.ago)}</text><text class="label" x="430" y="85" text-anchor="end">${esc(t.now)}</text>
<path class="trace ${kind}-area" d=""/><path class="trace ${kind}-line" d=""/></svg></div>`;
}

function pedalsMarkup(t) {
  return `<div class="pedals"><div class="legend"><span class="gas">${esc(t.gas)} <b data-f="throttle">—</b>%</span>
<span class="brake">${esc(t.brake)} <b data-f="brake">—</b>%</span><small>%</small></div>
${chartMarkup('combined', t)}<div class="coast" data-f="coast">${esc(t.coast)}</div></div>`;
}

function wheelMarkup(t) {
  return `<div class="steering"><svg class="wheel" viewBox="0 0 180 160" role="img" aria-label="${esc(t.steeringLabel)}">
<g class="wheel-body"><circle class="rim" cx="90" cy="80" r="68"/><path class="grip" d="M28 62 Q22 80 28 98"/><path class="grip" d="M152 62 Q158 80 152 98"/>
<path class="spoke" d="M26 80 L68 84"/><path class="spoke" d="M154 80 L112 84"/><path class="spoke" d="M90 104 L90 146"/>
<circle class="hub" cx="90" cy="86" r="20"/><rect class="hub-mark" x="86" y="70" width="8" height="6" rx="2"/>
<rect class="top-marker" x="86" y="8" width="8" height="10" rx="2"/><circle class="button" cx="70" cy="96" r="4"/><circle class="button" cx="110" cy="96" r="4"/></g></svg>
<div class="steer-row"><span>${esc(t.steering)}</span><b data-f="steer">—</b></div></div>`;
}

export function widgetMarkup(widget, texts, units) {
  const t = texts.page;
  const fc = texts.forecast;
  const u = unitWords(units, t);
  switch (widget) {
    case 'speed':
      return `<div class="speed-main"><b data-f="speed">—</b><span>${esc(u.speed)}</span></div>
<div class="gear-box"><b data-f="gear">—</b><span>${esc(t.gear)}</span></div>
<div class="engine-row"><span>${esc(t.engine)}</span><b data-f="rpm">—</b><small>${esc(t.rpm)}</small></div>`;
    case 'pedals':
      return pedalsMarkup(t);
    case 'steering':
      return wheelMarkup(t);
    case 'inputs':
      return `<div class="inputs">${pedalsMarkup(t)}${wheelMarkup(t)}</div>`;
    case 'tyres': {
      const tyre = (i, side) => `<div class="tyre" data-tyre="${i}" data-band="unknown"><small>${esc(side)}</small><b data-f="temp${i}">—</b></div>`;
      return `<div class="axle"><span>${esc(t.front)}</span><small>${esc(u.temp)}</small></div>
<div class="tyre-row">${tyre(0, t.left)}${tyre(1, t.right)}</div><div class="axis-mark"></div>
<div class="tyre-row">${tyre(2, t.left)}${tyre(3, t.right)}</div><div class="axle"><span>${esc(t.rear)}</span></div>`;
    }
    case 'timing':
      return `<div class="timing-head"><span>${esc(t.lap)}</span><b data-f="lap">—</b></div>
<div class="current" data-f="current">—</div>
<div class="delta-row"><b data-f="delta">—</b><span>${esc(t.delta)}</span></div>
<div class="laps-row"><span>${esc(t.last)} <b data-f="last">—</b></span><span>${esc(t.best)} <b data-f="best">—</b></span></div>`;
    case 'fuel':
      return `<div class="fuel-main"><b data-f="fuel">—</b><span>${esc(u.fuel)}</span></div>
<div class="range"><b data-f="range">—</b><span>${esc(t.range)}</span></div>
<div class="bar"><div class="bar-fill" data-f="bar"></div></div>`;
    case 'delta':
      return `<div class="basis">${esc(fc.basis)}</div>
<div class="delta-big"><b data-f="delta">—</b><span>${esc(t.second)}</span></div>
<div class="caption" data-f="caption">—</div>
<div class="best-row"><span>${esc(fc.best)}</span><b data-f="best">—</b></div>`;
    case 'forecast':
      return `<div class="fc-head"><span>${esc(fc.remaining)}</span><b data-f="fuel">—</b><small>${esc(u.fuel)}</small></div>
<div class="fc-range"><b data-f="range">—</b><span>${esc(fc.laps)}</span></div>
<div class="fc-row"><span>${esc(fc.consumption)}</span><b data-f="consumption">—</b><small>${esc(u.fuel)}</small></div>
<div class="fc-row"><span>${esc(fc.sample)}</span><b data-f="count">—</b></div>
<div class="fc-note" data-f="note">—</div>`;
    case 'speedometer':
      return `<div class="dial">${gaugeMarkup('speedometer', u.speed, u.fuel)}</div>`;
    case 'tachometer':
      return `<div class="dial">${gaugeMarkup('tachometer', t.rpm, u.fuel, u.temp)}</div>`;
    case 'pedals_split':
      return `<div class="split">${chartMarkup('throttle', t)}${chartMarkup('brake', t)}<div class="coast" data-f="coast">${esc(t.coast)}</div></div>`;
    default:
      return '';
  }
}

const fixed = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(d) : '—');
const signed = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? `${v > 0 ? '+' : ''}${v.toFixed(d)}` : '—');
const tenthDown = (v) => (typeof v === 'number' && Number.isFinite(v) ? (Math.floor(v * 10) / 10).toFixed(1) : '—');

// ---------------------------------------------------------------------------------------------
// The running page

function boot() {
  const root = document.getElementById('widget');
  const content = document.getElementById('content');
  const status = document.getElementById('status');
  let options = readOptions(location.hash);
  const texts = textsFor(options.lang);
  document.documentElement.lang = options.lang;
  content.innerHTML = widgetMarkup(options.widget, texts, options.units);

  let history = [];
  let lastGeneration = Symbol('none');
  let geometry = chartGeometry(440, 125, 1);
  let stopped = false;
  let lastSuccess = null;
  const field = (name) => content.querySelectorAll(`[data-f="${name}"]`);
  const set = (name, text) => field(name).forEach((el) => { el.textContent = text; });

  function appearance() {
    root.classList.remove('card', 'compact');
    root.classList.add(options.style);
    root.classList.toggle('no-brand', !options.brand);
    root.dataset.widget = options.widget;
    root.style.setProperty('--panel-alpha', String(options.opacity / 100));
    root.classList.toggle('clear-background', options.opacity === 0);
    const body = document.body;
    if (options.layout) {
      const base = (options.style === 'compact' ? compactSizes : widgets)[options.widget];
      const dims = layoutDimensions(base, options.widget, options.style, options);
      body.style.width = `${dims.width}px`;
      body.style.height = `${dims.height}px`;
      body.style.transformOrigin = '0 0';
      body.style.transform = `scale(${options.scale / 100})`;
      root.style.setProperty('--text-scale', String(options.font / 100));
      root.style.setProperty('--chart-scale', String(options.chart / 100));
      root.style.setProperty('--wheel-scale', String(options.wheel / 100));
    } else {
      for (const p of ['width', 'height', 'transform', 'transformOrigin']) body.style[p] = '';
      for (const v of ['--text-scale', '--chart-scale', '--wheel-scale']) root.style.removeProperty(v);
    }
    const chart = content.querySelector('.chart-combined');
    if (chart) {
      // The drawn size in the page's own pixels: the body's scale transform is not the chart's.
      const box = chart.getBoundingClientRect();
      const zoom = options.layout ? options.scale / 100 : 1;
      const w = box.width > 0 ? box.width / zoom : 440;
      const h = box.height > 0 ? box.height / zoom : 125;
      const k = options.layout ? options.font / 100 : 1;
      geometry = chartGeometry(w, h, k);
      const { left, right, top, bottom } = geometry;
      const mid = (top + bottom) / 2;
      chart.setAttribute('viewBox', `0 0 ${w} ${h}`);
      const line = (cls, y) => {
        const el = chart.querySelector(cls);
        el.setAttribute('x1', left); el.setAttribute('x2', right);
        el.setAttribute('y1', y); el.setAttribute('y2', y);
      };
      line('.grid-top', top); line('.grid-mid', mid); line('.grid-bottom', bottom);
      const place = (cls, x, y) => { const el = chart.querySelector(cls); el.setAttribute('x', x); el.setAttribute('y', y); };
      place('.l100', 0, top + 4); place('.l50', 8 * k, mid + 4); place('.l0', 14 * k, bottom + 4);
      place('.lago', left, h - 3); place('.lnow', right, h - 3);
    }
  }

  function render(reply, message) {
    const generation = reply ? reply.generation : undefined;
    if (reply === null || generation !== lastGeneration) {
      history = [];
      lastGeneration = reply ? generation : Symbol('none');
    }
    const active = reply?.connected === true;
    const data = active ? reply.data ?? {} : {};
    const v = displayValues(data, options.units);
    const t = texts.page;
    const fc = texts.forecast;
    let statusText;
    if (message) statusText = message;
    else if (options.demo) statusText = t.demo;
    else if (!active) statusText = t.waiting;
    else statusText = { paused: t.paused, replay: t.replay, menu: t.menu, running: '' }[v.raceState] ?? t.ready;
    status.textContent = statusText;
    root.classList.toggle('offline', !active);
    root.classList.toggle('demo', options.demo);
    root.classList.toggle('broadcasting', active && !options.demo && !message && v.raceState === 'running');
    root.dataset.fuelBand = v.forecast.band;

    const now = typeof performance !== 'undefined' ? performance.now() : NaN;
    history = reply ? updateHistory(history, now, active, v.throttle, v.brake) : [];

    set('speed', fixed(v.speed, 0));
    set('gear', v.gear);
    set('rpm', fixed(v.rpm, 0));
    set('throttle', fixed(v.throttle, 0));
    set('brake', fixed(v.brake, 0));
    field('coast').forEach((el) => el.classList.toggle('on', v.coasting));
    const combined = content.querySelector('.chart-combined');
    if (combined) {
      combined.querySelector('.throttle-area').setAttribute('d', pedalPath(history, 'throttle', now, true, geometry));
      combined.querySelector('.throttle-line').setAttribute('d', pedalPath(history, 'throttle', now, false, geometry));
      combined.querySelector('.brake-line').setAttribute('d', pedalPath(history, 'brake', now, false, geometry));
    }
    for (const kind of ['throttle', 'brake']) {
      const split = content.querySelector(`.chart-${kind}`);
      if (!split) continue;
      const g = { width: 440, height: 88, k: 1 };
      split.querySelector(`.${kind}-area`).setAttribute('d', pedalPath(history, kind, now, true, g));
      split.querySelector(`.${kind}-line`).setAttribute('d', pedalPath(history, kind, now, false, g));
    }
    const wheel = content.querySelector('.wheel-body');
    if (wheel) {
      wheel.style.transform = `rotate(${v.steering ?? 0}deg)`;
      wheel.style.transformOrigin = '90px 80px';
      wheel.classList.toggle('faded', v.steering === null);
      set('steer', v.steering === null ? '—' : `${signed(v.steering, 0)}°`);
    }
    content.querySelectorAll('.tyre').forEach((el) => {
      const i = Number(el.dataset.tyre);
      el.dataset.band = tyreBand(v.tempsC[i]);
      set(`temp${i}`, fixed(v.temps[i], 1));
    });
    set('lap', fixed(v.lapNumber, 0));
    set('current', time(v.currentLap));
    field('delta').forEach((el) => {
      el.textContent = signed(v.delta, 3);
      el.classList.toggle('gain', v.delta !== null && v.delta < 0);
      el.classList.toggle('loss', v.delta !== null && v.delta > 0);
    });
    set('last', time(v.lastLap));
    set('best', time(v.bestLap));
    set('fuel', fixed(v.fuel, 1));
    set('range', tenthDown(v.range));
    field('bar').forEach((el) => { el.style.width = `${v.fuelPct === null ? 0 : Math.min(100, Math.max(0, v.fuelPct))}%`; });
    let caption;
    if (!active) caption = t.waiting;
    else if (v.delta === null) caption = fc.waiting;
    else if (Math.abs(v.delta) < 0.0005) caption = fc.equal;
    else caption = v.delta < 0 ? fc.faster : fc.slower;
    set('caption', caption);
    set('consumption', fixed(v.forecast.consumption, 2));
    set('count', v.forecast.count === 0 ? '—' : String(v.forecast.count));
    let note;
    if (!active) note = t.waiting;
    else if (v.forecast.range === null) note = fc.learning;
    else if (v.forecast.band === 'critical') note = fc.critical;
    else if (v.forecast.band === 'low') note = fc.low;
    else if (v.forecast.count === 1) note = fc.early;
    else note = fc.estimate;
    set('note', note);
    const dial = content.querySelector('.dial');
    if (dial) renderGauge(dial, options.widget, v, options.units);
  }

  appearance();
  render(null);

  window.addEventListener('hashchange', () => {
    const next = readOptions(location.hash);
    if (['widget', 'lang', 'units', 'demo', 'key'].some((k) => next[k] !== options[k])) {
      location.reload();
      return;
    }
    options = next;
    appearance();
  });

  if (options.demo) {
    const url = PREVIEW ? new URL('./demo.json', import.meta.url) : new URL('/demo.json', location.href);
    fetch(url, { cache: 'no-store' })
      .then((r) => {
        if (!r.ok) throw new Error(String(r.status));
        return r.json();
      })
      .then((recording) => {
        const start = performance.now();
        render(demoFrame(recording, 0));
        setInterval(() => render(demoFrame(recording, (performance.now() - start) / 1000)), 50);
      })
      .catch(() => render(null, texts.page.noDemo));
    return;
  }
  if (!KEY_PATTERN.test(options.key)) {
    render(null, texts.page.revoked);
    return;
  }

  let delay = 50;
  const key = options.key;
  async function poll() {
    if (stopped) return;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), 2000);
    let reply = null;
    let revoked = false;
    try {
      const r = await fetch('/state', { headers: { Authorization: `Bearer ${key}` }, cache: 'no-store', signal: abort.signal });
      if (r.status === 403) revoked = true;
      else if (r.ok) {
        const body = await r.json();
        if (body && body.version === 1 && typeof body.connected === 'boolean') reply = body;
      }
    } catch {
      reply = null;
    } finally {
      clearTimeout(timer);
    }
    if (revoked) {
      stopped = true;
      lastSuccess = null;
      render(null, texts.page.revoked);
      return;
    }
    if (reply) {
      lastSuccess = performance.now();
      delay = 50;
      render(reply);
    } else {
      render(null, texts.page.lost);
      delay = Math.min(3000, Math.max(250, 2 * delay));
    }
    setTimeout(poll, delay);
  }
  setInterval(() => {
    if (!stopped && lastSuccess !== null && performance.now() - lastSuccess > 3000) status.textContent = texts.page.lost;
  }, 500);
  poll();
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') boot();
