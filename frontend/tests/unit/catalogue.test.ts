// The text catalogue: every language on the complete list has every key, non-blank, with the
// key's placeholders kept; every literal Russian text in the sources is a key.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, test } from 'vitest';
import { tables } from '../../src/i18n';
import { english } from '../../src/i18n/en';
import { catalogueLanguages } from '../../src/i18n';
import { researchTexts } from '../../src/research/researchTexts';
import { tourTexts } from '../../src/guide/guideTexts';
import { themeTexts } from '../../src/cards/cardTexts';
import { panelTextRows } from '../../src/voice/VoiceEngineerPanel';
import { progressionRows } from '../../src/pilot/progressionTexts';

const keys = Object.keys(english);
const placeholders = (text: string) => (text.match(/\{\{[^}]+\}\}|\{[^{}]+\}/g) ?? []).sort();

describe.each(Object.keys(tables))('language %s', (language) => {
  const table = tables[language];
  test('has every key, non-blank', () => {
    const missing = keys.filter((k) => typeof table[k] !== 'string' || table[k].trim() === '');
    expect(missing).toEqual([]);
  });
  test('keeps every placeholder of its key', () => {
    const broken = keys.filter((k) => JSON.stringify(placeholders(table[k])) !== JSON.stringify(placeholders(k)));
    expect(broken).toEqual([]);
  });
});

test('Russian maps each key to itself, apart from the reworded system name', () => {
  const differing = keys.filter((k) => tables.ru[k] !== k);
  expect(differing).toEqual(['Не удалось безопасно сохранить вход в Windows.']);
});

const srcRoot = join(__dirname, '../../src');
// Tables with their own shape (not keyed by Russian phrases).
const ownTables = new Set(['i18n/en.ts', 'i18n/index.ts', 'panels/recoveryTexts.ts', 'cards/cardTexts.ts', 'cards/obsTexts.ts', 'pilot/progressionTexts.ts', 'guide/guideTexts.ts', 'research/researchTexts.ts']);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sources(path) : /\.(tsx?|mjs)$/.test(name) ? [path] : [];
  });
}

test('every literal Russian text in frontend/src is a catalogue key', () => {
  const unknown: string[] = [];
  for (const file of sources(srcRoot)) {
    // The migration window is a page of its own with its own language table.
    if (ownTables.has(relative(srcRoot, file)) || relative(srcRoot, file).startsWith('i18n/') || relative(srcRoot, file).startsWith('migration/'))
      continue;
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/(['"`])((?:(?!\1)[^\\\n])*[А-Яа-яЁё](?:(?!\1)[^\\\n])*)\1/g)) {
      if (!(m[2] in english)) unknown.push(relative(srcRoot, file) + ': ' + m[2]);
    }
  }
  expect(unknown).toEqual([]);
});

test('no raw-HTML sink in the sources', () => {
  const sinks: string[] = [];
  for (const file of sources(srcRoot)) {
    const text = readFileSync(file, 'utf8');
    if (/dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write\(/.test(text)) {
      sinks.push(relative(srcRoot, file));
    }
  }
  expect(sinks).toEqual([]);
});

// Leaves of a nested text table, by dotted path.
function leaves(value: unknown, path = ''): [string, string][] {
  if (typeof value === 'string') return [[path, value]];
  return Object.entries(value as Record<string, unknown>).flatMap(([k, v]) => leaves(v, path ? path + '.' + k : k));
}

describe.each(catalogueLanguages)('the own tables in %s', (language) => {
  test.each([['research', researchTexts], ['tour', tourTexts], ['theme', themeTexts]] as [string, Record<string, unknown>][])('%s has every text with its placeholders', (_, table) => {
    const english = new Map(leaves(table.en));
    const own = leaves(table[language]);
    expect(own.map(([k]) => k).sort()).toEqual([...english.keys()].sort());
    expect(own.filter(([k, v]) => v.trim() === '' || JSON.stringify(placeholders(v)) !== JSON.stringify(placeholders(english.get(k)!)))).toEqual([]);
  });
  test('the "|"-joined rows have as many non-blank texts as English, placeholders kept', () => {
    for (const rows of [panelTextRows, ...progressionRows] as Record<string, string>[]) {
      const english = rows.en.split('|');
      const own = (rows[language] ?? '').split('|');
      expect(own.length).toBe(english.length);
      expect(own.filter((v, i) => v.trim() === '' || JSON.stringify(placeholders(v)) !== JSON.stringify(placeholders(english[i])))).toEqual([]);
    }
  });
});
