// The spotlight dialog of the tour and the section guides: a welcome step, then one step per
// target, each target lit through a hole in the shade while the rest of the window is dimmed.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useText } from '../i18n';
import { dialog_top, scroll_block, shade_boxes, spotlight_box, type Box, type GuideContent, type GuideStep } from './guideRules';
import { tour_content } from './guideContent';
import './guide.css';

export interface GuideDialogProps {
  open: boolean;
  onClose(): void;
  // A section guide; the tour without one.
  content?: GuideContent | null;
  onStepChange?(target: string | null): void;
}

export function GuideDialog(props: GuideDialogProps) {
  if (!props.open) return null;
  return <OpenGuide {...props} />;
}

function viewSize() {
  return { width: window.innerWidth, height: window.innerHeight };
}

function targetElement(attribute: string, step: GuideStep): { element: Element; name: string } | null {
  for (const name of [step.target, step.fallbackTarget]) {
    if (!name) continue;
    const element = document.querySelector(`[${attribute}="${CSS.escape(name)}"]`);
    if (element) return { element, name };
  }
  return null;
}

// A target inside a tab panel whose tab is not selected: the tab is selected first.
function revealTab(element: Element) {
  const panel = element.closest('[role="tabpanel"]');
  if (!panel?.id) return;
  const tab = document.querySelector<HTMLElement>(`[role="tab"][aria-controls="${CSS.escape(panel.id)}"]`);
  if (tab && tab.getAttribute('aria-selected') !== 'true') tab.click();
}

function OpenGuide({ onClose, content, onStepChange }: GuideDialogProps) {
  const { language } = useText();
  const [guide] = useState<GuideContent>(() => content ?? tour_content(language));
  const [step, setStep] = useState(0);
  const [spot, setSpot] = useState<Box | null>(null);
  const [litName, setLitName] = useState<string | null>(null);
  const [view, setView] = useState(viewSize);
  const [dialogTop, setDialogTop] = useState<number | null>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  const total = guide.steps.length;
  const current = step > 0 ? guide.steps[step - 1] : null;

  useEffect(() => {
    dialogRef.current?.querySelector<HTMLButtonElement>('button:not([disabled])')?.focus();
  }, []);

  const target = current?.target ?? null;
  useEffect(() => {
    onStepChange?.(target);
  }, [target, onStepChange]);

  useEffect(() => {
    setSpot(null);
    setLitName(null);
    setDialogTop(null);
    if (!current) return;
    let element: Element | null = null;
    let resize: ResizeObserver | null = null;
    let frame = 0;
    const measure = () => {
      if (!element) return;
      const r = element.getBoundingClientRect();
      const size = viewSize();
      const box = spotlight_box({ left: r.left, top: r.top, width: r.width, height: r.height }, size);
      setView(size);
      setSpot(box);
      const height = dialogRef.current?.getBoundingClientRect().height ?? 0;
      setDialogTop(dialog_top(current.target, box, height, size.height));
    };
    const attach = (found: { element: Element; name: string }) => {
      element = found.element;
      setLitName(found.name);
      revealTab(found.element);
      // Scrolled into view once, after a revealed tab has been laid out.
      frame = requestAnimationFrame(() => {
        found.element.scrollIntoView({ block: scroll_block(current.target) });
        measure();
      });
      if (typeof ResizeObserver !== 'undefined') {
        resize = new ResizeObserver(measure);
        resize.observe(found.element);
      }
    };
    let watcher: MutationObserver | null = null;
    const found = targetElement(guide.attribute, current);
    if (found) attach(found);
    else {
      watcher = new MutationObserver(() => {
        const later = targetElement(guide.attribute, current);
        if (!later) return;
        watcher?.disconnect();
        watcher = null;
        attach(later);
      });
      watcher.observe(document.body, { childList: true, subtree: true, attributes: true });
    }
    window.addEventListener('resize', measure);
    window.addEventListener('scroll', measure, true);
    return () => {
      cancelAnimationFrame(frame);
      watcher?.disconnect();
      resize?.disconnect();
      window.removeEventListener('resize', measure);
      window.removeEventListener('scroll', measure, true);
    };
  }, [current, guide.attribute]);

  useEffect(() => {
    const escape = (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onClose();
      }
    };
    document.addEventListener('keydown', escape);
    return () => document.removeEventListener('keydown', escape);
  }, [onClose]);

  const cycle = (e: KeyboardEvent) => {
    if (e.key !== 'Tab') return;
    const buttons = Array.from(dialogRef.current?.querySelectorAll<HTMLButtonElement>('button:not([disabled])') ?? []);
    if (buttons.length === 0) return;
    e.preventDefault();
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = e.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
    buttons[next].focus();
  };

  const boxStyle = (b: Box) => ({ left: b.left, top: b.top, width: b.width, height: b.height });
  const labels = guide.labels;
  return (
    <div className="guide-layer">
      {(current ? shade_boxes(spot, view) : shade_boxes(null, view)).map((b, i) => (
        <div key={i} className="guide-shade" style={boxStyle(b)} aria-hidden />
      ))}
      {current && spot && <div className="guide-spot" data-guide-spot={litName ?? undefined} style={boxStyle(spot)} aria-hidden />}
      <div ref={dialogRef} className="guide-dialog" role="dialog" aria-modal="true" aria-labelledby="guide-title"
        data-guide-step={current?.target ?? 'welcome'} onKeyDown={cycle}
        style={dialogTop !== null ? { top: dialogTop, bottom: 'auto' } : undefined}>
        {!current ? (
          <>
            <h2 id="guide-title">{guide.welcomeTitle}</h2>
            <p>{guide.welcomeText}</p>
            <div className="row-actions">
              <button type="button" onClick={onClose}>{labels.skip}</button>
              <button type="button" className="primary" onClick={() => setStep(1)}>{labels.start}</button>
            </div>
          </>
        ) : (
          <>
            <p className="guide-progress">{guide.progress(step, total)}</p>
            <h2 id="guide-title">{current.title}</h2>
            <p>{current.body}</p>
            <div className="guide-bar" aria-hidden><span style={{ width: `${(step / total) * 100}%` }} /></div>
            <div className="row-actions">
              <button type="button" onClick={onClose}>{labels.skip}</button>
              <button type="button" onClick={() => setStep(step - 1)}>{labels.back}</button>
              {step < total
                ? <button type="button" className="primary" onClick={() => setStep(step + 1)}>{labels.next}</button>
                : <button type="button" className="primary" onClick={onClose}>{labels.finish}</button>}
            </div>
          </>
        )}
      </div>
    </div>
  );
}
