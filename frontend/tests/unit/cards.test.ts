// The settings cards: recording groups, the relay's draft and status lines, the cards' own texts.
import { describe, expect, test } from 'vitest';
import { recording_group_label, recording_toggle, recordingGroups, relay_add_target, relay_error_key, relay_status_line } from '../../src/cards/rules';
import { comparisonTexts, relayTexts } from '../../src/cards/cardTexts';
import { obs_appearance_read, obs_branding_read, obs_port, overlay_link_check, preview_src, source_key, source_selection, widget_box, widget_link } from '../../src/cards/obsRules';
import { obsTexts } from '../../src/cards/obsTexts';
import { catalogueLanguages } from '../../src/i18n';

describe('recording groups', () => {
  test('switching every group off sends all seven; switching one back on sends six', () => {
    let excluded: string[] = [];
    for (const g of recordingGroups) excluded = recording_toggle(excluded, g, false);
    expect(excluded).toEqual(['GR1', 'GR2', 'GR3', 'GR4', 'GRB', 'GRN', 'OTHER']);
    expect(recording_toggle(excluded, 'GR3', true)).toHaveLength(6);
    expect(recording_toggle(['GR3'], 'GR3', false)).toEqual(['GR3']);
  });
  test.each([['GR1', 'Gr.1'], ['GRN', 'Gr.N'], ['OTHER', 'Другие машины']])('%s is shown as %s', (g, label) => {
    expect(recording_group_label(g)).toBe(label);
  });
});

describe('relay card', () => {
  test('destinations are proposed on 127.0.0.1 from port 33742; a ninth cannot be added', () => {
    let config = { enabled: false, targets: [] as { host: string; port: number; format: string }[] };
    config = relay_add_target(config);
    expect(config.targets[0]).toEqual({ host: '127.0.0.1', port: 33742, format: 'original' });
    config = relay_add_target(config);
    expect(config.targets[1].port).toBe(33743);
    for (let i = 0; i < 10; i++) config = relay_add_target(config);
    expect(config.targets).toHaveLength(8);
  });
  test('only relay_save_failed is the save error; other codes are validation errors', () => {
    expect(relay_error_key('relay_save_failed')).toBe('relay_save_failed');
    expect(relay_error_key('relay_invalid_target')).toBe('validation');
  });
  test('a status line joins the destination, the format and the counters', () => {
    expect(relay_status_line({ host: '127.0.0.1', port: 33742, format: 'A', sent: 5, errors: 1, skipped: 0, last_error: 'x' }, relayTexts.en))
      .toBe('127.0.0.1:33742 · A · 296 B · Sent: 5 · Errors: 1 · Skipped: 0 · Check destination or packet format');
  });
});

test.each(catalogueLanguages)('the cards\' own tables are complete and non-blank in %s', (language) => {
  for (const table of [relayTexts, comparisonTexts, obsTexts] as Record<string, Record<string, string>>[]) {
    const own = table[language];
    expect(Object.keys(own).sort()).toEqual(Object.keys(table.en).sort());
    expect(Object.values(own).every((v) => v.trim() !== '')).toBe(true);
  }
});

describe('OBS widgets', () => {
  test.each([
    ['steering at 160 % wheel, compact', 'steering', { wheel: 160 }, [236, 259, 236, 259]],
    ['steering at 160 % wheel, widget size 50 %', 'steering', { wheel: 160, scale: 50 }, [236, 259, 118, 130]],
    ['text size 80 % does not shrink the box', 'speed', { font: 80 }, [240, 120, 240, 120]],
    ['chart height 60 % does not shrink the box', 'pedals', { chart: 60 }, [440, 200, 440, 200]],
  ])('%s', (_, widget, layout, [w, h, sw, sh]) => {
    expect(widget_box(widget, 'compact', layout)).toEqual({ width: w, height: h, sourceWidth: sw, sourceHeight: sh });
  });

  const key = 'k'.repeat(43);
  test.each([
    [`http://127.0.0.1:8766/overlay#key=${key}`, null],
    [`http://127.0.0.1:8766/overlay#key=${'k'.repeat(42)}`, 'Invalid overlay key'],
    [`https://127.0.0.1:8766/overlay#key=${key}`, 'Invalid overlay address'],
    [`http://localhost:8766/overlay#key=${key}`, 'Invalid overlay address'],
    [`http://u:p@127.0.0.1:8766/overlay#key=${key}`, 'Invalid overlay address'],
    [`http://127.0.0.1:8766/other#key=${key}`, 'Invalid overlay address'],
    ['not a url', 'Invalid overlay address'],
  ])('overlay link %s', (url, error) => {
    const checked = overlay_link_check(url);
    expect(checked.ok ? null : (checked as { error: string }).error).toBe(error);
    const link = widget_link(url, { widget: 'speed', brand: false, lang: 'ru', units: 'metric', style: 'compact', opacity: 25, layout: { scale: 100, font: 100, chart: 100, wheel: 100 } });
    if (error) expect(link).toBeNull();
    else expect(new URLSearchParams(new URL(link!).hash.slice(1)).get('key')).toBe(key);
  });

  test('the demo preview drops the key; ports outside 1024..65535 are refused', () => {
    const src = preview_src({ widget: 'tyres', brand: true, lang: 'en', units: 'us', style: 'card', opacity: NaN, layout: { scale: 100, font: 100, chart: 100, wheel: 100 } });
    expect(src.startsWith('./obs-preview/index.html#demo=1&widget=tyres&brand=1&lang=en&units=us&style=card&opacity=25&layout=1')).toBe(true);
    expect([obs_port('80'), obs_port('1.5'), obs_port(''), obs_port('8767'), obs_port(65536)]).toEqual([null, null, null, 8767, null]);
  });

  test('preferences fall back to their defaults; branding defaults on only for inputs; sources keep the choice', () => {
    localStorage.clear();
    localStorage.setItem('quillstep.obs.appearance.v1', '{"style":"neon","opacity":50}');
    expect(obs_appearance_read()).toEqual({ style: 'compact', opacity: 25 });
    localStorage.setItem('quillstep.obs.appearance.v1', '{"style":"card","opacity":140}');
    expect(obs_appearance_read()).toEqual({ style: 'card', opacity: 100 });
    const branding = obs_branding_read();
    expect(Object.entries(branding).filter(([, v]) => v).map(([k]) => k)).toEqual(['inputs']);
    const a = { container: 'Scene', id: 1, name: 'QuillStep speed', widget: 'speed' };
    const b = { container: 'Scene', id: 2, name: 'QuillStep speed 2', widget: 'speed' };
    expect(source_selection([a], 'speed', null)).toBe(source_key(a));
    expect(source_selection([a, b], 'speed', null)).toBeNull();
    expect(source_selection([a, b], 'speed', source_key(b))).toBe(source_key(b));
  });
});
