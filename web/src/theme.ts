// The theme: the light/dark mode on the root element and the brand's style variables.
import type { BrandTheme, ThemeColours } from './brand';

export type ThemeSetting = 'light' | 'system' | 'dark';
export type ThemeMode = 'light' | 'dark';

const COLOUR_VARIABLES: ReadonlyArray<[keyof ThemeColours, string]> = [
  ['accentDeep', '--accent-deep'],
  ['surface', '--surface'],
  ['surfacePanel', '--surface-panel'],
  ['surfaceSunken', '--surface-sunken'],
  ['surfaceHover', '--surface-hover'],
  ['surfaceActive', '--surface-active'],
  ['edge', '--edge'],
  ['edgeStrong', '--edge-strong'],
  ['text', '--text'],
  ['textSoft', '--text-soft'],
  ['textFaint', '--text-faint'],
  ['accentSoft', '--accent-soft'],
  ['chatControl', '--chat-control'],
  ['glow', '--glow'],
  ['success', '--success'],
  ['warn', '--warn'],
  ['error', '--error'],
  ['statusFg', '--status-fg'],
  ['shadowPanel', '--shadow-panel'],
  ['shadowFloat', '--shadow-float'],
  ['selectChevron', '--select-chevron'],
];

/** "r, g, b" of a six-digit hexadecimal colour; undefined for anything else. */
export function rgbTriple(colour: string): string | undefined {
  const match = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour.trim());
  if (!match) return undefined;
  return match
    .slice(1)
    .map((pair) => parseInt(pair, 16))
    .join(', ');
}

function accentBlock(theme: BrandTheme, mode: ThemeColours | undefined): string[] {
  let accent: string | undefined;
  let triple: string | undefined;
  let foreground: string | undefined;
  if (mode?.accent) {
    accent = mode.accent;
    triple = mode.accentRgb ?? rgbTriple(mode.accent);
    foreground = mode.accentForeground ?? theme.accentForeground;
  } else {
    accent = theme.accent;
    triple = mode?.accentRgb ?? theme.accentRgb;
    foreground = theme.accentForeground;
  }
  const lines: string[] = [];
  if (accent) {
    lines.push(`--accent: ${accent};`, '--accent-deep: var(--accent);', `--accent-fg: ${foreground ?? '#ffffff'};`);
    lines.push('--chat-control: var(--accent);');
    triple ??= rgbTriple(accent);
    if (triple) lines.push(`--accent-rgb: ${triple};`);
  }
  return lines;
}

function colourLines(colours: ThemeColours | undefined): string[] {
  if (!colours) return [];
  return COLOUR_VARIABLES.flatMap(([key, name]) => (colours[key] ? [`${name}: ${colours[key]};`] : []));
}

/** The brand style sheet: one ":root" rule (light) and one dark rule, later declarations winning. */
export function brandStyleSheet(theme: BrandTheme): string {
  const light: string[] = [];
  const fonts = theme.fonts ?? {};
  if (fonts.display) light.push(`--font-display-zarn: ${fonts.display};`);
  if (fonts.body) light.push(`--font-body-zarn: ${fonts.body};`);
  if (fonts.mono) light.push(`--font-mono-zarn: ${fonts.mono};`);
  const radius = theme.radius ?? {};
  if (radius.card) light.push(`--radius-card: ${radius.card};`);
  if (radius.field) light.push(`--radius-field: ${radius.field};`);
  if (radius.small) light.push(`--radius-sm: ${radius.small};`);
  light.push(...accentBlock(theme, theme.light), ...colourLines(theme.light));
  const dark = [...accentBlock(theme, theme.dark), ...colourLines(theme.dark)];
  const rule = (selector: string, lines: string[]) => `${selector} {\n  ${lines.join('\n  ')}\n}`;
  return `${rule(':root', light)}\n${rule(':root[data-theme="dark"]', dark)}\n`;
}

/** Puts the brand style sheet into the style element "brand-theme" of the head (made once). */
export function injectBrandStyle(doc: Document, theme: BrandTheme): void {
  let element = doc.getElementById('brand-theme');
  if (!element) {
    element = doc.createElement('style');
    element.id = 'brand-theme';
    doc.head.appendChild(element);
  }
  element.textContent = brandStyleSheet(theme);
}

export function resolveThemeMode(setting: ThemeSetting, prefersDark: boolean): ThemeMode {
  if (setting === 'system') return prefersDark ? 'dark' : 'light';
  return setting;
}

function prefersDark(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    ? window.matchMedia('(prefers-color-scheme: dark)').matches
    : false;
}

/** Writes the resolved mode to the root element's "data-theme". */
export function applyThemeMode(setting: ThemeSetting, doc: Document = document): void {
  doc.documentElement.setAttribute('data-theme', resolveThemeMode(setting, prefersDark()));
}

/**
 * Applies `setting` now and, while it is "system", again whenever the colour-scheme preference
 * changes; returns the function that stops following it.
 */
export function followThemeMode(setting: ThemeSetting, doc: Document = document): () => void {
  applyThemeMode(setting, doc);
  if (setting !== 'system' || typeof window.matchMedia !== 'function') return () => {};
  const query = window.matchMedia('(prefers-color-scheme: dark)');
  const changed = () => applyThemeMode('system', doc);
  query.addEventListener('change', changed);
  return () => query.removeEventListener('change', changed);
}
