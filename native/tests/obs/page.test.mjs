// Rule tables of the overlay page's modules, run with `node --test`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const page = new URL('../../src/obs/page/', import.meta.url);
const { layoutDimensions, normalizeLayout } = await import(new URL('layout.mjs', page));
const { gaugeScale, tyreColour } = await import(new URL('gauges.mjs', page));
const { normalizeLanguage, translateText, translateCopy, translations } = await import(new URL('translations.mjs', page));
const overlay = await import(new URL('overlay.mjs', page));

test('layoutDimensions', () => {
  const cases = [
    [[{ width: 480, height: 270 }, 'pedals', 'card', { font: 100, chart: 150, scale: 200 }], { width: 480, height: 333, sourceWidth: 960, sourceHeight: 666 }],
    [[{ width: 360, height: 200 }, 'speed', 'card', {}], { width: 360, height: 200, sourceWidth: 360, sourceHeight: 200 }],
    [[{ width: 360, height: 200 }, 'speed', 'card', { font: 150, scale: 50 }], { width: 540, height: 300, sourceWidth: 270, sourceHeight: 150 }],
    [[{ width: 480, height: 340 }, 'pedals_split', 'compact', { chart: 180 }], { width: 480, height: 481, sourceWidth: 480, sourceHeight: 481 }],
    [[{ width: 240, height: 260 }, 'steering', 'card', { wheel: 160 }], { width: 336, height: 343, sourceWidth: 336, sourceHeight: 343 }],
    [[{ width: 600, height: 210 }, 'inputs', 'compact', { wheel: 150, chart: 120 }], { width: 662, height: 267, sourceWidth: 662, sourceHeight: 267 }],
  ];
  for (const [args, expected] of cases) assert.deepEqual(layoutDimensions(...args), expected, JSON.stringify(args));
});

test('normalizeLayout', () => {
  assert.deepEqual(normalizeLayout({ scale: 49.6, font: 'x', chart: '  ', wheel: 1000 }), { scale: 50, font: 100, chart: 100, wheel: 160 });
  assert.deepEqual(normalizeLayout({ scale: 120.4 }), { scale: 120, font: 100, chart: 100, wheel: 100 });
  assert.deepEqual(normalizeLayout(), { scale: 100, font: 100, chart: 100, wheel: 100 });
});

test('gaugeScale', () => {
  const cases = [
    ['tachometer', 'metric', 8500, 10000],
    ['tachometer', 'metric', 11200, 12000],
    ['tachometer', 'metric', 12000, 12000],
    ['tachometer', 'metric', undefined, 10000],
    ['tachometer', 'metric', NaN, 10000],
    ['speedometer', 'metric', 8500, 400],
    ['speedometer', 'imperial', null, 250],
    ['speedometer', 'us', null, 250],
  ];
  for (const [widget, units, limit, expected] of cases) assert.equal(gaugeScale(widget, units, limit), expected, `${widget} ${units} ${limit}`);
});

test('time', () => {
  const cases = [[83.4567, '1:23.457'], [0, '0:00.000'], [59.9996, '1:00.000'], [600.5, '10:00.500'], [-1, '—'], [NaN, '—'], [Infinity, '—'], [null, '—'], ['83', '—']];
  for (const [input, expected] of cases) assert.equal(overlay.time(input), expected, String(input));
});

test('tyre bands', () => {
  const cases = [[59.9, 'cold'], [60, 'working'], [95, 'working'], [95.1, 'hot'], [110, 'hot'], [110.1, 'overheating'], [NaN, 'unknown'], [null, 'unknown']];
  for (const [c, band] of cases) assert.equal(overlay.tyreBand(c), band, String(c));
  assert.equal(tyreColour(100), '#ffc17d');
  assert.equal(tyreColour(undefined), '#8b9ba5');
  // With imperial units the shown value is °F while the band follows °C.
  const v = overlay.displayValues({ tyre_temps_c: [95, 110, 110.1, null] }, 'imperial');
  assert.deepEqual(v.temps, [203, 230, 230.18, null]);
  assert.deepEqual(v.tempsC.map(overlay.tyreBand), ['working', 'hot', 'overheating', 'unknown']);
});

test('normalizeLanguage', () => {
  const cases = [['pt-BR', 'pt'], ['zh', 'en'], ['ru', 'ru'], [' DE_at ', 'de'], [undefined, 'en'], [true, 'ru'], [false, 'en'], ['UK', 'uk'], ['', 'en']];
  for (const [input, expected] of cases) assert.equal(normalizeLanguage(input), expected, String(input));
  assert.equal(translateText('pt-BR', 'Lap'), 'Volta');
  assert.equal(translateText('zh', 'Lap'), 'Lap');
  assert.deepEqual(translateCopy('de', { a: 'Lap', b: ['Best', 3] }), { a: 'Runde', b: ['Beste', 3] });
});

test('every language translates the 45 page texts', () => {
  const english = new Set([...Object.values(overlay.overlayCopy.en), ...Object.values(overlay.forecastCopy.en)]);
  assert.equal(english.size, 45);
  assert.deepEqual(Object.keys(translations).sort(), ['de', 'es', 'fr', 'it', 'ja', 'nl', 'pl', 'pt', 'uk']);
  for (const [lang, table] of Object.entries(translations))
    for (const text of english) assert.ok(typeof table[text] === 'string' && table[text] !== '', `${lang}: ${text}`);
  assert.equal(overlay.textsFor('ru').page.gas, 'Газ');
  assert.equal(overlay.textsFor('fr').forecast.faster, 'PLUS RAPIDE');
});

