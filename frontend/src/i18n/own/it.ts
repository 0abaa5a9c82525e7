import type { OwnTexts } from './types';

export const it: Partial<OwnTexts> = {};
