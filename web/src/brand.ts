// The brand record of this build: every page reads it, nothing writes it.

export interface ThemeColours {
  accent?: string;
  accentRgb?: string;
  accentForeground?: string;
  accentDeep?: string;
  surface?: string;
  surfacePanel?: string;
  surfaceSunken?: string;
  surfaceHover?: string;
  surfaceActive?: string;
  edge?: string;
  edgeStrong?: string;
  text?: string;
  textSoft?: string;
  textFaint?: string;
  accentSoft?: string;
  chatControl?: string;
  glow?: string;
  success?: string;
  warn?: string;
  error?: string;
  statusFg?: string;
  shadowPanel?: string;
  shadowFloat?: string;
  selectChevron?: string;
}

export interface BrandTheme {
  accent?: string;
  accentRgb?: string;
  accentForeground?: string;
  fonts?: { body?: string; display?: string; mono?: string };
  radius?: { card?: string; field?: string; small?: string };
  light?: ThemeColours;
  dark?: ThemeColours;
}

/** The select chevron: a 24 by 24 SVG path in `colour` (hexadecimal digits without "#"). */
export function chevron(colour: string): string {
  const svg =
    `<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24' viewBox='0 0 24 24' fill='none' ` +
    `stroke='%23${colour}' stroke-width='1.5' stroke-linecap='round' stroke-linejoin='round'>` +
    `<path d='m6 9 6 6 6-6'/></svg>`;
  return `url("data:image/svg+xml,${svg}")`;
}

const fontStack = '-apple-system, BlinkMacSystemFont, "Inter", "Segoe UI", sans-serif';

const logo =
  'data:image/svg+xml,' +
  encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><rect width="64" height="64" rx="14" fill="#2e1a52"/>` +
      `<path d="M18 20h28L22 44h24" fill="none" stroke="#ab97dd" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/></svg>`,
  );

export const brand = {
  id: 'qzx',
  productName: 'Quillomert',
  shortName: 'QzX',
  identifier: 'dev.zarn.desktop',
  apiUrl: 'https://api.zarn.dev/zarn',
  updaterEndpoint: 'https://static-assets.zarn.dev/qzx-desktop-download/latest.json',
  recordingsDirName: 'QZX',
  bundle: {
    copyright: 'Copyright © Quillomert Inc.',
    shortDescription: 'Quillomert desktop client',
    longDescription: 'Connect to Quillomert and record meetings without a bot.',
  },
  assets: { logo, logoDark: undefined as string | undefined },
  theme: {
    accent: '#533589',
    accentRgb: '83, 53, 137',
    fonts: { body: fontStack, display: fontStack, mono: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace' },
    radius: { card: '16px', field: '14px', small: '10px' },
    light: {
      surface: '#faf9f7',
      surfacePanel: '#ffffff',
      surfaceSunken: '#f3f2ef',
      surfaceHover: 'rgba(28, 27, 34, 0.05)',
      surfaceActive: 'rgba(83, 53, 137, 0.12)',
      edge: '#e6e3dd',
      edgeStrong: '#d6d2ca',
      text: '#1c1b22',
      textSoft: '#55525e',
      textFaint: '#6a6774',
      accentSoft: 'rgba(83, 53, 137, 0.1)',
      glow: '#ab97dd',
      shadowPanel: '0 1px 2px rgba(28, 27, 34, 0.05), 0 3px 10px rgba(28, 27, 34, 0.04)',
      shadowFloat: '0 4px 12px rgba(28, 27, 34, 0.12), 0 16px 48px rgba(28, 27, 34, 0.18)',
      selectChevron: chevron('55525e'),
    },
    dark: {
      accent: '#7a57bd',
      accentRgb: '122, 87, 189',
      accentDeep: '#ab97dd',
      surface: '#191921',
      surfacePanel: '#232229',
      surfaceSunken: '#2a2933',
      surfaceHover: 'rgba(255, 255, 255, 0.06)',
      surfaceActive: 'rgba(122, 87, 189, 0.18)',
      edge: '#35343f',
      edgeStrong: '#4c4a5a',
      text: '#eceaf4',
      textSoft: '#b6b3c2',
      textFaint: '#a7a4b6',
      accentSoft: 'rgba(122, 87, 189, 0.16)',
      glow: '#ab97dd',
      shadowPanel: '0 1px 2px rgba(0, 0, 0, 0.3), 0 3px 10px rgba(0, 0, 0, 0.28)',
      shadowFloat: '0 4px 12px rgba(0, 0, 0, 0.4), 0 16px 48px rgba(0, 0, 0, 0.5)',
      selectChevron: chevron('b6b3c2'),
    },
  } satisfies BrandTheme as BrandTheme,
  apps: [
    'qzx-home',
    '---',
    'qzx-meetings',
    'qzx-agents',
    'qzx-inbox',
    '---',
    'qzx-signatures',
    'qzx-pdf',
    'qzx-contacts',
    'qzx-conversations',
    'qzx-operations',
    'qzx-calls',
    'qzx-fax',
    'qzx-conformite',
    'qzx-settings',
    'qzx-assistant',
  ] as readonly string[],
  appReplacements: { meetings: 'qzx-meetings', agents: 'qzx-agents', inbox: 'qzx-inbox' } as Readonly<
    Record<string, string>
  >,
} as const;

/** The manual download page: the update manifest's address without its final "latest.json". */
export function downloadPage(): string {
  return brand.updaterEndpoint.replace(/latest\.json$/, '');
}
