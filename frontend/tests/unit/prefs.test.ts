import { expect, test } from 'vitest';
import i18next from 'i18next';
import { english_text_translate, i18n_initialize, text_translate } from '../../src/i18n';
import { language_detect } from '../../src/i18n/languages';
import { profile_storage_scope, storage_key } from '../../src/prefs/storage';
import { theme_apply, theme_read, theme_set } from '../../src/prefs/theme';
import { UnitSystem, unit_format, unit_format_difference } from '../../src/prefs/units';
import { hotfix_label, release_notes_text } from '../../src/panels/update';
import { recordErrorText } from '../../src/record/recordErrorText';
import { recovery_texts } from '../../src/panels/recoveryTexts';

test.each([
  ['de-AT', 'en-US', 'de'],
  ['zh', 'fr-CA', 'fr'],
  [null, 'xx', 'en'],
  [' RU ', null, 'ru'],
])('language_detect(%s, %s) = %s', (stored, browser, code) => {
  expect(language_detect(stored, browser)).toBe(code);
});

test('Russian shows every key itself; English translates; composed values are translated first', async () => {
  i18n_initialize();
  await i18next.changeLanguage('ru');
  expect(text_translate('Проверить обновления')).toBe('Проверить обновления');
  expect(document.documentElement.lang).toBe('ru');
  await i18next.changeLanguage('en');
  expect(text_translate('  Проверить обновления ')).toBe('  Check for updates ');
  expect(text_translate('   ')).toBe('   ');
  expect(text_translate({ key: 'трасса {{value0}}', values: ['Tsukuba'] })).toBe('track Tsukuba');
  expect(text_translate({ key: 'Машина ID {{value0}}', values: [{ key: 'Пауза', values: [] }] })).toBe('Car ID Paused');
  expect(english_text_translate('de-AT', 'Throttle')).toBe('Gas');
  expect(english_text_translate(true, ['Throttle'])).toEqual(['Throttle']);
  expect(english_text_translate('zz', 'Throttle')).toBe('Throttle');
});

test('a non-primary profile namespaces its keys', () => {
  profile_storage_scope('p2', false);
  expect(storage_key('quillstep.theme.v1')).toBe('quillstep.profile.p2.quillstep.theme.v1');
  expect(theme_set('daylight')).toBe(true);
  expect(localStorage.getItem('quillstep.profile.p2.quillstep.theme.v1')).toBe('daylight');
  profile_storage_scope('p1', true);
  expect(storage_key('quillstep.theme.v1')).toBe('quillstep.theme.v1');
  profile_storage_scope(null, false);
});

test('mint removes the tokens of the theme before it; unknown ids change nothing', () => {
  const root = document.documentElement;
  theme_apply('daylight');
  expect(root.style.getPropertyValue('--bg')).toBe('#eaf0ef');
  expect(root.style.colorScheme).toBe('light');
  theme_apply('mint');
  expect(root.style.getPropertyValue('--bg')).toBe('');
  expect(root.style.getPropertyValue('--accent')).toBe('#a5d7c6');
  expect(theme_set('neon')).toBe(false);
  localStorage.setItem('quillstep.theme.v1', 'neon');
  expect(theme_read()).toBe('mint');
});

test('units convert and format', () => {
  expect(unit_format('us', 'temperature', 20)).toBe('68.0 °F');
  expect(unit_format('us', 'volume', 100)).toBe('26.4 gal (US)');
  expect(unit_format('imperial', 'volume', 100)).toBe('22.0 gal (UK)');
  expect(unit_format('metric', 'speed', null)).toBe('--');
  // A spread of temperatures scales without the offset: 20 °C apart is 36 °F apart, not 68.
  expect(unit_format_difference('us', 'temperature', 20, 0)).toBe('36 °F');
  expect(unit_format_difference('metric', 'temperature', 19.6, 0)).toBe('20 °C');
  expect(unit_format_difference('us', 'pressure', 1, 2)).toBe('14.50 psi');
  localStorage.setItem('gt7.units', 'kelvin');
  expect(UnitSystem.read()).toBe('metric');
});

test('release notes and the hotfix label follow the interface language', () => {
  const raw = { notes_i18n: { en: ' English ', de: 'Deutsch' } };
  expect(release_notes_text('body', raw, 'de-AT')).toBe('Deutsch');
  expect(release_notes_text('body', raw, 'fr')).toBe('English');
  expect(release_notes_text(' body ', { notes_i18n: ['x'] }, 'fr')).toBe('body');
  expect(release_notes_text('  ', null, 'fr')).toBeNull();
  expect(hotfix_label({ update_kind: 'hotfix', update_label_i18n: { en: 'x'.repeat(120) } }, 'en')).toHaveLength(120);
  expect(hotfix_label({ update_kind: 'hotfix', update_label_i18n: { en: 'x'.repeat(121) } }, 'en')).toBeNull();
  expect(hotfix_label({ update_kind: 'hotfix', update_label_i18n: { en: 'a\nb' } }, 'en')).toBeNull();
  expect(hotfix_label({ update_kind: 'feature', update_label_i18n: { en: 'a' } }, 'en')).toBeNull();
});

test('record error texts', async () => {
  await i18next.changeLanguage('en');
  expect(recordErrorText('record_limit_file:600000000:536870912'))
    .toBe('Limit exceeded: file size — 572.2 MiB, allowed 512 MiB. Original data is unchanged.');
  expect(recordErrorText('record_limit_cells:130000000:128000000'))
    .toBe('Limit exceeded: telemetry values — 130,000,000, allowed 128,000,000. Original data is unchanged.');
  expect(recordErrorText(new DOMException('x', 'TimeoutError'))).toBe('The operation took too long. Please try again.');
  expect(recordErrorText('invalid_import')).toBe('The .quillstep file is damaged or does not match the format.');
  expect(recordErrorText('whatever')).toBe('Could not process the recording. Original data is unchanged.');
  await i18next.changeLanguage('ru');
  expect(recordErrorText('record_limit_file:600000000:536870912'))
    .toBe('Превышен лимит: размер файла — 572,2 МиБ, разрешено 512 МиБ. Исходные данные не изменены.');
});

test('recovery texts exist for all eleven languages and fall back to English', () => {
  for (const code of ['en', 'ru', 'uk', 'de', 'fr', 'es', 'it', 'pt', 'pl', 'nl', 'ja']) {
    expect(Object.values(recovery_texts(code)).every((t) => t.trim().length > 0)).toBe(true);
  }
  expect(recovery_texts('de-AT').retry).toBe('Erneut versuchen');
  expect(recovery_texts('zh').retry).toBe('Try again');
});
