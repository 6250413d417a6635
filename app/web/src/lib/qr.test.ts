import { expect, test } from 'vitest';
import { QUIET_ZONE, qrModules, qrPath } from './qr';

const payload = JSON.stringify({
  version: 2,
  desktopId: 'desktop-3f9a1c7e5b2d48a6',
  endpoint: 'https://192.168.1.20:48620',
  certificateFingerprint: '3f9a1c7e5b2d48a6c0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7',
  pairingToken: 'q3Jt7lO0m5mS8u9nXlQ0Zb4c2yS6v1wR5e8tY7uI3oP',
  expiresAt: '2026-03-12T10:05:00Z',
});

test('an invitation fits the smallest version with level M and draws one square per dark module', () => {
  const modules = qrModules(payload)!;
  // 280 bytes at level M need version 12 (65 modules a side); 11 holds 251.
  expect(payload).toHaveLength(280);
  expect(modules).toHaveLength(65);
  const dark = modules.flat().filter(Boolean).length;
  const path = qrPath(modules);
  expect(path.match(/M/g)).toHaveLength(dark);
  // The top-left finder pattern starts at the quiet zone.
  expect(path.startsWith(`M${QUIET_ZONE} ${QUIET_ZONE}h1v1h-1z`)).toBe(true);
});

test('a text too long for any version gives no drawing', () => {
  expect(qrModules('x'.repeat(3000))).toBeNull();
});
