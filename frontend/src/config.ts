// Build settings of the front end. The maker's website and the community chat invitation are
// empty unless the build sets them; links to them then report that they cannot open.
export const websiteBaseUrl: string = import.meta.env.VITE_QUILLSTEP_WEBSITE_URL ?? '';
export const communityInviteUrl: string = import.meta.env.VITE_QUILLSTEP_COMMUNITY_INVITE_URL ?? '';

export function website_url(path: string, language?: string): string {
  if (!websiteBaseUrl) return '';
  const base = websiteBaseUrl.replace(/\/+$/, '');
  return base + (language ? '/' + encodeURIComponent(language) : '') + path;
}
