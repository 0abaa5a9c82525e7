// The confirmation asked before destructive actions: one request at a time, answered true only
// by the confirm button.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { Trash2 } from 'lucide-react';
import { useText } from '../i18n';

export interface ConfirmRequest {
  title: string;
  // Left out where the title already asks the whole question.
  description?: string;
  subject?: string;
  confirmLabel: string;
}

type Confirm = (request: ConfirmRequest) => Promise<boolean>;
const Context = createContext<Confirm>(async () => false);

export function useConfirm(): Confirm {
  return useContext(Context);
}

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const { t } = useText();
  const [request, setRequest] = useState<ConfirmRequest | null>(null);
  const pending = useRef<((answer: boolean) => void) | null>(null);
  const returnFocus = useRef<Element | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const dialogRef = useRef<HTMLDialogElement>(null);

  const answer = useCallback((value: boolean) => {
    const resolve = pending.current;
    pending.current = null;
    setRequest(null);
    resolve?.(value);
    const focus = returnFocus.current as HTMLElement | null;
    returnFocus.current = null;
    focus?.focus?.();
  }, []);

  const confirm = useCallback<Confirm>((next) => {
    if (pending.current) return Promise.resolve(false);
    returnFocus.current = document.activeElement;
    return new Promise<boolean>((resolve) => {
      pending.current = resolve;
      setRequest(next);
    });
  }, []);

  useEffect(() => () => {
    pending.current?.(false);
    pending.current = null;
  }, []);

  useEffect(() => {
    if (!request) return;
    const dialog = dialogRef.current;
    if (dialog && typeof dialog.showModal === 'function' && !dialog.open) dialog.showModal();
    cancelRef.current?.focus();
  }, [request]);

  return (
    <Context.Provider value={confirm}>
      {children}
      {request && (
        <dialog
          ref={dialogRef}
          className="confirm-dialog"
          aria-labelledby="confirm-dialog-title"
          onCancel={(e) => { e.preventDefault(); answer(false); }}
          onClose={() => { if (pending.current) answer(false); }}
        >
          <h2 id="confirm-dialog-title">{request.title}</h2>
          {request.description && request.description !== request.title && <p>{request.description}</p>}
          {request.subject && <p className="confirm-subject">{request.subject}</p>}
          <div className="row-actions">
            <button type="button" ref={cancelRef} onClick={() => answer(false)}>{t('Отмена')}</button>
            <button type="button" className="danger" onClick={() => answer(true)}>
              <Trash2 size={16} aria-hidden /> {request.confirmLabel}
            </button>
          </div>
        </dialog>
      )}
    </Context.Provider>
  );
}
