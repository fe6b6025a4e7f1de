// The sign-in session's entries in the system's credential store, through the keychain commands.
// The key of a name is "brand_" + the brand id + "_" + name.
import type { Invoke } from '../backend/invoke';

export type SessionEntry = 'access' | 'refresh' | 'kratos_session' | 'user_id';

export interface SecureStore {
  /** The stored text, or null; a failing read is logged and reads as null. */
  get(name: SessionEntry): Promise<string | null>;
  /** Writes; failures reach the caller. */
  set(name: SessionEntry, value: string): Promise<void>;
  /** Removes; failures are ignored. */
  delete(name: SessionEntry): Promise<void>;
}

export function createSecureStore(invoke: Invoke, brandId: string, warn: (message: string) => void): SecureStore {
  const key = (name: SessionEntry) => `brand_${brandId}_${name}`;
  return {
    async get(name) {
      try {
        const value = await invoke<string | null>('keychain_get', { key: key(name) });
        return typeof value === 'string' ? value : null;
      } catch {
        warn('secureStore.get failed');
        return null;
      }
    },
    async set(name, value) {
      await invoke('keychain_set', { key: key(name), value });
    },
    async delete(name) {
      try {
        await invoke('keychain_delete', { key: key(name) });
      } catch {
        warn('secureStore.delete ignored');
      }
    },
  };
}
