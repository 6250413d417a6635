import { Fragment, useState } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { inShell } from '../../shell';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { IconButton } from '../../components/IconButton';
import { FolderIcon, FolderPlusIcon, RefreshIcon, RemoveIcon, WarningIcon } from '../../components/icons';
import { formatNumber } from '../../lib/format';
import type { PhotosState } from './usePhotos';
import { ImagePreview } from './ImagePreview';
import { InspectDialog } from './InspectDialog';
import { NewFolderDialog } from './NewFolderDialog';

export function PhotosScreen({ photos }: { photos: PhotosState }) {
  const { t, language } = useI18n();
  const shell = inShell();
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [newFolderOpen, setNewFolderOpen] = useState(false);
  const { folders, selected, busy } = photos;

  return (
    <div className="screen photos">
      {!shell && <p className="browser-note">{t('browser.photos')}</p>}

      {folders.length === 0 ? (
        <section className="card empty-state">
          <img className="empty-mark" src="/logo-symbol.png" alt="" width={96} height={96} />
          <h2 className="card-title">{t('photos.emptyTitle')}</h2>
          <p className="muted">{t('photos.emptyBody')}</p>
          <button type="button" className="button primary" disabled={!shell || busy} onClick={() => void photos.choose()}>
            {busy ? t('common.working') : t('common.chooseFolder')}
          </button>
        </section>
      ) : (
        <ul className="folder-list" aria-label={t('photos.listLabel')}>
          {folders.map((folder) => {
            const isSelected = folder.id === selected?.id;
            return (
              <li key={folder.id} className={isSelected ? 'folder-card selected' : 'folder-card'}>
                <button
                  type="button"
                  className="folder-pick"
                  aria-pressed={isSelected}
                  disabled={busy}
                  onClick={() => photos.select(folder.id)}
                >
                  <FolderIcon />
                  <span className="folder-text">
                    <span className="folder-name" title={folder.name}>
                      {folder.name}
                    </span>
                    <span className="folder-count">{t('photos.count', { count: folder.images.length })}</span>
                  </span>
                </button>
                {isSelected && (
                  <span className="folder-actions">
                    <IconButton label={t('photos.newFolder')} icon={<FolderPlusIcon />} disabled={busy || !shell} onClick={() => setNewFolderOpen(true)} />
                    <IconButton label={t('photos.checkAgain')} icon={<RefreshIcon />} disabled={busy} onClick={() => void photos.rescan()} />
                    <IconButton label={t('photos.removeFolder')} icon={<RemoveIcon />} danger disabled={busy} onClick={() => setConfirmRemove(true)} />
                  </span>
                )}
              </li>
            );
          })}
        </ul>
      )}

      {selected && (
        <section className="folder-area" aria-label={t('photos.inFolder', { name: selected.name })}>
          {photos.createdName !== null && (
            <p className="note success" role="status">
              {t('photos.created', { name: photos.createdName })}
            </p>
          )}
          {photos.diskBlocked && (
            <div className="card access-card">
              <div className="access-icon">
                <WarningIcon />
              </div>
              <div className="access-text">
                <h2 className="card-title">{t('photos.diskAccessTitle')}</h2>
                <p>{t('photos.diskAccessBody')}</p>
                <div className="button-row">
                  <button type="button" className="button primary" onClick={photos.openDiskAccessSettings}>
                    {t('photos.diskAccessOpen')}
                  </button>
                  <button type="button" className="button" onClick={photos.checkDiskAccess}>
                    {t('photos.checkAgain')}
                  </button>
                </div>
              </div>
            </div>
          )}
          <p className={photos.subfolders.length > 0 ? 'subfolders chip-line' : 'subfolders'}>
            {photos.subfolders.length > 0 ? (
              <>
                <span className="muted">{t('photos.foldersInside')}</span>{' '}
                {photos.subfolders.map((name, i) => (
                  <Fragment key={name}>
                    {i > 0 && ' '}
                    <span className="chip">{name}</span>
                  </Fragment>
                ))}
              </>
            ) : (
              <span className="muted">{t('photos.noFoldersInside')}</span>
            )}
          </p>
          <p className="notes muted">
            {t('photos.neverChanged')}
            {selected.skipped > 0 && ` ${t('photos.skipped')}`}
            {selected.truncated && ` ${t('photos.truncated', { count: formatNumber(selected.images.length, language) })}`}
          </p>
          {selected.images.length === 0 ? (
            <p className="card empty-line">{t('photos.none')}</p>
          ) : (
            <>
              <ul className="grid">
                {selected.images.slice(0, photos.pageCount).map((image) => (
                  <li key={`${selected.id}/${image.id}`}>
                    <button
                      type="button"
                      className="tile"
                      aria-label={t('photos.inspect', { name: image.filename })}
                      onClick={() => photos.inspect(image)}
                    >
                      <ImagePreview folderId={selected.id} image={image} />
                      <span className="tile-name" title={image.filename}>
                        {image.filename}
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
              {selected.images.length > photos.pageCount && (
                <div className="more-row">
                  <button type="button" className="button" onClick={photos.showMore}>
                    {t('photos.more', { count: formatNumber(selected.images.length - photos.pageCount, language) })}
                  </button>
                </div>
              )}
            </>
          )}
        </section>
      )}

      {selected && photos.inspecting && (
        <InspectDialog folderId={selected.id} image={photos.inspecting} onClose={() => photos.inspect(null)} />
      )}
      {selected && confirmRemove && (
        <ConfirmDialog
          title={t('photos.removeTitle', { name: selected.name })}
          message={t('photos.removeMessage')}
          confirmLabel={t('photos.removeFolder')}
          busy={busy}
          onConfirm={() => void photos.remove().finally(() => setConfirmRemove(false))}
          onCancel={() => {
            if (!busy) setConfirmRemove(false);
          }}
        />
      )}
      {selected && newFolderOpen && (
        <NewFolderDialog
          folderId={selected.id}
          folderName={selected.name}
          onCreated={(name, names) => {
            photos.folderCreated(name, names);
            setNewFolderOpen(false);
          }}
          onCancel={() => setNewFolderOpen(false)}
        />
      )}
    </div>
  );
}
