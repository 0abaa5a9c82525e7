// The migration window's page: shows the desktop shell's migration status, polled through the
// `migration_status` command one call at a time. It keeps no storage and talks to no service.
import './migration.css';
import brandMark from './brand-mark.svg';
import brandWordmark from './brand-wordmark.svg';
import { pickLanguage, renderStatus, type MigrationElements, type MigrationStatus } from './render';

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

function bridge(): Invoke | null {
  const shell = (window as unknown as { __QUILLSTEP_DESKTOP__?: { invoke?: Invoke } })
    .__QUILLSTEP_DESKTOP__;
  return shell && typeof shell.invoke === 'function' ? shell.invoke : null;
}

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function buildPage(root: HTMLElement, browserLanguage: string | undefined): {
  elements: MigrationElements;
  messages: ReturnType<typeof pickLanguage>['messages'];
} {
  const { code, messages } = pickLanguage(browserLanguage);
  document.documentElement.lang = code;
  document.title = 'QuillStep';
  root.className = 'migration';
  const header = element('header', 'brand');
  const mark = element('img');
  mark.src = brandMark;
  mark.width = 38;
  mark.height = 30;
  mark.alt = '';
  const word = element('img');
  word.src = brandWordmark;
  word.width = 194;
  word.height = 16;
  word.alt = 'QuillStep';
  header.append(mark, word);
  const eyebrow = element('p', 'eyebrow', messages[0]);
  const title = element('h1', 'title', messages[1]);
  const intro = element('p', 'intro', messages[2]);
  const live = element('section', 'progress');
  live.setAttribute('aria-live', 'polite');
  const line = element('div', 'status-line');
  const phase = element('span', 'phase');
  const count = element('span', 'count');
  line.append(phase, count);
  const bar = element('progress', 'bar');
  bar.setAttribute('aria-label', messages[1]);
  live.append(line, bar);
  const note = element('p', 'note', messages[3]);
  const error = element('pre', 'error');
  error.hidden = true;
  root.replaceChildren(header, eyebrow, title, intro, live, note, error);
  return { elements: { root, title, intro, note, phase, count, bar, error }, messages };
}

export function startPolling(
  elements: MigrationElements,
  messages: ReturnType<typeof pickLanguage>['messages'],
  invoke: Invoke | null,
): void {
  renderStatus(elements, messages, { phase: 'scanning' });
  const poll = async (): Promise<void> => {
    try {
      if (!invoke) throw new Error('desktop bridge unavailable');
      const status = (await invoke('migration_status')) as MigrationStatus;
      renderStatus(elements, messages, status ?? {});
    } catch (e) {
      renderStatus(elements, messages, {
        phase: 'error',
        error: e instanceof Error ? e.message : String(e),
      });
    }
    window.setTimeout(poll, 400);
  };
  void poll();
}

const root = document.getElementById('migration');
if (root) {
  const { elements, messages } = buildPage(root, navigator.language);
  startPolling(elements, messages, bridge());
}
