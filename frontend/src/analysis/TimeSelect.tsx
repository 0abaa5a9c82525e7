// The list control for every session and lap choice: a button showing the chosen option that
// opens a list below it (above when the room below is short), with keyboard choice and a typed
// search over the labels and formatted times.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useText } from '../i18n';
import { formatLapTime } from './lapRules';

export interface TimeOption {
  value: string;
  label: string;
  time?: number | null;
  timeLabel?: string;
  favourite?: boolean;
  reference?: boolean;
  origin?: 'catalog' | 'import' | null;
  author?: string | null;
  replay?: boolean;
  driver?: string | null;
  disabled?: boolean;
}

export function time_option_tooltip(o: TimeOption, t: (s: string) => string): string {
  const parts: string[] = [];
  if (o.favourite) parts.push('★');
  if (o.reference) parts.push('REF');
  if (o.origin === 'catalog') parts.push(t('Из каталога'));
  if (o.origin === 'import') parts.push(t('Импорт'));
  if (o.author) parts.push(t('Автор') + ' ' + o.author);
  if (o.replay) parts.push(t('Повтор') + (o.driver ? ' · ' + t('Пилот повтора') + ' ' + o.driver : ''));
  if (o.time != null) parts.push((o.timeLabel ? t(o.timeLabel) + ' ' : '') + formatLapTime(o.time));
  parts.push(o.label);
  return parts.join(' · ');
}

// The list's placement: below unless under 240 px remain and more room is above.
export function time_select_placement(button: { top: number; bottom: number; width: number }, viewport: { height: number; width: number }) {
  const below = viewport.height - button.bottom;
  const above = button.top;
  const up = below < 240 && above > below;
  const height = Math.max(40, Math.min(320, (up ? above : below) - 8));
  const width = Math.min(viewport.width - 16, Math.max(button.width, 440));
  return { up, height, width };
}

// The index a typed search text lands on: the first enabled option whose label or time starts
// with it.
export function time_select_search(options: TimeOption[], text: string): number {
  const q = text.toLowerCase();
  return options.findIndex((o) => !o.disabled && (o.label.toLowerCase().startsWith(q) || (o.time != null && formatLapTime(o.time).startsWith(q))));
}

function enabledStep(options: TimeOption[], from: number, step: 1 | -1): number {
  for (let i = from + step; i >= 0 && i < options.length; i += step) if (!options[i].disabled) return i;
  return from;
}

export function TimeSelect({ options, value, onChange, label, disabled }: {
  options: TimeOption[]; value: string | null; onChange: (value: string) => void; label: string; disabled?: boolean;
}) {
  const { t } = useText();
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const [place, setPlace] = useState({ up: false, height: 320, width: 440 });
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const search = useRef({ text: '', at: 0 });
  const chosen = options.find((o) => o.value === value) ?? null;

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => { if (!root.current?.contains(e.target as Node)) setOpen(false); };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);

  const show = (index: number) => {
    const r = button.current?.getBoundingClientRect();
    if (r) setPlace(time_select_placement(r, { height: window.innerHeight, width: window.innerWidth }));
    setActive(index);
    setOpen(true);
  };
  const choose = (i: number) => {
    const o = options[i];
    if (!o || o.disabled) return;
    onChange(o.value);
    setOpen(false);
  };
  const current = Math.max(0, options.findIndex((o) => o.value === value));
  const onKey = (e: KeyboardEvent) => {
    if (disabled) return;
    const key = e.key;
    if (key === 'Enter' || key === ' ') {
      e.preventDefault();
      if (open) choose(active); else show(current);
    } else if (key === 'Escape' || key === 'Tab') {
      // Escape closes an open list only, not the dialog the picker may sit in.
      if (key === 'Escape' && open) e.preventDefault();
      setOpen(false);
    } else if (key === 'ArrowDown') {
      e.preventDefault();
      if (!open) show(current); else setActive((a) => enabledStep(options, a, 1));
    } else if (key === 'ArrowUp') {
      e.preventDefault();
      if (!open) show(enabledStep(options, options.length, -1)); else setActive((a) => enabledStep(options, a, -1));
    } else if (key === 'Home') {
      e.preventDefault();
      setActive(enabledStep(options, -1, 1));
    } else if (key === 'End') {
      e.preventDefault();
      if (!open) show(enabledStep(options, options.length, -1)); else setActive(enabledStep(options, options.length, -1));
    } else if (key.length === 1) {
      const now = Date.now();
      search.current.text = (now - search.current.at > 700 ? '' : search.current.text) + key;
      search.current.at = now;
      const i = time_select_search(options, search.current.text);
      if (i >= 0) { if (!open) show(i); else setActive(i); }
    }
  };

  const body = (o: TimeOption) => (
    <>
      {o.time != null && <span className="ts-time">{formatLapTime(o.time)}</span>}
      {o.favourite && <span className="ts-star">★</span>}
      {o.origin && <span className="ts-badge">{t(o.origin === 'catalog' ? 'Из каталога' : 'Импорт')}</span>}
      {o.replay && <span className="ts-badge">{t('Повтор')}</span>}
      {o.author && <span className="ts-author">{o.author}</span>}
      {o.driver && <span className="ts-author">{o.driver}</span>}
      <span className="ts-label">{o.label}</span>
      {o.reference && <span className="ts-ref">REF</span>}
    </>
  );

  return (
    <div className="time-select" ref={root}>
      <button type="button" ref={button} className="ts-button" aria-haspopup="listbox" aria-expanded={open} aria-label={label}
        disabled={disabled} title={chosen ? time_option_tooltip(chosen, t) : label}
        onClick={() => (open ? setOpen(false) : show(current))} onKeyDown={onKey}>
        {chosen ? body(chosen) : <span className="ts-label muted">—</span>}
      </button>
      {open && (
        <ul role="listbox" aria-label={label} className={'ts-list' + (place.up ? ' up' : '')} style={{ maxHeight: place.height, width: place.width }}>
          {options.map((o, i) => (
            <li key={o.value} role="option" aria-selected={o.value === value} aria-disabled={o.disabled || undefined}
              className={(i === active ? 'active ' : '') + (o.disabled ? 'disabled' : '')} title={time_option_tooltip(o, t)}
              onMouseDown={(e) => e.preventDefault()} onClick={() => choose(i)} onMouseEnter={() => setActive(i)}>
              {body(o)}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
