import { describe, expect, it } from 'vitest';
import { scriptedInvoke } from '../api/test-support';
import { createSecureStore } from './secure-store';
import { Session, TokenizeError, tokenUserId, type RefreshPeers } from './session';

type Entries = Record<string, string>;

function setUp(options: { entries?: Entries; identity?: boolean; peers?: Partial<RefreshPeers>; failWrites?: boolean; readsBeforeVisible?: number }) {
  const entries: Entries = { ...options.entries };
  let hiddenReads = options.readsBeforeVisible ?? 0;
  const backend = scriptedInvoke((command, args) => {
    const key = String(args?.key);
    if (command === 'keychain_get') {
      if (hiddenReads > 0) {
        hiddenReads--;
        return null;
      }
      return entries[key] ?? null;
    }
    if (command === 'keychain_set') {
      if (options.failWrites) return new Error('keychain_set: no secret service');
      entries[key] = String(args?.value);
      return null;
    }
    if (command === 'keychain_delete') {
      delete entries[key];
      return null;
    }
    return new Error(`unexpected ${command}`);
  });
  const warnings: string[] = [];
  const sleeps: number[] = [];
  let dead = 0;
  const session = new Session({
    store: createSecureStore(backend.invoke, 'qzx', (m) => warnings.push(m)),
    peers: {
      identityConfigured: options.identity ?? true,
      tokenize: async (token) => ({ jwt: `jwt-of-${token}` }),
      refreshTokens: async () => ({ status: 200, body: { access: 'fresh-access' } }),
      ...options.peers,
    },
    log: { info: () => {}, warn: (m) => warnings.push(m), error: (m) => warnings.push(m) },
    onDead: () => dead++,
    sleep: async (ms) => {
      sleeps.push(ms);
    },
  });
  return { session, entries, warnings, sleeps, dead: () => dead, calls: backend.calls };
}

describe('restore', () => {
  it('with only the identity session tokenizes it', async () => {
    const { session, entries } = setUp({ entries: { brand_qzx_kratos_session: 'ks' } });
    expect(await session.refresh()).toBe('jwt-of-ks');
    expect(session.accessToken()).toBe('jwt-of-ks');
    expect(entries.brand_qzx_access).toBe('jwt-of-ks');
  });

  it('with only a refresh token uses the token refresh and keeps the old refresh token', async () => {
    let sent = '';
    const { session, entries } = setUp({
      entries: { brand_qzx_refresh: 'rt' },
      peers: { refreshTokens: async (refresh) => ((sent = refresh), { status: 200, body: { access: 'a2' } }) },
    });
    expect(await session.refresh()).toBe('a2');
    expect(sent).toBe('rt');
    expect(entries).toMatchObject({ brand_qzx_access: 'a2', brand_qzx_refresh: 'rt' });
  });

  it('with neither raises session dead and returns nothing after three reads of each entry', async () => {
    const { session, dead, sleeps } = setUp({});
    expect(await session.refresh()).toBeNull();
    expect(dead()).toBe(1);
    expect(sleeps).toEqual([250, 500, 250, 500]);
  });

  it('finds an identity session that only shows on the third read', async () => {
    const { session, sleeps } = setUp({ entries: { brand_qzx_kratos_session: 'ks' }, readsBeforeVisible: 2 });
    expect(await session.refresh()).toBe('jwt-of-ks');
    expect(sleeps).toEqual([250, 500]);
  });
});

describe('refresh outcomes', () => {
  const all: Entries = { brand_qzx_refresh: 'rt', brand_qzx_access: 'a', brand_qzx_user_id: 'u', brand_qzx_kratos_session: 'ks' };

  it('a 503 keeps every stored entry and returns nothing', async () => {
    const { session, entries, dead, warnings } = setUp({
      identity: false,
      entries: all,
      peers: { refreshTokens: async () => ({ status: 503, body: null }) },
    });
    expect(await session.refresh()).toBeNull();
    expect(entries).toEqual(all);
    expect(dead()).toBe(0);
    expect(warnings).toContain('token refresh failed transiently (503); keeping session');
  });

  it.each([400, 401])('a %s deletes all four entries and raises session dead', async (status) => {
    const { session, entries, dead } = setUp({ identity: false, entries: all, peers: { refreshTokens: async () => ({ status, body: null }) } });
    expect(await session.refresh()).toBeNull();
    expect(entries).toEqual({});
    expect(dead()).toBe(1);
  });

  it('a rejected identity session clears the session; a transient failure keeps it', async () => {
    const rejected = setUp({ entries: all, peers: { tokenize: async () => Promise.reject(new TokenizeError('rejected', 'kratos 401')) } });
    expect(await rejected.session.refresh()).toBeNull();
    expect(rejected.entries).toEqual({});
    expect(rejected.dead()).toBe(1);

    const transient = setUp({ entries: all, peers: { tokenize: async () => Promise.reject(new Error('kratos 502: bad gateway')) } });
    expect(await transient.session.refresh()).toBeNull();
    expect(transient.entries).toEqual(all);
    expect(transient.dead()).toBe(0);
    expect(transient.warnings).toContain('kratos re-tokenize failed transiently: kratos 502: bad gateway');
  });

  it('drops a tokenize result when the session was cleared meanwhile', async () => {
    let release: (value: { jwt: string }) => void = () => {};
    const { session } = setUp({ entries: { brand_qzx_kratos_session: 'ks' }, peers: { tokenize: () => new Promise((resolve) => (release = resolve)) } });
    const pending = session.refresh();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await session.clear();
    release({ jwt: 'late' });
    expect(await pending).toBeNull();
    expect(session.accessToken()).toBeNull();
  });
});

describe('single flight', () => {
  it('shares one refresh between concurrent callers and starts a new one after it settles', async () => {
    let refreshes = 0;
    const { session } = setUp({
      identity: false,
      entries: { brand_qzx_refresh: 'rt' },
      peers: { refreshTokens: async () => ({ status: 200, body: { access: `a${++refreshes}` } }) },
    });
    const results = await Promise.all([session.refresh(), session.refresh(), session.refresh()]);
    expect(results).toEqual(['a1', 'a1', 'a1']);
    expect(refreshes).toBe(1);
    expect(await session.refresh()).toBe('a2');
    expect(refreshes).toBe(2);
  });
});

describe('a credential store that refuses writes', () => {
  it('still signs in, memory-only, with one warning', async () => {
    const { session, warnings } = setUp({ failWrites: true });
    await session.storeTokens('a', 'r');
    expect(session.accessToken()).toBe('a');
    expect(warnings).toEqual(['keychain persist failed — session is memory-only until re-login']);
  });
});

describe('tokenUserId', () => {
  const token = (payload: unknown) => `h.${btoa(JSON.stringify(payload)).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_')}.s`;
  it.each<[string, string | null, string | null]>([
    ['a string id', token({ user_id: 'u-1' }), 'u-1'],
    ['a numeric id', token({ user_id: 42 }), '42'],
    ['no id', token({ sub: 'x' }), null],
    ['not a token', 'garbage', null],
    ['nothing', null, null],
  ])('%s', (_name, input, expected) => {
    expect(tokenUserId(input)).toBe(expected);
  });
});
