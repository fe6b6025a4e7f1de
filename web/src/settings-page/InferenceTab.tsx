import type { AppState } from '../app/session-controller';
import type { Services } from '../app/services';
import type { DesktopSettings } from '../settings/settings';
import type { Apply } from './SettingsPage';

type SignedIn = Extract<AppState, { kind: 'signed-in' }>;

export function InferenceTab(_props: { services: Services; state: SignedIn; settings: DesktopSettings | null; apply: Apply }) {
  return null;
}
