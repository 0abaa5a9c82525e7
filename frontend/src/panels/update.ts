// Texts of a found update: release notes and the hotfix label in the interface language.
function primary(language: string): string {
  return String(language ?? '').split('-')[0].toLowerCase();
}

function pick(table: unknown, language: string): string | null {
  if (!table || typeof table !== 'object' || Array.isArray(table)) return null;
  const entries = table as Record<string, unknown>;
  const own = entries[primary(language)];
  if (typeof own === 'string' && own.trim()) return own.trim();
  const en = entries.en;
  if (typeof en === 'string' && en.trim()) return en.trim();
  return null;
}

export function release_notes_text(body: string | null | undefined, raw: Record<string, unknown> | null | undefined, language: string): string | null {
  const chosen = pick(raw?.notes_i18n, language) ?? (typeof body === 'string' ? body.trim() : '');
  return chosen ? chosen : null;
}

export function hotfix_label(raw: Record<string, unknown> | null | undefined, language: string): string | null {
  if (raw?.update_kind !== 'hotfix') return null;
  const label = pick(raw.update_label_i18n, language);
  if (!label || label.length > 120 || /[\r\n]/.test(label)) return null;
  return label;
}
