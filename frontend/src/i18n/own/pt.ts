import type { OwnTexts } from './types';

export const pt: Partial<OwnTexts> = {};
