// The translator and the language choice, as pure functions so that they can
// be checked without a page. The React provider in I18nProvider.tsx only
// holds the current preference and hands these out.
import { en, type Catalogue, type MessageKey } from './en';
import { fr } from './fr';
import { de } from './de';
import { es } from './es';
import { pt } from './pt';

export const LANGUAGES = ['en', 'fr', 'de', 'es', 'pt'] as const;
export type Language = (typeof LANGUAGES)[number];
export type Preference = 'system' | Language;

export const LANGUAGE_NAMES: Record<Language, string> = {
  en: 'English',
  fr: 'Français',
  de: 'Deutsch',
  es: 'Español',
  pt: 'Português',
};

export const CATALOGUES: Record<Language, Catalogue> = { en, fr, de, es, pt };

export const PREFERENCE_KEY = 'sorvane.language';

export type Params = Record<string, string | number>;

// Keys may be built at run time (`title.${screen}`), so the translator takes
// any string and answers the key itself when nothing matches.
export type Translate = (key: MessageKey | (string & {}), params?: Params) => string;

function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value);
}

export function isPreference(value: unknown): value is Preference {
  return value === 'system' || isLanguage(value);
}

// Reading storage can throw (storage disabled, sandboxed page): that reads as
// "system", as does any value that is not one of the six preferences.
export function readPreference(storage: Pick<Storage, 'getItem'> | undefined): Preference {
  try {
    const stored = storage?.getItem(PREFERENCE_KEY);
    return isPreference(stored) ? stored : 'system';
  } catch {
    return 'system';
  }
}

export function writePreference(storage: Pick<Storage, 'setItem'> | undefined, preference: Preference): void {
  try {
    storage?.setItem(PREFERENCE_KEY, preference);
  } catch {
    // A preference that cannot be kept still applies to this session.
  }
}

// "system" tries the browser's tags in order, each cut at its first "-" or
// "_" and lowercased ("DE_at" is German); nothing usable gives English.
export function resolveLanguage(preference: Preference, browserLanguages: readonly string[] | undefined): Language {
  if (preference !== 'system') return preference;
  for (const tag of browserLanguages ?? []) {
    const base = tag.toLowerCase().split(/[-_]/, 1)[0];
    if (isLanguage(base)) return base;
  }
  return 'en';
}

type PluralRulesFactory = (language: Language) => { select(n: number): string } | undefined;

const platformPluralRules: PluralRulesFactory = (language) => {
  try {
    return typeof Intl !== 'undefined' && Intl.PluralRules ? new Intl.PluralRules(language) : undefined;
  } catch {
    return undefined;
  }
};

// Only "_one" and "_other" keys exist, so every category but "one" ends up
// at "_other". Without platform rules, French counts 0 as one, as it does.
export function pluralCategory(language: Language, count: number, rules: PluralRulesFactory = platformPluralRules): 'one' | 'other' {
  const platform = rules(language);
  if (platform) return platform.select(count) === 'one' ? 'one' : 'other';
  if (count === 1) return 'one';
  if (language === 'fr' && count === 0) return 'one';
  return 'other';
}

function interpolate(text: string, params: Params): string {
  return text.replace(/\{(\w+)\}/g, (whole, word: string) =>
    Object.prototype.hasOwnProperty.call(params, word) ? String(params[word]) : whole,
  );
}

export function makeTranslator(
  language: Language,
  catalogues: Record<Language, Partial<Record<string, string>>> = CATALOGUES,
  rules: PluralRulesFactory = platformPluralRules,
): Translate {
  const current = catalogues[language];
  const english = catalogues.en;
  const lookup = (key: string): string | undefined => current[key] ?? english[key];
  return (key, params) => {
    let text: string | undefined;
    if (params && typeof params.count === 'number') {
      text = lookup(`${key}_${pluralCategory(language, params.count, rules)}`) ?? lookup(`${key}_other`);
    }
    text ??= lookup(key) ?? key;
    return params ? interpolate(text, params) : text;
  };
}
