import { describe, expect, it } from 'vitest';
import { chooseLanguage, cloudCatalogue, desktopCatalogue, translate, type Catalogue } from './catalogue';
import desktopSource from './desktop.json?raw';

const catalogue: Catalogue = {
  en: { 'a.only_en': 'English only', 'a.both': 'Hello {{name}} from {{brand}}', 'a.cloud': 'Hi {name}' },
  fr: { 'a.both': 'Bonjour {{name}} de {{brand}}', 'a.cloud': 'Salut {name}' },
};
const defaults = { brand: 'QzX', product: 'Quillomert' };

describe('translate', () => {
  it.each([
    ['a key missing from French shows English', 'fr', 'a.only_en', undefined, 'English only'],
    ['a key missing from both shows the key', 'fr', 'a.nowhere', undefined, 'a.nowhere'],
    ['brand is filled without parameters', 'en', 'a.both', { name: 'Ann' }, 'Hello Ann from QzX'],
    ['a caller brand overrides the default', 'fr', 'a.both', { name: 'Ann', brand: 'Other' }, 'Bonjour Ann de Other'],
    ['a placeholder without a value stays', 'en', 'a.both', undefined, 'Hello {{name}} from QzX'],
    ['numbers are written as text', 'en', 'a.both', { name: 3 }, 'Hello 3 from QzX'],
  ] as const)('%s', (_name, language, key, params, expected) => {
    expect(translate(catalogue, language, key, params, defaults)).toBe(expected);
  });

  it('fills single-brace placeholders only in single-brace mode', () => {
    expect(translate(catalogue, 'fr', 'a.cloud', { name: 'Zoé' }, defaults, 'single')).toBe('Salut Zoé');
    expect(translate(catalogue, 'fr', 'a.cloud', { name: 'Zoé' }, defaults)).toBe('Salut {name}');
  });
});

describe('chooseLanguage', () => {
  it.each([
    ['stored fr wins over the view', 'fr', 'en-US', 'fr'],
    ['stored en wins over the view', 'en', 'fr-CA', 'en'],
    ['stored other value is ignored', 'de', 'fr-BE', 'fr'],
    ['no stored value, English view', null, 'en-GB', 'en'],
    ['no stored value, upper-case French view', null, 'FR', 'fr'],
    ['no view language', null, undefined, 'en'],
  ] as const)('%s', (_name, stored, view, expected) => {
    expect(chooseLanguage(() => stored, view)).toBe(expected);
  });

  it('counts a failing storage read as no value', () => {
    expect(
      chooseLanguage(() => {
        throw new Error('denied');
      }, 'fr-FR'),
    ).toBe('fr');
  });
});

describe('the desktop catalogue', () => {
  const keys = (table: Record<string, string>) => Object.keys(table).sort();

  it('has the same keys in English and French, every text non-empty', () => {
    expect(keys(desktopCatalogue.fr)).toEqual(keys(desktopCatalogue.en));
    for (const language of ['en', 'fr'] as const)
      for (const [key, text] of Object.entries(desktopCatalogue[language])) expect(text, `${language} ${key}`).not.toBe('');
  });

  it('writes single-brace placeholders in the native group and double ones elsewhere', () => {
    for (const language of ['en', 'fr'] as const)
      for (const [key, text] of Object.entries(desktopCatalogue[language])) {
        if (key.startsWith('native.')) expect(text, key).not.toMatch(/\{\{/);
        else expect(text.replace(/\{\{\w+\}\}/g, ''), key).not.toMatch(/[{}]/);
      }
  });

  it('names every key once in each language (a repeated key hides the first text)', () => {
    for (const section of desktopSource.split(/^  "fr": \{$/m)) {
      const names = [...section.matchAll(/^ {4}"([^"]+)":/gm)].map(([, name]) => name);
      expect(names.filter((name, index) => names.indexOf(name) !== index)).toEqual([]);
    }
  });

  it('uses the same placeholders in English and French', () => {
    const placeholders = (text: string) => [...text.matchAll(/\{\{?(\w+)\}\}?/g)].map(([, name]) => name).sort();
    const differ = Object.keys(desktopCatalogue.en).filter((key) => JSON.stringify(placeholders(desktopCatalogue.en[key])) !== JSON.stringify(placeholders(desktopCatalogue.fr[key] ?? '')));
    expect(differ).toEqual([]);
  });

  it('has the twelve native keys the backend reads', () => {
    expect(keys(desktopCatalogue.en).filter((key) => key.startsWith('native.'))).toHaveLength(12);
  });
});

// Every text key the screens name is in the catalogues, in both languages: a key missing from both
// would show as the key itself. Keys are read from the sources: quoted names of a desktop group
// ("recording.upload_failed") and the cloud keys given to `tc` or held as `key` / `titleKey`; a key
// built at run time must at least name an existing family ("link_status.").
describe('the keys the screens use', () => {
  const sources = Object.entries(
    import.meta.glob<string>(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts', '!../**/*.test.tsx'], { query: '?raw', import: 'default', eager: true }),
  );
  const groups = new Set(Object.keys(desktopCatalogue.en).map((key) => key.split('.')[0]));
  const desktopKeys = new Map<string, string>();
  const cloudKeys = new Map<string, string>();
  const families = new Map<string, string>();
  for (const [file, text] of sources) {
    for (const [, key] of text.matchAll(/['"]([a-z_]+\.[a-z0-9_]+(?:\.[a-z0-9_]+)*)['"]/g))
      if (groups.has(key.split('.')[0]) && !/\.(wav|m4a|png|pdf|json)$/.test(key)) desktopKeys.set(key, file);
    for (const [, key] of text.matchAll(/(?:\btc\(\s*|\b(?:key|titleKey):\s*)'([a-z0-9_]+)'/g)) cloudKeys.set(key, file);
    for (const [, prefix] of text.matchAll(/\bt\(\s*`([a-z_.]+)\$\{/g)) families.set(prefix, file);
  }

  it('finds the keys in the sources', () => {
    expect(desktopKeys.size).toBeGreaterThan(150);
    expect(cloudKeys.size).toBeGreaterThan(40);
    expect(families.size).toBeGreaterThan(0);
  });

  it('has every named key in English and French', () => {
    const missing = (catalogue: Catalogue, keys: Map<string, string>) =>
      [...keys].filter(([key]) => !(key in catalogue.en) || !(key in catalogue.fr)).map(([key, file]) => `${key} (${file})`);
    expect(missing(desktopCatalogue, desktopKeys)).toEqual([]);
    expect(missing(cloudCatalogue, cloudKeys)).toEqual([]);
  });

  it('has keys for every family built at run time', () => {
    const known = Object.keys(desktopCatalogue.en);
    const empty = [...families].filter(([prefix]) => !known.some((key) => key.startsWith(prefix)));
    expect(empty).toEqual([]);
  });
});
