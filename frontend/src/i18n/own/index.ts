// Every language's share of the own tables (Russian and English live beside their table).
import type { OwnTexts } from './types';
import { de } from './de';
import { fr } from './fr';
import { es } from './es';
import { it } from './it';
import { pt } from './pt';
import { pl } from './pl';
import { nl } from './nl';
import { ja } from './ja';
import { uk } from './uk';

const languages: Record<string, Partial<OwnTexts>> = { de, fr, es, it, pt, pl, nl, ja, uk };

// One part of the own tables, per language that has it.
export function own_texts<K extends keyof OwnTexts>(part: K): Record<string, OwnTexts[K]> {
  const out: Record<string, OwnTexts[K]> = {};
  for (const [code, texts] of Object.entries(languages)) {
    const value = texts[part];
    if (value !== undefined) out[code] = value as OwnTexts[K];
  }
  return out;
}
