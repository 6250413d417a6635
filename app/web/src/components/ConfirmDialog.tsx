import { useEffect, useId, useRef, type ReactNode } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { useModal } from './useModal';

export interface ConfirmDialogProps {
  title: string;
  message: ReactNode;
  confirmLabel: string;
  busy?: boolean;
  onConfirm(): void;
  onCancel(): void;
}

// A modal question with a safe default: focus starts on Cancel. Escape asks
// the owner to cancel (also while busy) instead of closing by itself.
export function ConfirmDialog({ title, message, confirmLabel, busy = false, onConfirm, onCancel }: ConfirmDialogProps) {
  const { t } = useI18n();
  const titleId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const dialogRef = useModal(onCancel);

  useEffect(() => {
    cancelRef.current?.focus();
  }, []);

  return (
    <dialog ref={dialogRef} className="dialog confirm" aria-labelledby={titleId}>
      <div className="dialog-body">
        <h2 id={titleId} className="dialog-title">
          {title}
        </h2>
        <div className="dialog-message">{message}</div>
        <div className="dialog-actions">
          <button ref={cancelRef} type="button" className="button" disabled={busy} onClick={onCancel}>
            {t('common.cancel')}
          </button>
          <button type="button" className="button danger" disabled={busy} onClick={onConfirm}>
            {busy ? t('common.working') : confirmLabel}
          </button>
        </div>
      </div>
    </dialog>
  );
}
