import type { OwnTexts } from './types';

export const fr: Partial<OwnTexts> = {};
