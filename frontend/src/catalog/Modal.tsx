// A modal dialog of the community screens: opened as a modal <dialog>, closed by Escape, by a
// click on the backdrop or by its close button, except while `locked` (work under way). A dialog
// with a close button of its own among its actions goes without the corner one.
import { useEffect, useRef, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { useText } from '../i18n';

export function Modal({ label, locked, onClose, className, closeIcon = true, children }: {
  label: string;
  locked: boolean;
  onClose(): void;
  className?: string;
  closeIcon?: boolean;
  children: ReactNode;
}) {
  const { t } = useText();
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (dialog && typeof dialog.showModal === 'function' && !dialog.open) dialog.showModal();
  }, []);
  const close = () => { if (!locked) onClose(); };
  return (
    <dialog ref={ref} className={'community-dialog ' + (className ?? '')} aria-label={label}
      onCancel={(e) => { e.preventDefault(); close(); }}
      onClick={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div className="community-dialog-body">
        {closeIcon && (
          <button type="button" className="icon-button community-dialog-close" aria-label={t('Закрыть')} title={t('Закрыть')}
            disabled={locked} onClick={close}>
            <X size={16} aria-hidden />
          </button>
        )}
        {children}
      </div>
    </dialog>
  );
}
