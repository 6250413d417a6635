import { useEffect, useId, useRef } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { useModal } from '../../components/useModal';
import { IconButton } from '../../components/IconButton';
import { CloseIcon } from '../../components/icons';
import type { ImageInfo } from '../../types';
import { ImagePreview } from './ImagePreview';

export function InspectDialog({ folderId, image, onClose }: { folderId: string; image: ImageInfo; onClose(): void }) {
  const { t } = useI18n();
  const titleId = useId();
  const dialogRef = useModal(onClose);
  const closeRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    closeRef.current?.querySelector('button')?.focus();
  }, []);

  return (
    <dialog
      ref={dialogRef}
      className="dialog inspect"
      aria-labelledby={titleId}
      // A click on the backdrop lands on the dialog element itself; clicks on
      // the content land on its children.
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="inspect-body">
        <header className="inspect-header">
          <h2 id={titleId} className="dialog-title" title={image.filename}>
            {image.filename}
          </h2>
          <div ref={closeRef}>
            <IconButton label={t('preview.close')} icon={<CloseIcon />} onClick={onClose} />
          </div>
        </header>
        <ImagePreview folderId={folderId} image={image} detail />
        <p className="inspect-note">{t('preview.note')}</p>
      </div>
    </dialog>
  );
}
