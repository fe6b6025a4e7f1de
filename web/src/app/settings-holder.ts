// The main window's settings holder: null until the first load, then every update is merged,
// saved and published.
import { emit } from '../ipc';
import { followThemeMode } from '../theme';
import { loadSettings, saveSettings, type CatalogStore, type DesktopSettings } from '../settings/settings';

export class SettingsHolder {
  #settings: DesktopSettings | null = null;
  #listeners = new Set<() => void>();
  #stopTheme: (() => void) | null = null;
  readonly #storage: Storage | undefined;

  constructor(storage: Storage | undefined) {
    this.#storage = storage;
  }

  get settings(): DesktopSettings | null {
    return this.#settings;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  read = () => this.#settings;

  async load(catalog: CatalogStore, defaultRecordingsDir: () => Promise<string>): Promise<void> {
    const loaded = await loadSettings({ storage: this.#storage, catalog, defaultRecordingsDir });
    this.#publish(loaded, null);
  }

  update(change: Partial<DesktopSettings> | ((current: DesktopSettings) => Partial<DesktopSettings>)): void {
    const current = this.#settings;
    if (!current) return;
    const next = { ...current, ...(typeof change === 'function' ? change(current) : change) };
    saveSettings(this.#storage, next);
    this.#publish(next, current);
  }

  toggleEventNames = () => this.update((s) => ({ showEventNamesInMenuBar: !s.showEventNamesInMenuBar }));
  toggleAutopilot = () => this.update((s) => ({ autoRecord: !s.autoRecord }));

  #publish(next: DesktopSettings, previous: DesktopSettings | null): void {
    this.#settings = next;
    if (!previous || previous.autoRecord !== next.autoRecord) emit('settings:autopilot-changed').catch(() => {});
    if (!previous || previous.theme !== next.theme) {
      this.#stopTheme?.();
      this.#stopTheme = followThemeMode(next.theme);
    }
    for (const listener of this.#listeners) listener();
  }
}
