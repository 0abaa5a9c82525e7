import { describe, expect, test, vi } from 'vitest';
import { MIGRATION_MESSAGES } from '../../../src/migration/messages';
import { buildPage, startPolling } from '../../../src/migration/main';
import { countText, pickLanguage, renderStatus } from '../../../src/migration/render';

function page(lang = 'en-US') {
  const root = document.createElement('div');
  document.body.replaceChildren(root);
  return buildPage(root, lang);
}

describe('migration page', () => {
  test('language from the browser, English otherwise', () => {
    expect(pickLanguage('pt-BR').code).toBe('pt');
    expect(pickLanguage('zh-CN').code).toBe('en');
    expect(pickLanguage(undefined).code).toBe('en');
    page('pt-BR');
    expect(document.documentElement.lang).toBe('pt');
    for (const [code, messages] of Object.entries(MIGRATION_MESSAGES)) {
      expect(messages, code).toHaveLength(12);
      for (const m of messages) expect(m.length, code).toBeGreaterThan(0);
    }
    expect(Object.keys(MIGRATION_MESSAGES)).toHaveLength(11);
  });

  test('count with grouping and a determinate bar', () => {
    expect(countText(1234, 5000, 'en-US')).toBe('1,234 / 5,000 · 24%');
    const { elements, messages } = page();
    renderStatus(elements, messages, { phase: 'copying', done: 1234, total: 5000 }, 'en-US');
    expect(elements.count.textContent).toBe('1,234 / 5,000 · 24%');
    expect(elements.bar.getAttribute('value')).toBe('1234');
    expect(elements.bar.max).toBe(5000);
    expect(elements.phase.textContent).toBe('Copying and checking files');
  });

  test.each([
    [{ phase: 'verifying', done: 10, total: 10 }, 'Verifying the archive…'],
    [{ phase: 'copying', total: 0 }, 'Copying and checking files'],
    [{ phase: 'something-new' }, 'Scanning files…'],
  ])('indeterminate for %j', (status, label) => {
    const { elements, messages } = page();
    renderStatus(elements, messages, { phase: 'copying', done: 1, total: 2 });
    renderStatus(elements, messages, status);
    expect(elements.bar.hasAttribute('value')).toBe(false);
    expect(elements.count.textContent).toBe('');
    expect(elements.phase.textContent).toBe(label);
  });

  test('an error stays shown while later answers update the progress', () => {
    const { elements, messages } = page();
    renderStatus(elements, messages, { phase: 'error' });
    expect(elements.error.hidden).toBe(false);
    expect(elements.error.textContent).toBe('');
    expect(elements.title.textContent).toBe('Transfer could not be completed');
    expect(elements.note.hidden).toBe(true);
    expect(elements.bar.hidden).toBe(true);
    renderStatus(elements, messages, { phase: 'copying', done: 1, total: 4 }, 'en-US');
    expect(elements.title.textContent).toBe('Transfer could not be completed');
    expect(elements.error.hidden).toBe(false);
    expect(elements.count.textContent).toBe('1 / 4 · 25%');
  });

  test('polls one call at a time, 400 ms after the last answer, and shows failures', async () => {
    vi.useFakeTimers();
    const { elements, messages } = page();
    const invoke = vi
      .fn()
      .mockResolvedValueOnce({ phase: 'preparing', done: 0, total: 3 })
      .mockRejectedValueOnce('migration busy')
      .mockResolvedValue({ phase: 'complete', done: 3, total: 3 });
    startPolling(elements, messages, invoke);
    await vi.advanceTimersByTimeAsync(0);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith('migration_status');
    await vi.advanceTimersByTimeAsync(399);
    expect(invoke).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(invoke).toHaveBeenCalledTimes(2);
    expect(elements.error.textContent).toBe('migration busy');
    await vi.advanceTimersByTimeAsync(400);
    expect(elements.phase.textContent).toBe('Opening QuillStep…');
    vi.useRealTimers();
  });
});
