import type { OwnTexts } from './types';

export const uk: Partial<OwnTexts> = {};
