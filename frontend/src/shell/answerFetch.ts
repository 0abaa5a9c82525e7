// A service answer fetched as text away from the page (in a worker): the bearer token and the
// active profile as the page's own requests send them, a time limit, and a failure kept as plain
// data for the page to report. Uses nothing of the page, so a worker can load it.

// The service as the page reaches it: its address, the bearer token and the active profile.
export interface ServiceAccess { baseAddress: string; token: string; profileId: string }
// An answer that could not be had: the HTTP status (with the answer's `detail`), or no answer at
// all (`timedOut` when the time limit ended it).
export interface LoadFailure { path: string; status: number | null; detail: unknown; timedOut: boolean }

// The answer's response once its status is a success (its body still to be read, within the
// same time limit: `timeout` says whether the limit ended the reading), else the failure.
export async function answer_fetch(access: ServiceAccess, path: string, timeoutMs: number, signal?: AbortSignal):
  Promise<{ response: Response; timeout: AbortSignal } | { failed: LoadFailure }> {
  const headers: Record<string, string> = {};
  if (access.token) headers['Authorization'] = 'Bearer ' + access.token;
  if (access.profileId) headers['X-QuillStep-Profile'] = access.profileId;
  const timeout = AbortSignal.timeout(timeoutMs);
  let response: Response;
  try {
    response = await fetch(access.baseAddress + path, { headers, signal: signal ? AbortSignal.any([signal, timeout]) : timeout });
  } catch {
    return { failed: { path, status: null, detail: null, timedOut: timeout.aborted } };
  }
  if (!response.ok) {
    const text = await response.text().catch(() => null);
    let detail: unknown = null;
    try {
      detail = JSON.parse(text ?? '')?.detail ?? null;
    } catch {
      detail = null;
    }
    return { failed: { path, status: response.status, detail, timedOut: false } };
  }
  return { response, timeout };
}

export async function answer_text_fetch(access: ServiceAccess, path: string, timeoutMs: number, signal?: AbortSignal):
  Promise<{ text: string | null } | { failed: LoadFailure }> {
  const answer = await answer_fetch(access, path, timeoutMs, signal);
  if ('failed' in answer) return answer;
  // The bytes decoded at once: reading a long answer as text decodes it piece by piece as it
  // comes in, several times slower.
  const text = await answer.response.arrayBuffer().then((bytes) => new TextDecoder().decode(bytes)).catch(() => null);
  return { text };
}
