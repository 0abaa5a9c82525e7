/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_QUILLSTEP_WEBSITE_URL?: string;
  readonly VITE_QUILLSTEP_COMMUNITY_INVITE_URL?: string;
}
