// The settings page's rules that need no screen: its tabs, what each control writes into the
// settings, the microphone choices and the folder actions' labels.
import type { DesktopSettings } from '../settings/settings';

export type SettingsTab = { id: 'general' | 'connectors' | 'inference' | 'tools'; labelKey: string } | { id: string; labelKey: string; cloud: true };

/** A settings section of the cloud product: a tab of its own, or appended to "general". */
export interface CloudSection {
  id: string;
  titleKey: string;
  placement: 'tab' | 'general';
}

export const BUILT_IN_TABS: SettingsTab[] = [
  { id: 'general', labelKey: 'settings.nav_general' },
  { id: 'connectors', labelKey: 'settings.nav_connectors' },
  { id: 'inference', labelKey: 'settings.nav_agent' },
  { id: 'tools', labelKey: 'settings.nav_tools' },
];

/** The choices the settings page draws from a list, and the catalogue key of each one's label. */
export const THEME_CHOICES = ['light', 'system', 'dark'] as const;
export const RAIL_CHOICES = ['hover', 'icons'] as const;
export const TOOLS_SUB_TABS = ['catalog', 'tools', 'auth'] as const;
export const ACTIVITY_LOG_TABS = ['inference', 'transcription'] as const;
export const choiceLabelKey = {
  theme: (choice: (typeof THEME_CHOICES)[number]) => `settings.theme_${choice}`,
  rail: (choice: (typeof RAIL_CHOICES)[number]) => `settings.rail_${choice}`,
  toolsTab: (tab: (typeof TOOLS_SUB_TABS)[number]) => `settings.tools_tab_${tab}`,
  activityTab: (tab: (typeof ACTIVITY_LOG_TABS)[number]) => `activity.tab_${tab}`,
  os: (os: 'mac' | 'windows' | 'linux') => `catalog.os_${os}`,
  grantAuth: (mode: 'bearer' | 'header' | 'basic') => `settings.secrets_grant_auth_${mode}`,
};

export function settingsTabs(sections: readonly CloudSection[]): SettingsTab[] {
  return [...BUILT_IN_TABS, ...sections.filter((s) => s.placement === 'tab').map((s) => ({ id: s.id, labelKey: s.titleKey, cloud: true as const }))];
}

/**
 * A change of one control: the settings fields it writes, or null when nothing is to be written
 * (before the settings are loaded, a cancelled dialog, a language that is already the page's).
 */
export type Control =
  | { kind: 'theme'; value: DesktopSettings['theme'] }
  | { kind: 'rail'; value: DesktopSettings['railMode'] }
  | { kind: 'autoRecord'; value: boolean }
  | { kind: 'microphone'; value: string }
  | { kind: 'recordingsDir'; value: string | string[] | null }
  | { kind: 'resetRecordingsDir'; defaultDir: string }
  | { kind: 'toggle'; field: 'edgeInferenceEnabled' | 'edgeTranscriptionEnabled' | 'edgeToolsEnabled' | 'edgeScreenshotEnabled'; value: boolean }
  | { kind: 'choice'; field: 'edgeModel' | 'edgeTranscribeModel' | 'edgeFlashAttn' | 'edgeKvCacheType'; value: string }
  | { kind: 'contextSize'; value: number };

export function controlChange(loaded: DesktopSettings | null, control: Control): Partial<DesktopSettings> | null {
  if (!loaded) return null;
  switch (control.kind) {
    case 'theme':
      return { theme: control.value };
    case 'rail':
      return { railMode: control.value === 'icons' ? 'icons' : 'hover' };
    case 'autoRecord':
      return { autoRecord: control.value };
    case 'microphone':
      return { inputDeviceId: control.value === '' ? null : control.value };
    case 'recordingsDir': {
      // The folder dialog answers null when cancelled; one folder is asked for, so a list is not one.
      const chosen = typeof control.value === 'string' ? control.value.trim() : '';
      return chosen === '' ? null : { recordingsDir: chosen };
    }
    case 'resetRecordingsDir':
      return { recordingsDir: control.defaultDir };
    case 'toggle':
      return { [control.field]: control.value };
    case 'choice':
      return control.value === '' ? null : { [control.field]: control.value };
    case 'contextSize':
      return CONTEXT_SIZES.some((size) => size.value === control.value) ? { edgeContextSize: control.value } : null;
  }
}

/** The language switch reloads only when the choice differs from the page's language. */
export const languageNeedsReload = (current: string, chosen: string) => (chosen === 'en' || chosen === 'fr') && chosen !== current;

export const CONTEXT_SIZES = [
  { label: '8K', value: 8192 },
  { label: '16K', value: 16384 },
  { label: '32K', value: 32768 },
  { label: '64K', value: 65536 },
  { label: '128K', value: 131072 },
  { label: '256K', value: 262144 },
];
export const FLASH_ATTENTION = ['auto', 'on', 'off'];
export const KV_CACHE_TYPES = ['f16', 'q8_0', 'q4_0'];

export function revealLabelKey(platform: { mac: boolean; windows: boolean }): string {
  if (platform.mac) return 'settings.reveal_finder';
  if (platform.windows) return 'settings.reveal_explorer';
  return 'settings.reveal_folder';
}

export interface MicrophoneChoice {
  value: string;
  label: string;
}

/** The microphone list: the system default first (named after the default device), then every device. */
export function microphoneChoices(devices: unknown, texts: { systemDefault: (name: string) => string; auto: string }): MicrophoneChoice[] {
  const list = Array.isArray(devices) ? devices : [];
  const usable = list.filter(
    (d): d is { id: string; name: string; is_default?: boolean } =>
      !!d && typeof d === 'object' && typeof (d as { id?: unknown }).id === 'string' && typeof (d as { name?: unknown }).name === 'string',
  );
  const fallback = usable.find((d) => d.is_default)?.name ?? texts.auto;
  return [{ value: '', label: texts.systemDefault(fallback) }, ...usable.map((d) => ({ value: d.id, label: d.name }))];
}

/** The account's display name: the name, else the part of the e-mail before "@". */
export function accountName(me: { name?: string; email: string }): string {
  const name = me.name?.trim();
  if (name) return name;
  const at = me.email.indexOf('@');
  return at > 0 ? me.email.slice(0, at) : me.email;
}
