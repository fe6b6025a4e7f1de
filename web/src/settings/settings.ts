// The user's desktop settings: one JSON record in the web view's local storage, loaded with defaults
// filled in. The backend keeps none of them; the pushes (pushes.ts) hand it what its services need.
import type { Invoke } from '../backend/invoke';
import type { ThemeSetting } from '../theme';

export const SETTINGS_KEY = 'zarn.settings.v1';
export const DEFAULT_EDGE_MODEL = 'qwen3.5-9b-q4';
export const DEFAULT_TRANSCRIBE_MODEL = 'parakeet-tdt-0.6b-v3';

export interface SecretAlias {
  usages: unknown[];
  [member: string]: unknown;
}

export interface DesktopSettings {
  recordingsDir: string;
  inputDeviceId: string | null;
  theme: ThemeSetting;
  autoRecord: boolean;
  showEventNamesInMenuBar: boolean;
  railMode: 'hover' | 'icons';
  edgeInferenceEnabled: boolean;
  edgeModel: string;
  edgeContextSize: number;
  edgeFlashAttn: string;
  edgeKvCacheType: string;
  edgeTranscriptionEnabled: boolean;
  edgeTranscribeModel: string;
  edgeToolsEnabled: boolean;
  edgeScreenshotEnabled: boolean;
  edgeMcpServers: unknown[];
  secretAliases: SecretAlias[];
}

export function defaultSettings(recordingsDir: string, secretAliases: SecretAlias[] = []): DesktopSettings {
  return {
    recordingsDir,
    inputDeviceId: null,
    theme: 'system',
    autoRecord: false,
    showEventNamesInMenuBar: true,
    railMode: 'hover',
    edgeInferenceEnabled: false,
    edgeModel: DEFAULT_EDGE_MODEL,
    edgeContextSize: 16384,
    edgeFlashAttn: 'auto',
    edgeKvCacheType: 'f16',
    edgeTranscriptionEnabled: false,
    edgeTranscribeModel: DEFAULT_TRANSCRIBE_MODEL,
    edgeToolsEnabled: false,
    edgeScreenshotEnabled: false,
    edgeMcpServers: [],
    secretAliases,
  };
}

const absent = (value: unknown) => value === undefined || value === null;
const orDefault = <T,>(value: unknown, fallback: T): T => (absent(value) ? fallback : (value as T));
const nonEmptyText = (value: unknown, fallback: string) =>
  typeof value === 'string' && value.trim() !== '' ? value : fallback;

/** The stored record with each field's read rule applied; `stored` null means no record. */
export function readSettings(stored: unknown, defaultRecordingsDir: string, secretAliases: SecretAlias[]): DesktopSettings {
  const defaults = defaultSettings(defaultRecordingsDir, secretAliases);
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return defaults;
  const raw = stored as Record<string, unknown>;
  const dir = typeof raw.recordingsDir === 'string' ? raw.recordingsDir.trim() : '';
  return {
    recordingsDir: dir === '' ? defaultRecordingsDir : dir,
    inputDeviceId: orDefault<string | null>(raw.inputDeviceId, null),
    theme: orDefault(raw.theme, defaults.theme),
    autoRecord: orDefault(raw.autoRecord, defaults.autoRecord),
    showEventNamesInMenuBar: orDefault(raw.showEventNamesInMenuBar, defaults.showEventNamesInMenuBar),
    railMode: raw.railMode === 'icons' ? 'icons' : 'hover',
    edgeInferenceEnabled: orDefault(raw.edgeInferenceEnabled, defaults.edgeInferenceEnabled),
    edgeModel: nonEmptyText(raw.edgeModel, DEFAULT_EDGE_MODEL),
    edgeContextSize: orDefault(raw.edgeContextSize, defaults.edgeContextSize),
    edgeFlashAttn: orDefault(raw.edgeFlashAttn, defaults.edgeFlashAttn),
    edgeKvCacheType: orDefault(raw.edgeKvCacheType, defaults.edgeKvCacheType),
    edgeTranscriptionEnabled: orDefault(raw.edgeTranscriptionEnabled, defaults.edgeTranscriptionEnabled),
    edgeTranscribeModel: nonEmptyText(raw.edgeTranscribeModel, DEFAULT_TRANSCRIBE_MODEL),
    edgeToolsEnabled: orDefault(raw.edgeToolsEnabled, defaults.edgeToolsEnabled),
    edgeScreenshotEnabled: orDefault(raw.edgeScreenshotEnabled, defaults.edgeScreenshotEnabled),
    edgeMcpServers: Array.isArray(raw.edgeMcpServers) ? raw.edgeMcpServers : [],
    secretAliases,
  };
}

