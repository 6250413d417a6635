import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { useModal } from '../../components/useModal';
import { invoke } from '../../shell';
import { checkFolderName, clipFolderName } from '../../lib/names';
import type { MessageKey } from '../../i18n/en';

export function NewFolderDialog({
  folderId,
  folderName,
  onCreated,
  onCancel,
}: {
  folderId: string;
  folderName: string;
  onCreated(name: string, subfolders: string[]): void;
  onCancel(): void;
}) {
  const { t } = useI18n();
  const titleId = useId();
  const inputId = useId();
  const helpId = useId();
  const [name, setName] = useState('');
  const [error, setError] = useState<MessageKey | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const dialogRef = useModal(() => {
    if (!busyRef.current) onCancel();
  });

  useEffect(() => {
    inputRef.current?.focus();
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busyRef.current) return;
    const trimmed = checkFolderName(name);
    if (trimmed === null) {
      setError('photos.errNameInvalid');
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      // Sent as typed; the desktop trims and checks it again itself.
      const subfolders = await invoke('create_subfolder', { folderId, name });
      busyRef.current = false;
      onCreated(trimmed, subfolders);
    } catch (failure) {
      setError(failure === 'invalid_name' ? 'photos.errNameInvalid' : failure === 'already_exists' ? 'photos.errNameExists' : 'photos.errCreate');
      busyRef.current = false;
      setBusy(false);
    }
  };

  return (
    <dialog ref={dialogRef} className="dialog" aria-labelledby={titleId}>
      <form className="dialog-body" onSubmit={submit} noValidate>
        <h2 id={titleId} className="dialog-title">
          {t('photos.newFolderTitle', { name: folderName })}
        </h2>
        <label className="field-label" htmlFor={inputId}>
          {t('photos.folderName')}
        </label>
        <input
          ref={inputRef}
          id={inputId}
          className="text-input"
          type="text"
          value={name}
          autoComplete="off"
          spellCheck={false}
          aria-invalid={error !== null}
          aria-describedby={helpId}
          onChange={(event) => {
            setName(clipFolderName(event.target.value));
            setError(null);
          }}
        />
        {error ? (
          <p id={helpId} className="field-help error" role="alert">
            {t(error)}
          </p>
        ) : (
          <p id={helpId} className="field-help">
            {t('photos.folderNameHint')}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" className="button" disabled={busy} onClick={onCancel}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="button primary" disabled={busy}>
            {busy ? t('common.working') : t('photos.create')}
          </button>
        </div>
      </form>
    </dialog>
  );
}
