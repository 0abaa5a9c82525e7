// The migration page's rules: the language from the browser, the phase label, the progress count
// and how a status object changes the page. Kept apart from the polling so the tests drive them
// with a plain document.
import { MIGRATION_MESSAGES, type MigrationMessages } from './messages';

export interface MigrationStatus {
  phase?: unknown;
  done?: unknown;
  total?: unknown;
  error?: unknown;
}

export interface MigrationLanguage {
  code: string;
  messages: MigrationMessages;
}

export function pickLanguage(browserLanguage: string | undefined): MigrationLanguage {
  const primary = (browserLanguage || 'en').split('-')[0].toLowerCase();
  const messages = MIGRATION_MESSAGES[primary];
  if (messages) return { code: primary, messages };
  return { code: 'en', messages: MIGRATION_MESSAGES.en };
}

const PHASE_INDEX: Readonly<Record<string, number>> = {
  scanning: 4,
  preparing: 5,
  copying: 6,
  verifying: 7,
  finishing: 8,
  complete: 9,
};

export function phaseLabel(messages: MigrationMessages, phase: unknown): string {
  const index = typeof phase === 'string' ? PHASE_INDEX[phase] : undefined;
  return messages[index ?? 4];
}

function asNumber(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// The progress is known for the phases that count files, once a total exists.
export function knownProgress(status: MigrationStatus): { done: number; total: number } | null {
  const total = asNumber(status.total);
  const phase = status.phase;
  if (total > 0 && (phase === 'preparing' || phase === 'copying' || phase === 'complete')) {
    return { done: asNumber(status.done), total };
  }
  return null;
}

export function countText(done: number, total: number, locale?: string): string {
  const fmt = new Intl.NumberFormat(locale);
  return `${fmt.format(done)} / ${fmt.format(total)} · ${Math.floor((done / total) * 100)}%`;
}

export interface MigrationElements {
  root: HTMLElement;
  title: HTMLElement;
  intro: HTMLElement;
  note: HTMLElement;
  phase: HTMLElement;
  count: HTMLElement;
  bar: HTMLProgressElement;
  error: HTMLElement;
}

export function renderStatus(
  el: MigrationElements,
  messages: MigrationMessages,
  status: MigrationStatus,
  locale?: string,
): void {
  el.phase.textContent = phaseLabel(messages, status.phase);
  const progress = knownProgress(status);
  if (progress) {
    el.bar.max = progress.total;
    el.bar.value = progress.done;
    el.count.textContent = countText(progress.done, progress.total, locale);
  } else {
    el.bar.removeAttribute('value');
    el.count.textContent = '';
  }
  if (status.phase === 'error') {
    // The failed look stays for the rest of the window's life.
    el.root.classList.add('failed');
    el.title.textContent = messages[10];
    el.intro.textContent = messages[11];
    el.note.hidden = true;
    el.bar.hidden = true;
    el.error.hidden = false;
    el.error.textContent = typeof status.error === 'string' ? status.error : '';
  }
}
