// The driver's unit system (per profile): metric, imperial (United Kingdom) or US.
import { profile_storage } from './storage';
import { text_translate } from '../i18n';

export const unitsStorageKey = 'gt7.units';
export type UnitSystemId = 'metric' | 'imperial' | 'us';
export type Quantity = 'speed' | 'distance' | 'smallDistance' | 'temperature' | 'pressure' | 'volume';

const metricUnits: Record<Quantity, string> = {
  speed: 'км/ч', distance: 'м', smallDistance: 'мм', temperature: '°C', pressure: 'bar', volume: 'L',
};

function otherUnit(system: UnitSystemId, q: Quantity): string {
  switch (q) {
    case 'speed': return 'mph';
    case 'distance': return 'ft';
    case 'smallDistance': return 'in';
    case 'temperature': return '°F';
    case 'pressure': return 'psi';
    case 'volume': return system === 'us' ? 'gal (US)' : 'gal (UK)';
  }
}

export function unit_convert(system: UnitSystemId, q: Quantity, v: number): number {
  if (system === 'metric') return v;
  switch (q) {
    case 'speed': return v / 1.609344;
    case 'distance': return v / 0.3048;
    case 'smallDistance': return v / 25.4;
    case 'temperature': return v * 1.8 + 32;
    case 'pressure': return v * 14.503773773;
    case 'volume': return v / (system === 'us' ? 3.785411784 : 4.54609);
  }
}

export function unit_label(system: UnitSystemId, q: Quantity): string {
  return text_translate(system === 'metric' ? metricUnits[q] : otherUnit(system, q));
}

// A number with its decimals; a value that rounds to zero has no sign ("0.0", never "-0.0").
export function fixed_text(v: number, decimals: number): string {
  const text = v.toFixed(decimals);
  return /^-[0.]+$/.test(text) ? text.slice(1) : text;
}

export function unit_format(system: UnitSystemId, q: Quantity, v: unknown, decimals = 1): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '--';
  return fixed_text(unit_convert(system, q, v), decimals) + ' ' + unit_label(system, q);
}

// A difference between two values of a quantity, such as a spread of temperatures: it converts
// by the unit's scale alone, without the offset of the temperature scales.
export function unit_format_difference(system: UnitSystemId, q: Quantity, v: unknown, decimals = 1): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '--';
  return fixed_text(unit_convert(system, q, v) - unit_convert(system, q, 0), decimals) + ' ' + unit_label(system, q);
}

type Listener = (system: UnitSystemId) => void;
const listeners = new Set<Listener>();

export const UnitSystem = {
  read(): UnitSystemId {
    const stored = profile_storage.get(unitsStorageKey);
    return stored === 'imperial' || stored === 'us' ? stored : 'metric';
  },
  // Stores the choice, notifies every subscriber and reports whether the write succeeded.
  set(system: UnitSystemId): boolean {
    const stored = profile_storage.set(unitsStorageKey, system);
    for (const l of [...listeners]) l(system);
    return stored;
  },
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};
