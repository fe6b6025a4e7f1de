import { describe, expect, it } from 'vitest';
import { brand, type BrandTheme } from './brand';
import { brandStyleSheet, resolveThemeMode, rgbTriple } from './theme';

function declarations(sheet: string, selector: string): string[] {
  const start = sheet.indexOf(`${selector} {`);
  const body = sheet.slice(start + selector.length + 2, sheet.indexOf('}', start));
  return body
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean);
}

describe('brandStyleSheet', () => {
  it('writes fonts, radii, accent and colours of the light mode in order on :root', () => {
    const light = declarations(brandStyleSheet(brand.theme), ':root');
    expect(light.slice(0, 10)).toEqual([
      `--font-display-zarn: ${brand.theme.fonts!.display};`,
      `--font-body-zarn: ${brand.theme.fonts!.body};`,
      '--font-mono-zarn: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;',
      '--radius-card: 16px;',
      '--radius-field: 14px;',
      '--radius-sm: 10px;',
      '--accent: #533589;',
      '--accent-deep: var(--accent);',
      '--accent-fg: #ffffff;',
      '--chat-control: var(--accent);',
    ]);
    expect(light).toContain('--accent-rgb: 83, 53, 137;');
    expect(light).toContain('--surface: #faf9f7;');
    expect(light.at(-1)).toMatch(/^--select-chevron: url\("data:image\/svg\+xml,.*%2355525e/);
  });

  it('lets the dark accentDeep override var(--accent) by coming later', () => {
    const dark = declarations(brandStyleSheet(brand.theme), ':root[data-theme="dark"]');
    expect(dark[0]).toBe('--accent: #7a57bd;');
    expect(dark).toContain('--accent-rgb: 122, 87, 189;');
    expect(dark.indexOf('--accent-deep: #ab97dd;')).toBeGreaterThan(dark.indexOf('--accent-deep: var(--accent);'));
  });

  it.each<[string, BrandTheme, string | null]>([
    ['derives the triple from a six-digit accent', { accent: '#0A0b0C' }, '--accent-rgb: 10, 11, 12;'],
    ['writes no triple for a short accent without accentRgb', { accent: '#abc' }, null],
    ['writes no triple for a named accent without accentRgb', { accent: 'purple' }, null],
    ['takes the mode accentRgb over the theme one', { accent: 'purple', accentRgb: '1, 2, 3', light: { accentRgb: '4, 5, 6' } }, '--accent-rgb: 4, 5, 6;'],
  ])('%s', (_name, theme, expected) => {
    const light = declarations(brandStyleSheet(theme), ':root');
    const triple = light.find((line) => line.startsWith('--accent-rgb'));
    expect(triple ?? null).toBe(expected);
  });

  it('skips keys without a value and writes a mode-own accent foreground', () => {
    const sheet = brandStyleSheet({ dark: { accent: '#102030', accentForeground: '#000000', text: '' } });
    const dark = declarations(sheet, ':root[data-theme="dark"]');
    expect(dark).toEqual([
      '--accent: #102030;',
      '--accent-deep: var(--accent);',
      '--accent-fg: #000000;',
      '--chat-control: var(--accent);',
      '--accent-rgb: 16, 32, 48;',
    ]);
    expect(declarations(sheet, ':root')).toEqual([]);
  });
});

describe('theme mode', () => {
  it.each([
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
  ] as const)('%s with prefers-dark %s is %s', (setting, dark, expected) => {
    expect(resolveThemeMode(setting, dark)).toBe(expected);
  });

  it('derives triples only from six hexadecimal digits', () => {
    expect(rgbTriple('#ffffff')).toBe('255, 255, 255');
    expect(rgbTriple('#fffff')).toBeUndefined();
  });
});
