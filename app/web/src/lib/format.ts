// Formatting of counts, countdowns and dates in the interface's language.
import type { Language } from '../i18n/translate';

export function formatNumber(value: number, language: Language): string {
  try {
    return new Intl.NumberFormat(language).format(value);
  } catch {
    return String(value);
  }
}

export function formatPercent(percent: number, language: Language): string {
  try {
    return new Intl.NumberFormat(language, { style: 'percent', maximumFractionDigits: 0 }).format(percent / 100);
  } catch {
    return `${percent}%`;
  }
}

// Whole minutes without a leading zero, then two-digit seconds: 5:00, 0:59.
export function formatRemaining(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function remainingSeconds(expiresAtUnix: number, nowSecs: number): number {
  return expiresAtUnix - nowSecs;
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function sameLocalDay(aSecs: number, bSecs: number): boolean {
  const a = new Date(aSecs * 1000);
  const b = new Date(bSecs * 1000);
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// A numeric day, an abbreviated month name and a numeric year, in the
// order and words of the language ("12 Mar 2026", "12 mars 2026").
export function formatDate(secs: number, language: Language): string {
  const date = new Date(secs * 1000);
  try {
    return new Intl.DateTimeFormat(language, { day: 'numeric', month: 'short', year: 'numeric' }).format(date);
  } catch {
    return date.toDateString();
  }
}

export const LIST_SEPARATOR = ', ';
export const DETAIL_SEPARATOR = ' · ';

export function badgeText(count: number): string {
  return count > 99 ? '99+' : String(count);
}
