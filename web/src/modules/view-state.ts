// The modules' persisted view state: one JSON object per store under the store's key and ".v1", whose
// members are scopes (a team id, or "_" for values of every team). Values a store keeps for the session
// only live in the session storage under the same key. A value that is missing, malformed or outside
// the store's allowed set reads as the default.

type StorageLike = Pick<Storage, 'getItem' | 'setItem'>;

export interface ViewStoreRule<T> {
  key: string;
  fallback: T;
  /** Whether a stored value may be used. */
  valid(value: unknown): value is T;
  sessionOnly?: boolean;
}

function readObject(storage: StorageLike | undefined, key: string): Record<string, unknown> {
  try {
    const value = JSON.parse(storage?.getItem(`${key}.v1`) ?? 'null') as unknown;
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function readView<T>(rule: ViewStoreRule<T>, scope: string, stores: { local?: StorageLike; session?: StorageLike }): T {
  const value = readObject(rule.sessionOnly ? stores.session : stores.local, rule.key)[scope || '_'];
  return rule.valid(value) ? value : rule.fallback;
}

export function writeView<T>(rule: ViewStoreRule<T>, scope: string, value: T, stores: { local?: StorageLike; session?: StorageLike }): void {
  const storage = rule.sessionOnly ? stores.session : stores.local;
  const all = readObject(storage, rule.key);
  all[scope || '_'] = value;
  try {
    storage?.setItem(`${rule.key}.v1`, JSON.stringify(all));
  } catch {
    // Kept for this view only.
  }
}

export const oneOf = <T extends string>(...allowed: T[]) => (value: unknown): value is T => typeof value === 'string' && (allowed as string[]).includes(value);
export const anyText = (value: unknown): value is string => typeof value === 'string';

/** A search text of a module: for the session only. */
export const searchStore = (key: string): ViewStoreRule<string> => ({ key, fallback: '', valid: anyText, sessionOnly: true });

export const contactsView: ViewStoreRule<'registry' | 'conflicts' | 'sources'> = { key: 'qzx.contacts.view', fallback: 'registry', valid: oneOf('registry', 'conflicts', 'sources') };
export const homeConversationsView: ViewStoreRule<'mine' | 'unassigned' | 'all'> = { key: 'qzx.home.conversations.view', fallback: 'mine', valid: oneOf('mine', 'unassigned', 'all') };

export const browserStores = () => ({
  local: typeof localStorage === 'undefined' ? undefined : localStorage,
  session: typeof sessionStorage === 'undefined' ? undefined : sessionStorage,
});
