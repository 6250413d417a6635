import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import {
  makeTranslator,
  readPreference,
  resolveLanguage,
  writePreference,
  type Language,
  type Preference,
  type Translate,
} from './translate';

export interface I18n {
  t: Translate;
  language: Language;
  preference: Preference;
  setPreference(preference: Preference): void;
}

const I18nContext = createContext<I18n | null>(null);

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export function I18nProvider({ children }: { children: ReactNode }) {
  // Read once at start; afterwards the state is the truth and storage a copy.
  const [preference, setPreferenceState] = useState<Preference>(() => readPreference(storage()));
  const language = resolveLanguage(preference, typeof navigator === 'undefined' ? undefined : navigator.languages);
  const t = useMemo(() => makeTranslator(language), [language]);

  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const setPreference = useCallback((next: Preference) => {
    setPreferenceState(next);
    writePreference(storage(), next);
  }, []);

  const value = useMemo(() => ({ t, language, preference, setPreference }), [t, language, preference, setPreference]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n must be used inside I18nProvider');
  return value;
}
