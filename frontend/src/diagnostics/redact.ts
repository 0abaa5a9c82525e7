// The log's redaction rules, the same ten the desktop applies, so that no URL, credential,
// personal path, address or e-mail address leaves the page in a diagnostic. The window's own
// scheme (quillstep://app/) is an address like http's: a stack frame of the page's scripts keeps
// its file, line and column instead of meeting the Windows-path rules at the "p:/" in it.
const rules: Array<[RegExp, string]> = [
  [/(?:https?|wss?|quillstep):\/\/[^\s"'<>)]*\/([a-z0-9_.-]+\.(?:[cm]?js|tsx?)):(\d+):(\d+)/gi, '<source>/$1:$2:$3'],
  [/(?:https?|wss?|quillstep):\/\/[^\s"'<>]+/gi, '<url>'],
  [/\b(?:authorization|set-cookie|cookie)\s*:\s*[^\r\n]+/gi, '<header redacted>'],
  [/\b(?:bearer|basic)\s+[a-z0-9._~+/=-]+/gi, '<authorization>'],
  [
    /((?:access[_-]?token|refresh[_-]?token|token|password|passwd|secret|authorization|cookie|set-cookie|api[_-]?key)["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s,;]+)/gi,
    '$1<redacted>',
  ],
  [/(?:[a-z]:[\\/]|\\\\)[^\r\n"<>|]*[\\/]([a-z0-9_.-]+\.(?:py|rs))/gi, '<source>/$1'],
  [/(?:[a-z]:[\\/]|\\\\)[^\r\n"<>|]*/gi, '<path>'],
  // Home, temporary and per-user runtime folders of every system the application runs on.
  [/\/(?:home|Users|tmp|var|root|run\/user)\/[^\r\n"<>]*/g, '<path>'],
  [/\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b/g, '<ip>'],
  [/[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}/gi, '<email>'],
];

export const frontendMessageLimit = 8000;

// The first `limit` UTF-16 units, one fewer when the cut would split a surrogate pair: the log
// refuses text that is not valid Unicode.
export function cut_at_code_point(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

export function redact_frontend_text(text: string): string {
  let out = text;
  for (const [pattern, replacement] of rules) out = out.replace(pattern, replacement);
  return cut_at_code_point(out, frontendMessageLimit);
}

export function diagnostic_error_text(value: unknown): string {
  if (value instanceof Error) {
    const header = `${value.name}: ${value.message}`;
    // V8 begins a stack with the error's name and message; JavaScriptCore (the desktop window)
    // gives the frames only, which would leave the log without what went wrong.
    const text = !value.stack ? header
      : value.stack.includes(value.message || value.name) ? value.stack : header + '\n' + value.stack;
    return redact_frontend_text(text);
  }
  if (typeof value === 'string') return redact_frontend_text(value);
  if (value === null) return '[null]';
  if (Array.isArray(value)) return '[array]';
  return '[' + typeof value + ']';
}
