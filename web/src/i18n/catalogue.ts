// The desktop text catalogue and the language choice. The same JSON file is turned into the
// backend's native text tables at build time (its "native." keys), so both sides show one text.
import cloudTexts from './cloud.json';
import desktopTexts from './desktop.json';

export type Language = 'en' | 'fr';
export type TextTable = Readonly<Record<string, string>>;
export type Catalogue = Readonly<Record<Language, TextTable>>;
export type TextParams = Readonly<Record<string, string | number | boolean | null | undefined>>;

export const LANGUAGE_KEY = 'zarn.lang.v1';

export const desktopCatalogue: Catalogue = desktopTexts;
export const cloudCatalogue: Catalogue = cloudTexts;

/**
 * The text of `key` in `language`, else in English, else the key itself, with every placeholder
 * filled from `defaults` overlaid by `params`. The desktop catalogue writes placeholders as
 * "{{name}}", the cloud catalogue as "{name}"; a placeholder without a value stays as written.
 */
export function translate(
  catalogue: Catalogue,
  language: Language,
  key: string,
  params: TextParams | undefined,
  defaults: TextParams,
  braces: 'double' | 'single' = 'double',
): string {
  const text = catalogue[language][key] ?? catalogue.en[key] ?? key;
  const values = { ...defaults, ...params };
  const pattern = braces === 'double' ? /\{\{(\w+)\}\}/g : /\{(\w+)\}/g;
  return text.replace(pattern, (whole, name: string) => {
    const value = values[name];
    return value === undefined || value === null ? whole : String(value);
  });
}

/**
 * The interface language: the stored choice when it is "en" or "fr", else French when the web view's
 * language begins with "fr", else English. A storage that cannot be read counts as no choice.
 */
export function chooseLanguage(readStored: () => string | null, viewLanguage: string | undefined): Language {
  let stored: string | null = null;
  try {
    stored = readStored();
  } catch {
    stored = null;
  }
  if (stored === 'en' || stored === 'fr') return stored;
  return (viewLanguage ?? '').toLowerCase().startsWith('fr') ? 'fr' : 'en';
}
