// Giving a credential new values kept on this computer: replacing the values of a native entry, or
// moving a 1Password entry into the keyring. Both are one `secrets_native_store` of the entry's own
// alias with exactly its fields. The backend writes the new keyring entry and saves the catalog
// before it deletes the entry the catalog no longer names (a 1Password item is never deleted), so a
// failure at any step leaves one usable entry; nothing here removes or rewrites the entry first.
import type { CatalogStore, SecretAlias } from '../settings/settings';
import type { Refusal } from './credentials';

export type NativeChangeKind = 'replace' | 'move';

/** What a credential's values can be changed into: a native entry is replaced, a 1Password one moved. */
export const nativeChangeKind = (entry: SecretAlias): NativeChangeKind => (entry.provider === 'one_password' ? 'move' : 'replace');

/** The field names an entry's new values must have, in the entry's order. */
export const entryFields = (entry: SecretAlias): string[] => (Array.isArray(entry.fields) ? entry.fields.filter((f): f is string => typeof f === 'string') : []);

export interface NativeChangeRequest {
  alias: string;
  /** The new label, or null to keep the entry's own. */
  label: string | null;
  values: Record<string, string>;
}

/**
 * The store's arguments for the typed form, or its refusal: a value for every one of the entry's
 * fields and nothing else (the alias keeps its fields), the label sent only when it was changed.
 */
export function nativeChangeRequest(entry: SecretAlias, form: { label: string; values: Readonly<Record<string, string>> }): NativeChangeRequest | Refusal {
  const fields = entryFields(entry);
  if (fields.length === 0) return { key: 'settings.secrets_fields_required' };
  if (fields.some((field) => (form.values[field] ?? '') === '')) return { key: 'settings.secrets_value_required' };
  const label = form.label.trim();
  return {
    alias: String(entry.alias),
    label: label === (typeof entry.label === 'string' ? entry.label : '') ? null : label,
    values: Object.fromEntries(fields.map((field) => [field, form.values[field]])),
  };
}

export type NativeChangeOutcome =
  /** The new values are stored and the catalog names them. */
  | { kind: 'done'; aliases: SecretAlias[] }
  /** The change failed and the catalog, read back, still names the entry as it was: it stays usable. */
  | { kind: 'kept'; aliases: SecretAlias[]; error: string }
  /** The change reported a failure after the catalog already named the new values. */
  | { kind: 'saved'; aliases: SecretAlias[]; error: string }
  /** The change failed and the catalog could not be read back: nothing is known of what is in use. */
  | { kind: 'unknown'; error: string };

export interface NativeChangeDeps {
  /** `secrets_native_store` through the catalog store: the aliases of the new snapshot. */
  store(request: NativeChangeRequest): Promise<SecretAlias[]>;
  /** The catalog read back after a failure; null when it could not be read. */
  reload(): Promise<SecretAlias[] | null>;
  errorText(error: unknown): string;
}

const sameEntry = (a: SecretAlias, b: SecretAlias) => a.provider === b.provider && a.locator === b.locator;

/**
 * Runs the change and says what became of the entry. A failure is never taken for a loss: the
 * catalog is read back and the entry found in it tells whether the old values are still the ones
 * in use.
 */
export async function changeToNative(entry: SecretAlias, request: NativeChangeRequest, deps: NativeChangeDeps): Promise<NativeChangeOutcome> {
  try {
    return { kind: 'done', aliases: await deps.store(request) };
  } catch (failure) {
    const error = deps.errorText(failure);
    let aliases: SecretAlias[] | null = null;
    try {
      aliases = await deps.reload();
    } catch {
      aliases = null;
    }
    const now = aliases?.find((candidate) => candidate.alias === entry.alias);
    if (!aliases || !now) return { kind: 'unknown', error };
    return sameEntry(now, entry) ? { kind: 'kept', aliases, error } : { kind: 'saved', aliases, error };
  }
}

/** The catalogue key of an outcome's message for the kind of change. */
export function outcomeKey(kind: NativeChangeKind, outcome: NativeChangeOutcome['kind']): string {
  switch (outcome) {
    case 'done':
      return kind === 'replace' ? 'settings.secrets_replaced' : 'settings.secrets_moved';
    case 'kept':
      return kind === 'replace' ? 'settings.secrets_replace_kept' : 'settings.secrets_move_kept';
    case 'saved':
      return 'settings.secrets_change_saved_with_error';
    case 'unknown':
      return 'settings.secrets_change_unknown';
  }
}

/** The change's calls through the page's catalog store: the store's mutation, and its load to read back. */
export function catalogChangeDeps(catalog: CatalogStore, current: SecretAlias[], errorText: (error: unknown) => string): NativeChangeDeps {
  return {
    store: async (request) => (await catalog.mutate('secrets_native_store', { ...request }, current)).aliases,
    reload: async () => {
      const aliases = await catalog.load(current);
      return catalog.error === 'load' ? null : aliases;
    },
    errorText,
  };
}
