import { describe, expect, it } from 'vitest';
import { CatalogStore, type SecretAlias } from '../settings/settings';
import { catalogChangeDeps, changeToNative, nativeChangeKind, nativeChangeRequest, outcomeKey, type NativeChangeRequest } from './native-change';

const grant = { kind: 'http', origin: 'https://api.example.test', paths: ['/'], methods: ['GET'] };
const NATIVE: SecretAlias = { alias: 'deploy', provider: 'native', locator: 'native://old', fields: ['token', 'user'], usages: [grant], label: 'Deploy key', url: null };
const ONE_PASSWORD: SecretAlias = {
  alias: 'github.token',
  provider: 'one_password',
  locator: 'op://vlt/itm',
  fields: ['credential'],
  usages: [grant],
  label: 'GitHub',
  url: 'https://github.com',
  account: 'ACC1',
};
const OTHER: SecretAlias = { alias: 'other', provider: 'native', locator: 'native://other', fields: ['token'], usages: [] };

describe('the store request of a replaced or moved credential', () => {
  it.each([
    ['every field typed, label unchanged', NATIVE, { label: 'Deploy key', values: { token: 't', user: 'u' } }, { alias: 'deploy', label: null, values: { token: 't', user: 'u' } }],
    ['a changed label is sent trimmed', NATIVE, { label: ' Deploy (new) ', values: { token: 't', user: 'u' } }, { alias: 'deploy', label: 'Deploy (new)', values: { token: 't', user: 'u' } }],
    ['a cleared label is sent empty', NATIVE, { label: '', values: { token: 't', user: 'u' } }, { alias: 'deploy', label: '', values: { token: 't', user: 'u' } }],
    ['a value typed for another name is not sent', ONE_PASSWORD, { label: 'GitHub', values: { credential: 'c', extra: 'x' } }, { alias: 'github.token', label: null, values: { credential: 'c' } }],
    ['a missing value is refused', NATIVE, { label: '', values: { token: 't' } }, { key: 'settings.secrets_value_required' }],
    ['an empty value is refused', ONE_PASSWORD, { label: '', values: { credential: '' } }, { key: 'settings.secrets_value_required' }],
    ['an entry without fields is refused', { ...NATIVE, fields: [] }, { label: '', values: {} }, { key: 'settings.secrets_fields_required' }],
  ] as const)('%s', (_name, entry, form, expected) => {
    expect(nativeChangeRequest(entry, form)).toEqual(expected);
  });

  it('replaces a native entry and moves a 1Password one', () => {
    expect([nativeChangeKind(NATIVE), nativeChangeKind(ONE_PASSWORD)]).toEqual(['replace', 'move']);
  });
});

// A backend holding the catalog as the vault does: a store writes the new entry and saves the catalog
// before it deletes the old entry, and can fail before the catalog is saved or after (the activation).
function fakeVault(aliases: SecretAlias[], faults: { store?: 'before-catalog' | 'after-catalog'; load?: boolean }) {
  const state = { revision: 'r1', aliases: aliases.map((a) => ({ ...a })) };
  const calls: string[] = [];
  const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push(command);
    if (command === 'secrets_catalog_load') {
      if (faults.load && calls.length > 1) throw new Error('native vault catalog could not be loaded');
      return { revision: state.revision, aliases: state.aliases } as T;
    }
    if (command === 'secrets_native_store') {
      if (args.revision !== state.revision) throw new Error('catalog revision is stale');
      if (faults.store === 'before-catalog') throw new Error('native vault write failed; check OS keychain access and entry size limits');
      state.aliases = state.aliases.map((a) => {
        if (a.alias !== args.alias) return a;
        const { account: _, ...kept } = a;
        return { ...kept, provider: 'native', locator: 'native://new', ...(args.label === null ? {} : { label: args.label }) };
      });
      state.revision = 'r2';
      if (faults.store === 'after-catalog') throw new Error('activation failed');
      return { revision: state.revision, aliases: state.aliases } as T;
    }
    throw new Error(`unexpected command ${command}`);
  };
  return { invoke, calls, state };
}

describe('replacing and moving through the catalog', () => {
  it.each([
    ['replace', NATIVE, {}, 'done', 'native://new'],
    ['replace', NATIVE, { store: 'before-catalog' }, 'kept', 'native://old'],
    ['replace', NATIVE, { store: 'after-catalog' }, 'saved', 'native://new'],
    ['replace', NATIVE, { store: 'before-catalog', load: true }, 'unknown', null],
    ['move', ONE_PASSWORD, {}, 'done', 'native://new'],
    ['move', ONE_PASSWORD, { store: 'before-catalog' }, 'kept', 'op://vlt/itm'],
    ['move', ONE_PASSWORD, { store: 'after-catalog' }, 'saved', 'native://new'],
    ['move', ONE_PASSWORD, { store: 'before-catalog', load: true }, 'unknown', null],
  ] as const)('%s of %j with faults %j: %s', async (kind, entry, faults, outcome, locator) => {
    const vault = fakeVault([OTHER, entry], faults);
    const catalog = new CatalogStore(vault.invoke as never);
    const current = await catalog.load([]);
    const values = Object.fromEntries((entry.fields as string[]).map((f) => [f, `${f}-value`]));
    const request = nativeChangeRequest(entry, { label: String(entry.label), values }) as NativeChangeRequest;
    const result = await changeToNative(entry, request, catalogChangeDeps(catalog, current, (e) => (e as Error).message));

    expect(result.kind).toBe(outcome);
    expect(outcomeKey(kind, result.kind)).toMatch(/^settings\.secrets_/);
    // One store of the entry's own alias; nothing removed or saved over it first; a failure reads
    // the catalog back instead of guessing.
    expect(vault.calls).toEqual(outcome === 'done' ? ['secrets_catalog_load', 'secrets_native_store'] : ['secrets_catalog_load', 'secrets_native_store', 'secrets_catalog_load']);
    if (result.kind === 'unknown') {
      expect(result.error).toMatch(/native vault write failed/);
      return;
    }
    const after = result.aliases.find((a) => a.alias === entry.alias)!;
    expect(after.locator).toBe(locator);
    // Whatever happened, the entry keeps its place, fields and grants, and the other entry is untouched.
    expect(result.aliases.map((a) => a.alias)).toEqual(['other', entry.alias]);
    expect(after.fields).toEqual(entry.fields);
    expect(after.usages).toEqual([grant]);
    expect(result.aliases[0]).toEqual(OTHER);
    if (result.kind === 'kept') expect(after).toEqual(entry);
  });

  it('refuses to store over a list that changed meanwhile, and the entry is kept', async () => {
    const vault = fakeVault([NATIVE], {});
    const catalog = new CatalogStore(vault.invoke as never);
    await catalog.load([]);
    const stale = [{ ...NATIVE, label: 'edited elsewhere' }];
    const request = nativeChangeRequest(NATIVE, { label: 'Deploy key', values: { token: 't', user: 'u' } }) as NativeChangeRequest;
    const result = await changeToNative(NATIVE, request, catalogChangeDeps(catalog, stale, String));
    expect(result.kind).toBe('kept');
    expect(vault.calls).toEqual(['secrets_catalog_load', 'secrets_catalog_load']);
  });
});
