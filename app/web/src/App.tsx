import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useI18n } from './i18n/I18nProvider';
import { inShell, invoke } from './shell';
import { ErrorNotice, type Notice } from './components/ErrorNotice';
import { LanguageMenu } from './components/LanguageMenu';
import { HistoryIcon, InfoIcon, PhoneIcon, PhotosIcon, ReviewIcon, FolderPlusIcon } from './components/icons';
import { usePolling } from './hooks';
import { badgeText } from './lib/format';
import { Latest, WAITING_COUNT_POLL_MS } from './lib/timers';
import { waitingCount } from './lib/review';
import { FOLDER_LIMIT, usePhotos } from './screens/photos/usePhotos';
import { PhotosScreen } from './screens/photos/PhotosScreen';
import { ReviewScreen } from './screens/ReviewScreen';
import { PhoneScreen } from './screens/PhoneScreen';
import { HistoryScreen } from './screens/HistoryScreen';
import { InfoScreen } from './screens/InfoScreen';
import type { FolderInfo } from './types';

export type Screen = 'photos' | 'phone' | 'review' | 'history' | 'info';
const RAIL: { screen: Exclude<Screen, 'info'>; icon: ReactNode }[] = [
  { screen: 'photos', icon: <PhotosIcon /> },
  { screen: 'phone', icon: <PhoneIcon /> },
  { screen: 'review', icon: <ReviewIcon /> },
  { screen: 'history', icon: <HistoryIcon /> },
];

// The number of choices waiting in every open folder, for the rail's badge.
// A round whose answers come back after the folder list changed, or in which
// any folder fails, changes nothing.
function useWaitingCount(folders: readonly FolderInfo[]): number {
  const shell = inShell();
  const [count, setCount] = useState(0);
  const ids = folders.map((f) => f.id);
  const key = ids.join('\n');
  const latest = useRef(new Latest());

  useEffect(() => {
    latest.current.invalidate();
    if (!shell || ids.length === 0) setCount(0);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shell, key]);

  usePolling(
    () => {
      const ticket = latest.current.next();
      Promise.all(ids.map((folderId) => invoke('session_overview', { folderId }))).then(
        (views) => {
          if (latest.current.isCurrent(ticket)) setCount(waitingCount(views));
        },
        () => {
          // The badge keeps its previous number.
        },
      );
    },
    WAITING_COUNT_POLL_MS,
    shell && ids.length > 0,
    [key],
  );
  return count;
}

export function App() {
  const { t } = useI18n();
  const shell = inShell();
  const [screen, setScreen] = useState<Screen>('photos');
  const [frameNotice, setFrameNotice] = useState<Notice | null>(null);
  const [phoneCount, setPhoneCount] = useState(0);
  const photos = usePhotos(setFrameNotice);
  const reviewCount = useWaitingCount(photos.folders);
  const headingRef = useRef<HTMLHeadingElement>(null);
  const firstDisplay = useRef(true);

  // After the first display, a new screen moves focus to its heading so
  // that assistive technology announces it.
  useEffect(() => {
    if (firstDisplay.current) {
      firstDisplay.current = false;
      return;
    }
    headingRef.current?.focus();
  }, [screen]);

  const go = useCallback(
    (next: Screen) => {
      setScreen(next);
      photos.inspect(null);
    },
    [photos],
  );

  const folderRefs = photos.folders.map((f) => ({ id: f.id, name: f.name }));

  let content: ReactNode;
  if (screen === 'photos') {
    content = <PhotosScreen photos={photos} />;
  } else if (screen === 'info') {
    content = <InfoScreen setFrameNotice={setFrameNotice} />;
  } else if (!shell) {
    content = <p className="browser-note">{t(`browser.${screen}`)}</p>;
  } else if (screen === 'review') {
    content = <ReviewScreen folders={folderRefs} onChooseFolder={() => go('photos')} onConnectPhone={() => go('phone')} />;
  } else if (screen === 'phone') {
    content = <PhoneScreen folders={folderRefs} onChooseFolder={() => go('photos')} onPhoneCount={setPhoneCount} />;
  } else {
    content = <HistoryScreen />;
  }

  const showAdd = screen === 'photos' && photos.folders.length > 0;

  return (
    <div className="app">
      <nav className="rail" aria-label={t('nav.label')}>
        <img className="brand" src="/icon-192.png" alt="" width={36} height={36} />
        <ul className="rail-list">
          {RAIL.map(({ screen: id, icon }) => {
            const active = screen === id;
            const waiting = id === 'review' && reviewCount > 0;
            return (
              <li key={id}>
                <button
                  type="button"
                  className={active ? 'rail-item active' : 'rail-item'}
                  aria-current={active ? 'page' : undefined}
                  aria-label={waiting ? t('nav.reviewWaiting', { count: reviewCount }) : undefined}
                  title={t(`nav.${id}`)}
                  onClick={() => go(id)}
                >
                  {icon}
                  <span className="rail-text">{t(`nav.${id}`)}</span>
                  {waiting && (
                    <span className="badge" aria-hidden="true">
                      {badgeText(reviewCount)}
                    </span>
                  )}
                </button>
              </li>
            );
          })}
        </ul>
        <div className="rail-footer">
          <button
            type="button"
            className={screen === 'info' ? 'rail-item active' : 'rail-item'}
            aria-current={screen === 'info' ? 'page' : undefined}
            title={t('info.label')}
            onClick={() => go('info')}
          >
            <InfoIcon />
            <span className="rail-text">{t('info.label')}</span>
          </button>
          <LanguageMenu />
          <p className={phoneCount > 0 ? 'phone-line connected' : 'phone-line'} title={phoneCount === 0 ? t('rail.noPhone') : t('rail.phones', { count: phoneCount })}>
            <span className="phone-dot" aria-hidden="true" />
            <span className="rail-text">{phoneCount === 0 ? t('rail.noPhone') : t('rail.phones', { count: phoneCount })}</span>
          </p>
        </div>
      </nav>
      <main className="main">
        <header className="screen-header">
          <div className="screen-heading">
            <h1 ref={headingRef} tabIndex={-1} className="screen-title">
              {t(`title.${screen}`)}
            </h1>
            <p className="screen-sub">{t(`sub.${screen}`)}</p>
          </div>
          {showAdd && (
            <button
              type="button"
              className="button primary"
              disabled={!shell || photos.busy || photos.folders.length >= FOLDER_LIMIT}
              onClick={() => void photos.choose()}
            >
              <FolderPlusIcon />
              {photos.busy ? t('common.working') : t('photos.add')}
            </button>
          )}
        </header>
        <ErrorNotice notice={frameNotice} />
        {content}
      </main>
    </div>
  );
}
