import { describe, expect, it } from 'vitest';
import { graftIdentity, type SignedInUser } from './identity';

type EdgeMe = { user_id?: string; interactive_principal?: string; capabilities?: string[] } | null;

const brand: SignedInUser = { user_id: 'brand-7', email: 'ann@x.test', organization_id: 'org' };

function memoryStorage(): Storage {
  const items = new Map<string, string>();
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    getItem: (key) => items.get(key) ?? null,
    key: (index) => [...items.keys()][index] ?? null,
    removeItem: (key) => void items.delete(key),
    setItem: (key, value) => void items.set(key, value),
  };
}

/** Runs one start: the graft's answer, and what it replaced the record with once the edge read settled. */
async function start(storage: Storage, edge: EdgeMe) {
  const later: SignedInUser[] = [];
  const record = await graftIdentity(brand, Promise.resolve(edge), storage, (r) => later.push(r));
  await new Promise((resolve) => setTimeout(resolve, 0));
  return { record, later };
}

describe('graftIdentity', () => {
  const edge = { user_id: 'edge-1', interactive_principal: 'p1', capabilities: ['chat.send', 'agent.use'] };

  it('without a cache waits for the edge read and merges all of it', async () => {
    const { record, later } = await start(memoryStorage(), edge);
    expect(record).toEqual({ ...brand, user_id: 'edge-1', interactive_principal: 'p1', capabilities: ['chat.send', 'agent.use'] });
    expect(later).toEqual([]);
  });

  it('from the cache gives what the fresh read gave, and replaces nothing when the read agrees', async () => {
    const storage = memoryStorage();
    const first = await start(storage, edge);
    const second = await start(storage, edge);
    expect(second.record).toEqual(first.record);
    expect(second.later).toEqual([]);
  });

  it.each<[string, EdgeMe]>([
    ['another user id', { ...edge, user_id: 'edge-2' }],
    ['another principal', { ...edge, interactive_principal: 'p2' }],
    ['other capabilities', { ...edge, capabilities: ['chat.send'] }],
    ['capabilities withdrawn', { user_id: 'edge-1', interactive_principal: 'p1' }],
  ])('from the cache replaces the record when the edge read brings %s', async (_name, fresh) => {
    const storage = memoryStorage();
    await start(storage, edge);
    const { record, later } = await start(storage, fresh);
    expect(record.capabilities).toEqual(edge.capabilities);
    expect(later).toHaveLength(1);
    const { user_id, interactive_principal, capabilities } = fresh!;
    expect(later[0]).toEqual({ ...brand, user_id, interactive_principal, ...(capabilities ? { capabilities } : {}) });
    const third = await start(storage, fresh);
    expect(third.record).toEqual(later[0]);
    expect(third.later).toEqual([]);
  });

  it('an entry cached before capabilities were kept is completed by the edge read', async () => {
    const storage = memoryStorage();
    storage.setItem('zarn:principal-graft:org:brand-7', JSON.stringify({ user_id: 'edge-1', interactive_principal: 'p1' }));
    const { record, later } = await start(storage, edge);
    expect(record).toEqual({ ...brand, user_id: 'edge-1', interactive_principal: 'p1' });
    expect(later).toEqual([{ ...brand, user_id: 'edge-1', interactive_principal: 'p1', capabilities: edge.capabilities }]);
  });

  it('a failed edge read leaves the cached record standing', async () => {
    const storage = memoryStorage();
    const first = await start(storage, edge);
    const { record, later } = await start(storage, null);
    expect(record).toEqual(first.record);
    expect(later).toEqual([]);
  });
});