test('options', () => {
  const base = overlay.readOptions('');
  assert.deepEqual([base.widget, base.style, base.opacity, base.units, base.lang, base.key, base.demo, base.brand],
    ['speed', 'card', 92, 'metric', 'en', '', false, false]);
  assert.equal(overlay.readOptions('#style=compact').opacity, 25);
  assert.equal(overlay.readOptions('#opacity=0').opacity, 0);
  assert.equal(overlay.readOptions('#opacity=').opacity, 92);
  assert.equal(overlay.readOptions('#opacity=150').opacity, 100);
  const sized = overlay.readOptions('#layout=1&scale=300&font=big');
  assert.deepEqual([sized.layout, sized.scale, sized.font], [true, 200, 100]);
  assert.equal(overlay.readOptions('#widget=Speed').widget, 'speed');
  assert.equal(overlay.readOptions('#widget=inputs').brand, true);
  assert.equal(overlay.readOptions('#widget=inputs&brand=0').brand, false);
  assert.equal(overlay.readOptions('#units=us&lang=pt-BR').units, 'us');
});

test('display values', () => {
  const cases = [[15, 'N'], [0, 'R'], [16, '—'], [3, '3'], [2.5, '—'], [null, '—']];
  for (const [gear, text] of cases) assert.equal(overlay.gearText(gear), text);
  const v = overlay.displayValues({ speed_kph: -5, throttle: 130, brake: 1, race_state: 'running', fuel_l: 37.854, delta_s: 0.2 }, 'us');
  assert.equal(v.speed, 0);
  assert.equal(v.throttle, 100);
  assert.ok(Math.abs(v.fuel - 10) < 1e-3);
  assert.equal(v.delta, 0.2);
  assert.equal(overlay.deltaReading({ delta_s: 0.2, race_state: 'menu' }), null);
  const coasting = overlay.displayValues({ speed_kph: 50, throttle: 1, brake: 2, race_state: 'running' });
  assert.equal(coasting.coasting, true);
  assert.ok(Math.abs(overlay.displayValues({ speed_kph: 160.9344 }, 'imperial').speed - 100) < 1e-9);
});

test('fuel forecast', () => {
  const cases = [
    [{ fuel_l: 5, fuel_per_lap: 2.5, fuel_valid_laps: 1 }, 2, 'normal'],
    [{ fuel_l: 1.9, fuel_per_lap: 1, fuel_valid_laps: 3 }, 1.9, 'low'],
    [{ fuel_l: 0.5, fuel_per_lap: 1, fuel_valid_laps: 3 }, 0.5, 'critical'],
    [{ fuel_l: 5, fuel_per_lap: 2.5, fuel_valid_laps: 0 }, null, 'unknown'],
    [{ fuel_l: 5, fuel_per_lap: 0, fuel_valid_laps: 2 }, null, 'unknown'],
    [{ fuel_l: -1, fuel_per_lap: 1, fuel_valid_laps: 2 }, null, 'unknown'],
  ];
  for (const [data, range, band] of cases) {
    const f = overlay.fuelForecast(data);
    assert.equal(f.range, range, JSON.stringify(data));
    assert.equal(f.band, band, JSON.stringify(data));
  }
  assert.equal(overlay.fuelForecast({ fuel_l: 5, fuel_per_lap: 2.5, fuel_valid_laps: 1 }).count, 1);
});

test('pedal history and traces', () => {
  let h = [];
  h = overlay.updateHistory(h, 1000, true, 10, 0);
  h = overlay.updateHistory(h, 1050, true, null, 0);
  h = overlay.updateHistory(h, 1100, true, 30, 5);
  assert.equal(h.length, 3);
  const g = { width: 440, height: 125, k: 1 };
  const line = overlay.pedalPath(h, 'throttle', 1100, false, g);
  assert.equal(line.split('M').length - 1, 2);  // the unknown value ends the first segment
  assert.match(overlay.pedalPath(h, 'brake', 1100, true, g), / Z$/);
  assert.equal(overlay.updateHistory(h, 2200, true, 1, 1).length, 1);  // a gap over 1 s drops all
  assert.deepEqual(overlay.updateHistory(h, 1200, false, 1, 1), []);
  let long = [];
  for (let t = 0; t < 300; t += 1) long = overlay.updateHistory(long, t * 10, true, 1, 1);
  assert.equal(long.length, 241);
});

test('demo frames loop over the two laps', () => {
  const rec = JSON.parse(readFileSync(new URL('demo.json', page)));
  assert.equal(rec.channels.length, 16);
  assert.equal(rec.laps.length, 2);
  const first = overlay.demoFrame(rec, 0);
  assert.equal(first.connected, true);
  assert.equal(first.data.lap_number, 1);
  assert.equal(first.data.last_lap_time_s, null);
  assert.equal(first.data.car_name, rec.car);
  const second = overlay.demoFrame(rec, rec.laps[0].lap_time_s + 1);
  assert.equal(second.data.lap_number, 2);
  assert.equal(second.data.last_lap_time_s, rec.laps[0].lap_time_s);
  assert.equal(second.data.best_lap_time_s, rec.laps[0].lap_time_s);
  assert.ok(second.data.current_lap_time_s <= 1);
  const total = rec.laps[0].lap_time_s + rec.laps[1].lap_time_s;
  assert.equal(overlay.demoFrame(rec, total + 0.01).data.lap_number, 1);
});
