import { useMemo } from 'react';
import qrcode from 'qrcode-generator';
import { useI18n } from '../i18n/I18nProvider';

export const QUIET_ZONE = 4;

// The dark modules of `text` as a QR code (smallest version that fits, error
// correction M, one byte-mode segment), or null when it cannot be encoded.
export function qrModules(text: string): boolean[][] | null {
  try {
    const code = qrcode(0, 'M');
    code.addData(text, 'Byte');
    code.make();
    const n = code.getModuleCount();
    const rows: boolean[][] = [];
    for (let r = 0; r < n; r++) {
      const row: boolean[] = [];
      for (let c = 0; c < n; c++) row.push(code.isDark(r, c));
      rows.push(row);
    }
    return rows;
  } catch {
    return null;
  }
}

// One 1x1 square per dark module, shifted by the quiet zone.
export function qrPath(modules: boolean[][]): string {
  let d = '';
  modules.forEach((row, r) =>
    row.forEach((dark, c) => {
      if (dark) d += `M${c + QUIET_ZONE} ${r + QUIET_ZONE}h1v1h-1z`;
    }),
  );
  return d;
}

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
