// The pairing code's drawing: the invitation text as a QR code of the
// smallest version that holds it, error correction M, one byte-mode segment
// (the payload is ASCII), with a quiet zone of 4 modules on every side.
import qrcode from 'qrcode-generator';

export const QUIET_ZONE = 4;

// The dark modules, row by row, or null when the text cannot be encoded.
export function qrModules(text: string): boolean[][] | null {
  try {
    const code = qrcode(0, 'M');
    code.addData(text, 'Byte');
    code.make();
    const n = code.getModuleCount();
    return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => code.isDark(r, c)));
  } catch {
    return null;
  }
}

// One 1x1 square per dark module, the module in row r and column c at
// (c + 4, r + 4), for an SVG whose view box is n + 8 units square.
export function qrPath(modules: boolean[][]): string {
  let d = '';
  modules.forEach((row, r) =>
    row.forEach((dark, c) => {
      if (dark) d += `M${c + QUIET_ZONE} ${r + QUIET_ZONE}h1v1h-1z`;
    }),
  );
  return d;
}
