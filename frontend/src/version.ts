// The application's version, the one constant shared with the desktop shell and the support
// bundle; Vite takes it from package.json's "version".
declare const __APP_VERSION__: string;
export const appVersion: string = __APP_VERSION__;
export const productName = 'QuillStep';
