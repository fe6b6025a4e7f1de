import type { Services } from '../app/services';
import type { DesktopSettings } from '../settings/settings';
import type { Apply } from './SettingsPage';

export function ToolsTab(_props: {
  services: Services;
  settings: DesktopSettings | null;
  update(change: Partial<DesktopSettings>): void;
  apply: Apply;
  subTab: 'catalog' | 'tools' | 'auth';
  setSubTab(tab: 'catalog' | 'tools' | 'auth'): void;
}) {
  return null;
}
