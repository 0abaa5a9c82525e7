// Build settings of the front end. The maker's website and the community chat invitation are
// empty unless the build sets them; links to them then report that they cannot open.
import { plain_storage } from './prefs/storage';

export const websiteBaseUrl: string = import.meta.env.VITE_QUILLSTEP_WEBSITE_URL ?? '';
// The stored setting that replaces the website's build address (an http or https origin; tests
// point it at the stand-in service on 127.0.0.1).
export const websiteSettingKey = 'gt7.website.base_url';

export function website_base(): string {
  const stored = plain_storage.get(websiteSettingKey)?.trim();
  if (stored && /^https?:\/\/[^/?#\s]+/i.test(stored)) return stored;
  return websiteBaseUrl;
}
export const communityInviteUrl: string = import.meta.env.VITE_QUILLSTEP_COMMUNITY_INVITE_URL ?? '';

export function website_url(path: string, language?: string): string {
  const base = website_base().replace(/\/+$/, '');
  if (!base) return '';
  return base + (language ? '/' + encodeURIComponent(language) : '') + path;
}
