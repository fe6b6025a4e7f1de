import { describe, expect, it, vi } from 'vitest';
import { addGrant, aliasFromTitle, checkAlias, checkCatalogLimits, checkFieldNames, httpGrant, onePasswordEntry, parseAliasList, saveJsonEdit, type HttpGrantForm } from './credentials';

const entry = (alias: string, extra: Record<string, unknown> = {}) => ({ alias, usages: [] as unknown[], ...extra });

describe('aliases', () => {
  it.each([
    ['one_password', 'github.token:prod', null],
    ['one_password', 'a'.repeat(128), null],
    ['one_password', 'a'.repeat(129), 'settings.secrets_alias_invalid_op'],
    ['one_password', 'with space', 'settings.secrets_alias_invalid_op'],
    ['one_password', '', 'settings.secrets_alias_invalid_op'],
    ['native', 'api_key-2', null],
    ['native', 'api.key', 'settings.secrets_alias_invalid_native'],
    ['native', 'api:key', 'settings.secrets_alias_invalid_native'],
    ['native', 'taken', 'settings.secrets_alias_taken'],
    ['one_password', 'taken', 'settings.secrets_alias_taken'],
  ] as const)('%s alias %j', (provider, alias, key) => {
    expect(checkAlias(alias, provider, [entry('taken')])?.key ?? null).toBe(key);
  });

  it.each([
    ['GitHub Token', 'github-token'],
    ['Café Crème — Prod', 'cafe-creme-prod'],
    ['  spaced  out  ', 'spaced-out'],
    ['api.v2:main', 'api.v2:main'],
  ])('the alias proposed for %j is %j', (title, alias) => {
    expect(aliasFromTitle(title)).toBe(alias);
    expect(checkAlias(alias, 'one_password', [])).toBeNull();
  });
});

describe('limits', () => {
  it.each([
    ['256 entries pass', Array.from({ length: 256 }, (_, i) => entry(`a${i}`)), null],
    ['257 entries are refused', Array.from({ length: 257 }, (_, i) => entry(`a${i}`)), 'settings.secrets_limit_entries'],
    ['64 fields pass', [entry('a', { fields: Array(64).fill('f') })], null],
    ['65 fields are refused', [entry('a', { fields: Array(65).fill('f') })], 'settings.secrets_limit_fields'],
    ['64 grants pass', [entry('a', { usages: Array(64).fill({}) })], null],
    ['65 grants are refused', [entry('a', { usages: Array(65).fill({}) })], 'settings.secrets_limit_grants'],
  ])('%s', (_name, aliases, key) => {
    expect(checkCatalogLimits(aliases)?.key ?? null).toBe(key);
  });

  it('adds a grant once and refuses the 65th', () => {
    const grant = { kind: 'http', origin: 'https://api.example.test' };
    const once = addGrant(entry('a'), grant);
    expect(addGrant(once as ReturnType<typeof entry>, { ...grant })).toEqual(once);
    const full = entry('a', { usages: Array.from({ length: 64 }, (_, i) => ({ n: i })) });
    expect(addGrant(full, grant)).toEqual({ key: 'settings.secrets_limit_grants', params: { max: 64 } });
  });

  it.each([
    [['token'], null],
    [[], 'settings.secrets_fields_required'],
    [['token', ' '], 'settings.secrets_field_blank'],
    [['token', 'token '], 'settings.secrets_field_duplicate'],
    [Array.from({ length: 65 }, (_, i) => `f${i}`), 'settings.secrets_limit_fields'],
  ])('field names %j', (names, key) => {
    expect(checkFieldNames(names)?.key ?? null).toBe(key);
  });
});

