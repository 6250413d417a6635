import { useI18n } from '../i18n/I18nProvider';
import { inShell, invoke } from '../shell';
import { notice, type Notice } from '../components/ErrorNotice';
import { ShieldIcon } from '../components/icons';

export const APP_VERSION = '0.1.0';
export const APP_BUILD = '261101.1938';

export function InfoScreen({ setFrameNotice }: { setFrameNotice(n: Notice | null): void }) {
  const { t } = useI18n();
  const openTrash = () => {
    invoke('open_trash').catch((error) => setFrameNotice(notice('history.errOpenTrash', error)));
  };
  return (
    <div className="screen info">
      <section className="card info-card" aria-label={t('info.title')}>
        <h2 className="card-title">{t('info.title')}</h2>
        <ul className="promises">
          {(['info.review', 'info.trash', 'info.undo'] as const).map((key) => (
            <li key={key}>
              <ShieldIcon />
              <span>{t(key)}</span>
            </li>
          ))}
        </ul>
        {inShell() && (
          <button type="button" className="button" onClick={openTrash}>
            {t('history.openTrash')}
          </button>
        )}
      </section>
      <p className="version muted">{t('info.version', { version: APP_VERSION, build: APP_BUILD })}</p>
    </div>
  );
}
