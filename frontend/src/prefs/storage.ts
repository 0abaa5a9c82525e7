// Local-storage access that never breaks the interface, and the per-profile key namespace: the
// primary profile (or none known yet) uses the keys as they are, any other profile a prefix.

let scope: { id: string; primary: boolean } | null = null;

export function profile_storage_scope(id: string | null, primary: boolean): void {
  scope = id ? { id, primary } : null;
}

export function storage_key(key: string): string {
  if (!scope || scope.primary) return key;
  return 'quillstep.profile.' + scope.id + '.' + key;
}

function store(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// Reads and writes of keys that are not namespaced (kept for all profiles).
export const plain_storage = {
  get(key: string): string | null {
    try {
      return store()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  set(key: string, value: string): boolean {
    try {
      const s = store();
      if (!s) return false;
      s.setItem(key, value);
      return true;
    } catch {
      return false;
    }
  },
  remove(key: string): boolean {
    try {
      const s = store();
      if (!s) return false;
      s.removeItem(key);
      return true;
    } catch {
      return false;
    }
  },
};

export const profile_storage = {
  get: (key: string) => plain_storage.get(storage_key(key)),
  set: (key: string, value: string) => plain_storage.set(storage_key(key), value),
  remove: (key: string) => plain_storage.remove(storage_key(key)),
  getJson<T = unknown>(key: string): T | null {
    const text = plain_storage.get(storage_key(key));
    if (text === null) return null;
    try {
      return JSON.parse(text) as T;
    } catch {
      return null;
    }
  },
  setJson: (key: string, value: unknown) => plain_storage.set(storage_key(key), JSON.stringify(value)),
};
