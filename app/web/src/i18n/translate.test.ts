import { describe, expect, test } from 'vitest';
import { makeTranslator, pluralCategory, readPreference, resolveLanguage, writePreference, type Language, type Preference } from './translate';

const noPlatformRules = () => undefined;

describe('language choice', () => {
  test.each<[Preference, string[] | undefined, Language]>([
    ['system', ['pt-BR', 'en-US'], 'pt'],
    ['system', ['zh-Hans'], 'en'],
    ['system', ['DE_at'], 'de'],
    ['system', ['it-IT', 'FR'], 'fr'],
    ['system', [], 'en'],
    ['system', undefined, 'en'],
    ['es', ['de-DE'], 'es'],
  ])('preference %s with browser languages %j resolves to %s', (preference, browser, expected) => {
    expect(resolveLanguage(preference, browser)).toBe(expected);
  });

  test.each<[string | null, Preference]>([
    ['fr', 'fr'],
    ['system', 'system'],
    ['it', 'system'],
    ['', 'system'],
    ['EN', 'system'],
    [null, 'system'],
  ])('a stored %j reads as %s', (stored, expected) => {
    expect(readPreference({ getItem: () => stored })).toBe(expected);
  });

  test('storage that fails reads as system and ignores writes', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    };
    expect(readPreference(broken)).toBe('system');
    expect(() => writePreference(broken, 'de')).not.toThrow();
    expect(readPreference(undefined)).toBe('system');
  });

  test('a written preference is stored under sorvane.language', () => {
    const stored = new Map<string, string>();
    writePreference({ setItem: (k, v) => void stored.set(k, v) }, 'pt');
    expect([...stored]).toEqual([['sorvane.language', 'pt']]);
  });
});

describe('plurals', () => {
  test.each<[Language, number, string]>([
    ['en', 1, '1 photo'],
    ['en', 0, '0 photos'],
    ['en', 2, '2 photos'],
    ['fr', 0, '0 photo'],
    ['fr', 1, '1 photo'],
    ['fr', 2, '2 photos'],
    ['de', 1, '1 Foto'],
    ['de', 0, '0 Fotos'],
  ])('%s photos.count with %d reads %j', (language, count, expected) => {
    expect(makeTranslator(language)('photos.count', { count })).toBe(expected);
  });

  test.each<[Language, number, 'one' | 'other']>([
    ['en', 1, 'one'],
    ['en', 0, 'other'],
    ['fr', 0, 'one'],
    ['fr', 1, 'one'],
    ['fr', 2, 'other'],
    ['pt', 5, 'other'],
  ])('without platform rules, %s %d is %s', (language, count, expected) => {
    expect(pluralCategory(language, count, noPlatformRules)).toBe(expected);
  });

  test('French counts 0 as one with the fallback rules too', () => {
    expect(makeTranslator('fr', undefined, noPlatformRules)('photos.count', { count: 0 })).toBe('0 photo');
  });

  test('a category other than one falls through to _other', () => {
    const rules = () => ({ select: () => 'few' });
    expect(makeTranslator('en', undefined, rules)('photos.count', { count: 3 })).toBe('3 photos');
  });
});

describe('lookup and fallbacks', () => {
  const catalogues = {
    en: { 'a.only': 'English only', 'a.both': 'English both', 'n.count_one': '{count} thing', 'n.count_other': '{count} things' },
    fr: { 'a.both': 'les deux', 'n.count_other': '{count} choses' },
    de: {},
    es: {},
    pt: {},
  };

  test.each<[string, Record<string, number> | undefined, string]>([
    ['a.both', undefined, 'les deux'],
    ['a.only', undefined, 'English only'],
    ['a.missing', undefined, 'a.missing'],
    ['n.count', { count: 1 }, '1 thing'], // French lacks _one: the English _one
    ['n.count', { count: 5 }, '5 choses'],
    ['a.missing', { count: 2 }, 'a.missing'],
  ])('fr %s %j gives %j', (key, params, expected) => {
    expect(makeTranslator('fr', catalogues)(key, params)).toBe(expected);
  });

  test('keys built at run time resolve like any other', () => {
    const t = makeTranslator('en');
    expect(t('history.in_flight')).toBe('Interrupted');
    expect(t(`title.${'info'}`)).toBe('About Sorvane');
  });
});

describe('placeholders', () => {
  const t = makeTranslator('en');

  test('a placeholder without a value stays visible', () => {
    expect(t('pair.codeFor', {})).toBe('Code works for {time}');
    expect(t('pair.codeFor')).toBe('Code works for {time}');
    expect(t('info.version', { version: '0.1.0' })).toBe('Version 0.1.0 · Build {build}');
  });

  test('values become text; unknown values and non-word braces are left alone', () => {
    expect(t('photos.inspect', { name: 'a {b}.jpg', other: 1 })).toBe('Inspect a {b}.jpg');
    expect(t('session.apply', { count: 3 })).toBe('Apply 3 changes');
    const custom = makeTranslator('en', { en: { k: '{x} {x} {y-z} {}' }, fr: {}, de: {}, es: {}, pt: {} });
    expect(custom('k', { x: 0 })).toBe('0 0 {y-z} {}');
  });

  test('a value that looks like a placeholder is not replaced again', () => {
    expect(t('photos.created', { name: '{name}' })).toBe('Folder {name} created. Your phone can use it now.');
  });
});
