// The application's version, the one constant shared with the desktop shell and the support
// bundle; Vite takes it from package.json's "version".
// Inside the desktop the running executable's own version counts: it is the one its updater
// compares and the one a finished update must show.
declare const __APP_VERSION__: string;
const shellVersion = typeof window === 'undefined' ? undefined : window.__QUILLSTEP_DESKTOP__?.version;
export const appVersion: string = typeof shellVersion === 'string' && shellVersion ? shellVersion : __APP_VERSION__;
export const productName = 'QuillStep';
