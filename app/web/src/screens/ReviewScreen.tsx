import { Fragment, useCallback, useRef, useState } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { invoke } from '../shell';
import { ErrorNotice, notice, type Notice } from '../components/ErrorNotice';
import { usePolling } from '../hooks';
import { Latest, REVIEW_POLL_MS } from '../lib/timers';
import { choicesOf, describeChoice, hasLeftAlone, shownFolder, trashCount } from '../lib/review';
import type { ItemReport, SessionView } from '../types';

export interface FolderRef {
  id: string;
  name: string;
}

export function ReviewScreen({
  folders,
  onChooseFolder,
  onConnectPhone,
}: {
  folders: FolderRef[];
  onChooseFolder(): void;
  onConnectPhone(): void;
}) {
  const { t, preference } = useI18n();
  const [chosenId, setChosenId] = useState('');
  const [overview, setOverview] = useState<SessionView | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [screenNotice, setScreenNotice] = useState<Notice | null>(null);
  const [results, setResults] = useState<ItemReport[]>([]);
  const latest = useRef(new Latest());

  const shown = shownFolder(folders, chosenId);
  const shownId = shown?.id ?? '';
  const overviewOnScreen = overview && overview.folderId === shownId ? overview : null;
  // The folder on screen now, for answers to requests made for another one:
  // the folder buttons stay enabled while an apply or a removal runs, and
  // what answers for a folder no longer shown must not reach the screen.
  const shownNow = useRef(shownId);
  shownNow.current = shownId;
  const stillShown = (folderId: string) => shownNow.current === folderId;

  const load = useCallback(async () => {
    // A reload that an apply or a removal in a folder no longer shown ends
    // with is not made: its ticket would drop the shown folder's own load.
    if (shownNow.current !== shownId) return;
    const ticket = latest.current.next();
    if (!shownId) {
      setOverview(null);
      return;
    }
    try {
      const view = await invoke('session_overview', { folderId: shownId });
      if (latest.current.isCurrent(ticket)) setOverview(view);
    } catch (error) {
      // The last overview stays on screen; only the notice tells.
      if (latest.current.isCurrent(ticket)) setScreenNotice(notice('session.errLoad', error));
    }
  }, [shownId]);

  usePolling(() => void load(), REVIEW_POLL_MS, true, [shownId, preference]);

  const choose = (id: string) => {
    setChosenId(id);
    setConfirming(false);
    setResults([]);
  };

  const discard = async (imageId: string) => {
    const folderId = shownId;
    setBusy(true);
    setScreenNotice(null);
    setConfirming(false);
    try {
      await invoke('discard_pending_decision', { folderId, imageId });
      await load();
    } catch (error) {
      if (stillShown(folderId)) setScreenNotice(notice('session.errDiscard', error));
    } finally {
      setBusy(false);
    }
  };

  const apply = async () => {
    if (!overviewOnScreen) return;
    // The revision on screen goes with the request, so a change recorded by
    // a phone in the meantime makes the desktop refuse the batch.
    const expectedRevision = overviewOnScreen.revision;
    const folderId = shownId;
    setBusy(true);
    setScreenNotice(null);
    setResults([]);
    try {
      const reports = await invoke('confirm_pending_batch', { folderId, expectedRevision });
      if (stillShown(folderId)) setResults(reports);
    } catch (error) {
      if (stillShown(folderId)) setScreenNotice(notice('session.errApply', error));
    }
    if (stillShown(folderId)) {
      setConfirming(false);
      await load();
    }
    setBusy(false);
  };

  if (!shown) {
    return (
      <div className="screen review">
        <section className="card empty-state">
          <h2 className="card-title">{t('session.emptyTitle')}</h2>
          <p className="muted">{t('session.emptyBody')}</p>
          <button type="button" className="button primary" onClick={onChooseFolder}>
            {t('common.chooseFolder')}
          </button>
        </section>
      </div>
    );
  }

  const choices = choicesOf(overviewOnScreen);
  const trash = trashCount(choices);
  const applyLabel = `${t('session.apply', { count: choices.length })}${trash > 0 ? ` ${t('session.applyTrash', { count: trash })}` : ''}…`;

  return (
    <div className="screen review">
      <ErrorNotice notice={screenNotice} />
      {folders.length > 1 && (
        <div className="segmented" role="group" aria-label={t('session.folders')}>
          {folders.map((folder) => (
            <button
              key={folder.id}
              type="button"
              className="segment"
              aria-pressed={folder.id === shownId}
              title={folder.name}
              onClick={() => choose(folder.id)}
            >
              {folder.name}
            </button>
          ))}
        </div>
      )}

      {overviewOnScreen && (
        <section className="card overview" aria-label={t('session.for', { name: overviewOnScreen.folderName })}>
          <div className="card-head">
            <div>
              <h2 className="card-title">{overviewOnScreen.folderName}</h2>
              <p className="muted">
                {t('photos.count', { count: overviewOnScreen.imageCount })}
                {' · '}
                {t('session.choices', { count: choices.length })}
              </p>
            </div>
            <button type="button" className="button" disabled={busy} onClick={() => void load()}>
              {t('common.refresh')}
            </button>
          </div>
          <p className={overviewOnScreen.destinations.length > 0 ? 'destinations chip-line' : 'destinations'}>
            {overviewOnScreen.destinations.length > 0 ? (
              <>
                <span className="muted">{t('session.destinations')}</span>{' '}
                {overviewOnScreen.destinations.map((d, i) => (
                  <Fragment key={d.id}>
                    {i > 0 && ' '}
                    <span className="chip">{d.name}</span>
                  </Fragment>
                ))}
              </>
            ) : (
              <span className="muted">{t('session.noDestinations', { name: overviewOnScreen.folderName })}</span>
            )}
          </p>
        </section>
      )}

      <section className="card" aria-label={t('session.reviewLabel')}>
        <h2 className="card-title">{t('title.review')}</h2>
        <p className="muted">{t('session.reviewIntro')}</p>
        {!overviewOnScreen ? null : choices.length === 0 ? (
          <div className="empty-line">
            <p>{t('session.noChoices')}</p>
            <button type="button" className="button" onClick={onConnectPhone}>
              {t('title.phone')}
            </button>
          </div>
        ) : (
          <ul className="rows">
            {choices.map((choice) => {
              const description = describeChoice(choice);
              return (
                <li key={choice.imageId} className="row">
                  <div className="row-text">
                    <span className="row-title" title={choice.filename}>
                      {choice.filename}
                    </span>
                    <span className={choice.action === 'delete' ? 'row-sub trash' : 'row-sub'}>{t(description.key, description.params)}</span>
                  </div>
                  <button type="button" className="button small" disabled={busy} onClick={() => void discard(choice.imageId)}>
                    {t('session.removeChoice')}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        {choices.length > 0 && !confirming && (
          <div className="apply-row">
            <button type="button" className="button primary" disabled={busy} onClick={() => setConfirming(true)}>
              {applyLabel}
            </button>
          </div>
        )}
        {confirming && overviewOnScreen && (
          <div className="confirm-inline" role="group" aria-label={t('session.confirmLabel')}>
            <p className="confirm-title">
              <strong>{t('session.confirmTitle', { count: choices.length })}</strong>
            </p>
            <p className="muted">{t('session.confirmNote')}</p>
            <div className="button-row">
              <button type="button" className="button primary" disabled={busy} onClick={() => void apply()}>
                {busy ? t('session.applying') : t('session.applyNow')}
              </button>
              <button type="button" className="button" disabled={busy} onClick={() => setConfirming(false)}>
                {t('session.keepReviewing')}
              </button>
            </div>
          </div>
        )}
        {hasLeftAlone(overviewOnScreen) && <p className="note">{t('session.leftAlone')}</p>}
      </section>

      {results.length > 0 && (
        <section className="card" aria-label={t('session.results')}>
          <h2 className="card-title">{t('session.results')}</h2>
          <ul className="rows">
            {results.map((report) => (
              <li key={report.operationId} className="row">
                <div className="row-text">
                  <span className="row-title" title={report.filename}>
                    {report.filename}
                  </span>
                  <span className={report.status === 'failed' ? 'row-sub warning' : 'row-sub'} title={report.message}>
                    {t(report.status === 'failed' ? 'session.itemFailed' : report.status === 'already_applied' ? 'session.itemAlready' : 'session.itemApplied')}
                  </span>
                </div>
                <span className={report.status === 'failed' ? 'pill warning' : 'pill'}>
                  {t(report.status === 'failed' ? 'common.needsAttention' : 'common.done')}
                </span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}
