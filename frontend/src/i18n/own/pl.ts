import type { OwnTexts } from './types';

export const pl: Partial<OwnTexts> = {};
