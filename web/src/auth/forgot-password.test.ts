import { describe, expect, it } from 'vitest';
import type { BridgeTextResult } from '../api/bridge';
import { createForgotPassword } from './forgot-password';

const answer = (status: number, body: unknown = {}): BridgeTextResult => {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return { status, text, json: () => JSON.parse(text) };
};

function setUp(routes: Record<string, BridgeTextResult>) {
  const sent: Array<[string, unknown]> = [];
  const forgot = createForgotPassword({
    productPost: async (path, body) => (sent.push([path, body]), routes[path] ?? answer(500)),
    productPublicGet: async (path) => (sent.push([path, null]), routes[path] ?? answer(500)),
  });
  return { forgot, sent };
}

const uuid = '3f2504e0-4f89-11d3-9a0c-0305e82c3301';

describe('forgotten password', () => {
  it('reads the reset code lower-cased and requests a text-message code with two-factor on', async () => {
    const { forgot, sent } = setUp({
      [`/forgot-password/status/${uuid}/`]: answer(200, { is_two_factor_enabled: true }),
      [`/forgot-password/send-code/${uuid}/`]: answer(200, { validation_code_id: 9 }),
    });
    expect(await forgot.open(`https://app.zarn.dev/reset/${uuid.toUpperCase()}`)).toEqual({ ok: true, value: { code: uuid, validationCodeId: '9' } });
    expect(sent.map(([path]) => path)).toEqual([`/forgot-password/status/${uuid}/`, `/forgot-password/send-code/${uuid}/`]);
  });

  it.each<[string, string, Record<string, BridgeTextResult>, unknown]>([
    ['a text without a UUID', 'nothing here', {}, { ok: false, key: 'forgot_link_invalid' }],
    ['an unknown reset', uuid, { [`/forgot-password/status/${uuid}/`]: answer(404) }, { ok: false, key: 'forgot_link_invalid' }],
  ])('refuses %s', async (_name, pasted, routes, expected) => {
    expect(await setUp(routes).forgot.open(pasted)).toEqual(expected);
  });

  it.each<[string, string, BridgeTextResult, unknown]>([
    ['mismatched passwords send nothing', 'other', answer(200), { ok: false, key: 'forgot_password_mismatch' }],
    ['an expired link', 'pw', answer(404), { ok: false, key: 'forgot_expired' }],
    ['a refused password carries the server text', 'pw', answer(400, { new_password: ['Too common.'] }), { ok: false, key: 'forgot_password_rejected', text: 'Too common.' }],
    ['success', 'pw', answer(200), { ok: true, value: undefined }],
  ])('change: %s', async (_name, confirm, reply, expected) => {
    const { forgot, sent } = setUp({ [`/forgot-password/change/${uuid}/`]: reply });
    expect(await forgot.change(uuid, 'pw', confirm)).toEqual(expected);
    expect(sent.length).toBe(confirm === 'pw' ? 1 : 0);
  });
});
