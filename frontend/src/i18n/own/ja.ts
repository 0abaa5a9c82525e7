import type { OwnTexts } from './types';

export const ja: Partial<OwnTexts> = {};
