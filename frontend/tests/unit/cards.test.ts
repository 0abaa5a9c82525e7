// The settings cards: recording groups, the relay's draft and status lines, the cards' own texts.
import { describe, expect, test } from 'vitest';
import { recording_group_label, recording_toggle, recordingGroups, relay_add_target, relay_error_key, relay_status_line } from '../../src/cards/rules';
import { comparisonTexts, relayTexts } from '../../src/cards/cardTexts';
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
  for (const table of [relayTexts, comparisonTexts] as Record<string, Record<string, string>>[]) {
    const own = table[language];
    expect(Object.keys(own).sort()).toEqual(Object.keys(table.en).sort());
    expect(Object.values(own).every((v) => v.trim() !== '')).toBe(true);
  }
});
