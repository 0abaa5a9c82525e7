import type { OwnTexts } from './types';

export const de: Partial<OwnTexts> = {};
