import type { OwnTexts } from './types';

export const nl: Partial<OwnTexts> = {};
