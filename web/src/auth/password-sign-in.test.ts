import { describe, expect, it } from 'vitest';
import { olderCodeSignIn, olderPasswordSignIn, type PasswordSignInDeps } from './password-sign-in';

function setUp(status: number, body: unknown) {
  const posts: Array<[string, unknown]> = [];
  const stored: Array<[string, string | null]> = [];
  const deps: PasswordSignInDeps = {
    post: async (path, sent) => {
      posts.push([path, sent]);
      const text = typeof body === 'string' ? body : JSON.stringify(body);
      return { status, text, json: () => JSON.parse(text) };
    },
    storeTokens: async (access, refresh) => void stored.push([access, refresh]),
  };
  return { deps, posts, stored };
}

describe('older password sign-in', () => {
  it.each<[string, number, unknown, unknown, boolean]>([
    ['both tokens sign in', 200, { access: 'a1', refresh: 'r1' }, { kind: 'signed-in', token: 'a1' }, true],
    ['401 is an invalid password', 401, { detail: 'No active account' }, { kind: 'message', key: 'login_invalid' }, false],
    ['a code id goes to the code step', 200, { validation_code_id: 42 }, { kind: 'code', validationCodeId: '42' }, false],
    ['another status shows the detail', 403, { detail: 'Account locked' }, { kind: 'text', text: 'Account locked' }, false],
    ['another status without detail shows the failure', 500, '<html>', { kind: 'message', key: 'login_failed' }, false],
    ['an answer without the refresh token is a failure', 200, { access: 'a1' }, { kind: 'message', key: 'login_failed' }, false],
  ])('%s', async (_name, status, body, expected, stores) => {
    const { deps, posts, stored } = setUp(status, body);
    await expect(olderPasswordSignIn(deps, 'ann@x.test', 'pw')).resolves.toEqual(expected);
    expect(posts).toEqual([['/accounts/token/', { email: 'ann@x.test', password: 'pw' }]]);
    expect(stored).toEqual(stores ? [['a1', 'r1']] : []);
  });

  it.each<[string, number, unknown, unknown]>([
    ['both tokens sign in', 200, { access: 'a2', refresh: 'r2' }, { kind: 'signed-in', token: 'a2' }],
    ['400 is a wrong code', 400, { detail: 'Invalid code' }, { kind: 'message', key: 'login_invalid_code' }],
    ['401 is a wrong code', 401, {}, { kind: 'message', key: 'login_invalid_code' }],
    ['a 2xx answer without tokens shows its detail', 200, { detail: 'Try later' }, { kind: 'text', text: 'Try later' }],
    ['another status shows the failure', 502, '', { kind: 'message', key: 'login_failed' }],
  ])('code step: %s', async (_name, status, body, expected) => {
    const { deps, posts } = setUp(status, body);
    await expect(olderCodeSignIn(deps, '123456', '42', 'pw')).resolves.toEqual(expected);
    expect(posts).toEqual([['/two-factor/login/', { code: '123456', validation_code_id: '42', password: 'pw' }]]);
  });
});