describe('JSON editors', () => {
  it.each([
    ['not JSON', '{', null],
    ['not a list', '{"alias":"a"}', null],
    ['an entry without alias', '[{"label":"x"}]', null],
    ['a list of entries', '[{"alias":"a"}]', [{ alias: 'a', usages: [] }]],
  ])('parses %s', (_name, text, expected) => {
    expect(parseAliasList(text)).toEqual(expected);
  });

  it('refuses unreadable text before calling the backend', async () => {
    const validate = vi.fn(async () => ({}));
    const apply = vi.fn();
    expect(await saveJsonEdit({ text: '[', parse: parseAliasList, validate, startValue: '[]', currentValue: () => '[]', apply })).toBe('invalid');
    expect(validate).not.toHaveBeenCalled();
    expect(apply).not.toHaveBeenCalled();
  });

  it('shows the stale result and changes nothing when the value changed while validating', async () => {
    let current = '[]';
    const validate = vi.fn(async () => {
      current = '[{"alias":"other"}]';
    });
    const apply = vi.fn();
    expect(await saveJsonEdit({ text: '[{"alias":"a"}]', parse: parseAliasList, validate, startValue: '[]', currentValue: () => current, apply })).toBe('stale');
    expect(apply).not.toHaveBeenCalled();
  });

  it('a refused validation is invalid and applies nothing; a good one applies', async () => {
    const apply = vi.fn();
    const base = { text: '[{"alias":"a"}]', parse: parseAliasList, startValue: '[]', currentValue: () => '[]', apply };
    expect(await saveJsonEdit({ ...base, validate: async () => Promise.reject(new Error('bad')) })).toBe('invalid');
    expect(apply).not.toHaveBeenCalled();
    expect(await saveJsonEdit({ ...base, validate: async () => ({}) })).toBe('saved');
    expect(apply).toHaveBeenCalledWith([{ alias: 'a', usages: [] }]);
  });
});

describe('httpGrant', () => {
  const form: HttpGrantForm = {
    origin: ' https://api.example.test ',
    paths: '/v1/*\n\n/v2/items\n',
    methods: '',
    auth: 'bearer',
    field: 'token',
    header: '',
    usernameField: '',
    passwordField: '',
    extraHeaders: 'X-Trace, ,Accept',
    allowPrivate: false,
    extraCa: '',
  };
  it('defaults the method to GET and splits paths by line', () => {
    expect(httpGrant(form)).toEqual({
      kind: 'http',
      origin: 'https://api.example.test',
      paths: ['/v1/*', '/v2/items'],
      methods: ['GET'],
      auth: { mode: 'bearer', field: 'token' },
      allowed_headers: ['X-Trace', 'Accept'],
      allow_private: false,
    });
  });
  it.each([
    [{ auth: 'header' as const, header: 'X-Api-Key' }, { mode: 'header', field: 'token', name: 'X-Api-Key' }],
    [{ auth: 'basic' as const, usernameField: 'user', passwordField: 'pass' }, { mode: 'basic', field: 'pass', username_field: 'user' }],
  ])('authentication %j', (change, auth) => {
    expect(httpGrant({ ...form, ...change }).auth).toEqual(auth);
  });
  it('keeps named methods in upper case and an extra authority', () => {
    const grant = httpGrant({ ...form, methods: 'get, post', extraCa: '-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----' });
    expect(grant.methods).toEqual(['GET', 'POST']);
    expect(grant.ca_pem).toMatch(/^-----BEGIN/);
  });
});

describe('onePasswordEntry', () => {
  const choice = {
    alias: 'github.token:prod',
    vault: 'vault-1',
    item: { id: 'item-9', title: 'GitHub Token', url: 'https://github.example.test' },
    fields: ['credential'],
    account: { id: 'acc-1', label: 'ada@example.test' },
  };
  it('saves the item as an entry with its locator and no grants', () => {
    expect(onePasswordEntry(choice, [])).toEqual({
      alias: 'github.token:prod',
      provider: 'one_password',
      locator: 'op://vault-1/item-9',
      fields: ['credential'],
      usages: [],
      label: 'GitHub Token',
      url: 'https://github.example.test',
      account: 'acc-1',
      accountLabel: 'ada@example.test',
    });
  });
  it.each([
    ['a taken alias', { alias: 'taken' }, [entry('taken')], 'settings.secrets_alias_taken'],
    ['no field', { fields: [] }, [], 'settings.secrets_fields_required'],
    ['65 fields', { fields: Array.from({ length: 65 }, (_, i) => `f${i}`) }, [], 'settings.secrets_limit_fields'],
    ['a 257th entry', {}, Array.from({ length: 256 }, (_, i) => entry(`a${i}`)), 'settings.secrets_limit_entries'],
  ])('refuses %s', (_name, change, existing, key) => {
    expect((onePasswordEntry({ ...choice, ...change }, existing) as { key?: string }).key).toBe(key);
  });
});
