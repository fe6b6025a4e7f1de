import { describe, expect, it } from 'vitest';
import { chooseLanguage, desktopCatalogue, translate, type Catalogue } from './catalogue';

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

  it('has the twelve native keys the backend reads', () => {
    expect(keys(desktopCatalogue.en).filter((key) => key.startsWith('native.'))).toHaveLength(12);
  });
});
