import { describe, expect, it } from 'vitest';
import { pollUntil, readAccountMethods, twoFactorErrorKey } from './account-methods';
import type { Bridge } from '../api/bridge';
import { createIdentityClient, IdentityError, type FlowNode } from './identity-client';

const node = (group: string, name: string, value: unknown, extra: Partial<FlowNode> & { disabled?: boolean } = {}): FlowNode => ({
  group,
  attributes: { name, value, disabled: extra.disabled ?? false },
  meta: extra.meta,
});
const flow = (...nodes: FlowNode[]) => ({ id: 'f-1', ui: { nodes } });

describe('the sign-in methods of a settings flow', () => {
  it.each<[string, FlowNode[], Record<string, string>]>([
    ['one linked, one linkable', [node('oidc', 'unlink', 'google'), node('oidc', 'link', 'microsoft')], { google: 'linked', microsoft: 'linkable' }],
    ['a provider missing where another is listed is the last method', [node('oidc', 'link', 'microsoft')], { google: 'last', microsoft: 'linkable' }],
    ['no provider listed: none offered', [node('password', 'password', '')], { google: 'absent', microsoft: 'absent' }],
    ['a provider button of the sign-in kind is not a link', [node('oidc', 'provider', 'google'), node('oidc', 'unlink', 'microsoft')], { google: 'last', microsoft: 'linked' }],
  ])('%s', (_name, nodes, providers) => {
    expect(readAccountMethods(flow(...nodes)).providers).toEqual(providers);
  });

  it('lists passkeys with their labels and removal state, and the creation options', () => {
    const methods = readAccountMethods(
      flow(
        node('passkey', 'passkey_remove', 'pk-1', { meta: { label: { text: 'Laptop' } } }),
        node('passkey', 'passkey_remove', 'pk-2', { disabled: true }),
        node('passkey', 'passkey_remove', 7),
        node('passkey', 'passkey_create_data', '{"credentialOptions":{}}'),
      ),
    );
    expect(methods.passkeys).toEqual([
      { id: 'pk-1', label: 'Laptop', removeDisabled: false },
      { id: 'pk-2', label: 'pk-2', removeDisabled: true },
    ]);
    expect(methods.passkeyCreate).toBe('{"credentialOptions":{}}');
    expect(readAccountMethods(flow(node('passkey', 'passkey_create_data', ''))).passkeyCreate).toBeNull();
  });
});

describe('waiting for a provider to be linked', () => {
  const clock = () => {
    let now = 0;
    return { now: () => now, sleep: async (ms: number) => void (now += ms) };
  };

  it('reads every 4 seconds until linked, a failed read tried again', async () => {
    const c = clock();
    const answers: Array<boolean | Error> = [false, new Error('offline'), true];
    const seenAt: number[] = [];
    const linked = await pollUntil(
      async () => {
        seenAt.push(c.now());
        const next = answers.shift()!;
        if (next instanceof Error) throw next;
        return next;
      },
      (value) => value,
      { everyMs: 4_000, forMs: 120_000, ...c, stopped: () => false },
    );
    expect(linked).toBe(true);
    expect(seenAt).toEqual([4_000, 8_000, 12_000]);
  });

  it('gives up after 120 seconds, and at once when stopped', async () => {
    const c = clock();
    let reads = 0;
    expect(await pollUntil(async () => ++reads, () => false, { everyMs: 4_000, forMs: 120_000, ...c, stopped: () => false })).toBe(false);
    expect(reads).toBe(30);
    let stop = false;
    reads = 0;
    const stopped = pollUntil(async () => ++reads, () => false, { everyMs: 4_000, forMs: 120_000, ...clock(), sleep: async () => void (stop = true), stopped: () => stop });
    expect(await stopped).toBe(false);
    expect(reads).toBe(0);
  });
});

describe('the identity service settings calls', () => {
  const client = (status: number, body: unknown) => {
    const sent: Array<{ url: string; method: string; headers: Record<string, string>; body: unknown }> = [];
    const bridge = {
      text: async (url: string, method: string, headers: Record<string, string>, payload?: unknown) => {
        sent.push({ url, method, headers, body: payload });
        return { status, text: JSON.stringify(body), headers: {} };
      },
    } as unknown as Bridge;
    return { identity: createIdentityClient({ origin: 'https://auth.example.test', bridge, language: 'en', invalidText: () => 'Invalid email or password' }), sent };
  };
  const settingsFlow = { id: 'f-9', ui: { nodes: [] } };

  it.each<[string, number, unknown, string]>([
    ['a changed flow is saved', 200, settingsFlow, 'saved'],
    ['an old session is asked to sign in again', 403, { error: { id: 'session_refresh_required' } }, 'reauth'],
    ['a refused change shows its message', 400, { ui: { nodes: [], messages: [{ id: 4000001, text: 'Unsupported change', type: 'error' }] } }, 'invalid'],
  ])('%s', async (_name, status, body, kind) => {
    const { identity, sent } = client(status, body);
    expect((await identity.submitSettings('f-9', { method: 'oidc', unlink: 'google' }, 'ory_st_x')).kind).toBe(kind);
    expect(sent[0]).toMatchObject({ url: 'https://auth.example.test/self-service/settings?flow=f-9', method: 'POST', headers: { 'X-Session-Token': 'ory_st_x' }, body: { method: 'oidc', unlink: 'google' } });
  });

  it.each<[number, unknown, string]>([
    [401, {}, 'settings flow rejected'],
    [403, {}, 'settings flow rejected'],
    [200, { id: 'f-1' }, 'settings flow contract drift'],
  ])('a settings flow answered %s fails (%s)', async (status, body, message) => {
    await expect(client(status, body).identity.startSettings('ory_st_x')).rejects.toThrow(message);
  });

  it('a server error on a change is an error, not a refusal', async () => {
    await expect(client(502, {}).identity.submitSettings('f-9', {}, 'ory_st_x')).rejects.toBeInstanceOf(IdentityError);
  });
});

describe('the older text-message second factor', () => {
  it.each<[number | undefined, 'password' | 'code', string]>([
    [429, 'password', 'settings_error_throttled'],
    [429, 'code', 'settings_error_throttled'],
    [400, 'password', 'settings_error_wrong_password'],
    [400, 'code', 'settings_error_invalid_code'],
    [500, 'code', 'settings_error_generic'],
    [undefined, 'password', 'settings_error_generic'],
  ])('status %s at the %s step shows %s', (status, step, key) => {
    expect(twoFactorErrorKey(status, step)).toBe(key);
  });
});
