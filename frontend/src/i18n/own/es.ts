import type { OwnTexts } from './types';

export const es: Partial<OwnTexts> = {};