/** The record as written: fields in order, `recordingsDir` trimmed and left out when empty. */
export function serialiseSettings(settings: DesktopSettings): string {
  const { recordingsDir, ...rest } = settings;
  const dir = recordingsDir.trim();
  return JSON.stringify(dir === '' ? rest : { recordingsDir: dir, ...rest });
}

/** The stored record parsed, or null when missing or unreadable. */
export function readStoredRecord(storage: Pick<Storage, 'getItem'> | undefined): unknown {
  try {
    const text = storage?.getItem(SETTINGS_KEY);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

/** The stored theme ("system" when absent or unreadable), for the page's first paint. */
export function storedTheme(storage: Pick<Storage, 'getItem'> | undefined): ThemeSetting {
  const record = readStoredRecord(storage) as { theme?: unknown } | null;
  const theme = record?.theme;
  return theme === 'light' || theme === 'dark' || theme === 'system' ? theme : 'system';
}

export function saveSettings(storage: Pick<Storage, 'setItem'> | undefined, settings: DesktopSettings): void {
  try {
    storage?.setItem(SETTINGS_KEY, serialiseSettings(settings));
  } catch {
    // A storage that refuses writes keeps the settings for this page only.
  }
}

export interface CatalogSnapshot {
  revision: number;
  aliases: SecretAlias[];
  [member: string]: unknown;
}

/**
 * The secret catalog as the backend holds it. Loads and mutations take a generation number, so an
 * older load never overwrites a newer answer.
 */
export class CatalogStore {
  snapshot: CatalogSnapshot | null = null;
  error: 'load' | 'activation' | null = null;
  #generation = 0;
  #listeners = new Set<() => void>();
  readonly #invoke: Invoke;

  constructor(invoke: Invoke) {
    this.#invoke = invoke;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #changed(): void {
    for (const listener of this.#listeners) listener();
  }

  async load(initial: SecretAlias[]): Promise<SecretAlias[]> {
    const generation = ++this.#generation;
    try {
      const snapshot = await this.#invoke<CatalogSnapshot>('secrets_catalog_load', { initial });
      if (generation !== this.#generation) return this.snapshot?.aliases ?? [];
      this.snapshot = snapshot;
      this.error = null;
      this.#changed();
      return snapshot.aliases;
    } catch {
      if (generation === this.#generation) {
        this.snapshot = null;
        this.error = 'load';
        this.#changed();
      }
      return [];
    }
  }

  async mutate(command: string, args: Record<string, unknown>, expected: SecretAlias[]): Promise<CatalogSnapshot> {
    if (!this.snapshot || JSON.stringify(this.snapshot.aliases) !== JSON.stringify(expected))
      throw new Error('catalog must be reloaded');
    ++this.#generation;
    const snapshot = await this.#invoke<CatalogSnapshot>(command, { ...args, revision: this.snapshot.revision });
    this.snapshot = snapshot;
    this.#changed();
    return snapshot;
  }

  markActivationError(): void {
    this.error = 'activation';
    this.#changed();
  }
}

/** Loads the settings; every load also loads the secret catalog from the backend. */
export async function loadSettings(deps: {
  storage: Pick<Storage, 'getItem'> | undefined;
  catalog: CatalogStore;
  defaultRecordingsDir: () => Promise<string>;
}): Promise<DesktopSettings> {
  const stored = readStoredRecord(deps.storage);
  const storedAliases = (stored as { secretAliases?: unknown } | null)?.secretAliases;
  const initial: SecretAlias[] = Array.isArray(storedAliases)
    ? storedAliases.map((entry) => ({ ...(entry as object), usages: (entry as { usages?: unknown[] }).usages ?? [] }))
    : [];
  const [aliases, defaultDir] = await Promise.all([deps.catalog.load(initial), deps.defaultRecordingsDir()]);
  return readSettings(stored, defaultDir, aliases);
}
