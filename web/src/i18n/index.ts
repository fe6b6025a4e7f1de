// The page's language and its translators. The language is chosen once when the page loads and
// never changes without a reload.
import { brand } from '../brand';
import {
  chooseLanguage,
  cloudCatalogue,
  desktopCatalogue,
  LANGUAGE_KEY,
  translate,
  type Language,
  type TextParams,
} from './catalogue';

export type { Language, TextParams } from './catalogue';

function readStoredLanguage(): string | null {
  return typeof localStorage === 'undefined' ? null : localStorage.getItem(LANGUAGE_KEY);
}

export const language: Language = chooseLanguage(
  readStoredLanguage,
  typeof navigator === 'undefined' ? undefined : navigator.language,
);

const brandParams: TextParams = { brand: brand.shortName, product: brand.productName };

/** A desktop catalogue text ("{{name}}" placeholders; `brand` and `product` always filled). */
export function t(key: string, params?: TextParams): string {
  return translate(desktopCatalogue, language, key, params, brandParams);
}

/** A cloud catalogue text ("{name}" placeholders). */
export function tc(key: string, params?: TextParams): string {
  return translate(cloudCatalogue, language, key, params, brandParams, 'single');
}

/** Stores the language and reloads the page, which then shows every text in it. */
export function setLanguage(code: Language): void {
  try {
    localStorage.setItem(LANGUAGE_KEY, code);
  } catch {
    // A storage that refuses the write leaves the language as it is.
  }
  window.location.reload();
}
