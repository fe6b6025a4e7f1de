import { describe, expect, it } from 'vitest';
import { contactsView, readView, searchStore, writeView } from './view-state';

function memory() {
  const data = new Map<string, string>();
  return { data, getItem: (key: string) => data.get(key) ?? null, setItem: (key: string, value: string) => void data.set(key, value) };
}

describe('persisted view state', () => {
  it('keeps one object of scopes under the key and ".v1"', () => {
    const local = memory();
    writeView(contactsView, 't-1', 'conflicts', { local });
    writeView(contactsView, 't-2', 'sources', { local });
    expect(JSON.parse(local.data.get('qzx.contacts.view.v1')!)).toEqual({ 't-1': 'conflicts', 't-2': 'sources' });
    expect(readView(contactsView, 't-1', { local })).toBe('conflicts');
    expect(readView(contactsView, 't-3', { local })).toBe('registry');
  });

  it.each([
    ['a value outside the allowed set', '{"t-1": "galaxy"}'],
    ['a value of another type', '{"t-1": 3}'],
    ['a malformed object', '{"t-1": '],
    ['a list instead of an object', '["conflicts"]'],
  ])('%s reads as the default', (_name, stored) => {
    const local = memory();
    local.setItem('qzx.contacts.view.v1', stored);
    expect(readView(contactsView, 't-1', { local })).toBe('registry');
  });

  it('keeps a search text in the session storage only', () => {
    const local = memory();
    const session = memory();
    const search = searchStore('qzx.contacts.search');
    writeView(search, 't-1', 'lovelace', { local, session });
    expect(local.data.size).toBe(0);
    expect(readView(search, 't-1', { local, session })).toBe('lovelace');
    expect(readView(search, 't-1', { local })).toBe('');
  });
});
