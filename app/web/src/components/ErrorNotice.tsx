import { useI18n } from '../i18n/I18nProvider';
import type { MessageKey } from '../i18n/en';

// One notice: the interface's own message, with the desktop's text (when the
// failure came with one) only as the tooltip.
export interface Notice {
  key: MessageKey;
  detail?: string;
}

export function notice(key: MessageKey, error?: unknown): Notice {
  return typeof error === 'string' ? { key, detail: error } : { key };
}

export function ErrorNotice({ notice }: { notice: Notice | null }) {
  const { t } = useI18n();
  if (!notice) return null;
  return (
    <p className="notice" role="alert" title={notice.detail}>
      {t(notice.key)}
    </p>
  );
}
