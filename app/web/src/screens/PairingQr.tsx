import { useMemo } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { QUIET_ZONE, qrModules, qrPath } from '../lib/qr';

export function PairingQr({ text, label }: { text: string; label: string }) {
  const { t } = useI18n();
  const modules = useMemo(() => qrModules(text), [text]);
  if (!modules) return <p className="qr-failed">{t('pair.qrFailed')}</p>;
  const size = modules.length + 2 * QUIET_ZONE;
  return (
    <svg className="qr" role="img" aria-label={label} viewBox={`0 0 ${size} ${size}`} shapeRendering="crispEdges">
      <rect width={size} height={size} fill="#fff" />
      <path d={qrPath(modules)} fill="#000" />
    </svg>
  );
}
