// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBridge } from '../api/bridge';
import { http, scriptedInvoke } from '../api/test-support';
import { createProductApi } from '../api/product-api';
import { createIdentityClient } from '../auth/identity-client';
import { createSecureStore } from '../auth/secure-store';
import { Session } from '../auth/session';
import { SignIn } from './SignIn';
import type { Services } from './services';

vi.mock('../ipc', () => ({
  app: { getVersion: async () => '0.5.1' },
  deepLink: { onOpenUrl: async () => () => {} },
  opener: { openUrl: async () => {} },
}));

afterEach(cleanup);

const flow = { id: 'f1', ui: { nodes: [] } };

function services(login: unknown) {
  const stored: Record<string, string> = {};
  const backend = scriptedInvoke((command, args) => {
    if (command === 'keychain_set') return void (stored[String(args?.key)] = String(args?.value));
    if (command === 'keychain_get') return null;
    const req = args?.req as { url: string; method: string; body?: string };
    if (req.url.endsWith('/self-service/login/api')) return http(200, flow);
    if (req.url.includes('/self-service/login?flow=f1')) return login;
    if (req.url.includes('/sessions/whoami')) return http(200, { tokenized: 'jwt-1', identity: { id: 'i1' } });
    return http(404);
  });
  const bridge = createBridge(backend.invoke);
  const identity = createIdentityClient({ origin: 'https://auth.zarn.dev', bridge, language: 'en', invalidText: () => 'Invalid email or password' });
  const session = new Session({
    store: createSecureStore(backend.invoke, 'qzx', () => {}),
    peers: { identityConfigured: true, tokenize: (token) => identity.tokenize(token), refreshTokens: async () => ({ status: 500, body: null }) },
    log: { info: () => {}, warn: () => {}, error: () => {} },
    onDead: () => {},
  });
  return { services: { identity, session, signInLog: { warn: () => {}, error: () => {} } } as unknown as Services, calls: backend.calls, stored };
}

function signIn(email: string, password: string) {
  fireEvent.change(screen.getByLabelText('Email'), { target: { value: email } });
  fireEvent.change(screen.getByLabelText('Password'), { target: { value: password } });
  fireEvent.click(screen.getByRole('button', { name: 'Login' }));
}

describe('sign-in screen', () => {
  it('signs in with a password through the identity service and stores the session', async () => {
    const { services: s, calls, stored } = services(http(200, { session_token: 'ks-1', session: { id: 's' } }));
    const onToken = vi.fn();
    render(<SignIn services={s} onToken={onToken} />);
    signIn(' ann@example.org ', 'pw');
    await waitFor(() => expect(onToken).toHaveBeenCalledWith('jwt-1'));
    const submitted = calls.find((c) => (c.args?.req as { url: string })?.url?.includes('flow=f1'));
    expect(JSON.parse((submitted?.args?.req as { body: string }).body)).toEqual({ method: 'password', identifier: 'ann@example.org', password: 'pw' });
    expect(stored).toEqual({ brand_qzx_kratos_session: 'ks-1', brand_qzx_access: 'jwt-1' });
  });

  it.each<[string, unknown, string]>([
    ['invalid credentials show the catalogue text', http(400, { ui: { nodes: [], messages: [{ id: 4000006, text: 'x', type: 'error' }] } }), 'Invalid email or password'],
    ['a second factor shows the unsupported text', http(403, { error: { id: 'session_aal2_required' } }), 'This account requires a second factor that is no longer supported. Contact your administrator to reset it.'],
    ['an identity error shows login_failed', http(500, 'boom'), 'Sign-in failed. Please try again.'],
    ['a transport failure shows login_offline', new Error('brand_net: request failed: refused'), "Couldn't connect. Check your network."],
  ])('%s', async (_name, login, text) => {
    const { services: s, stored } = services(login);
    const onToken = vi.fn();
    render(<SignIn services={s} onToken={onToken} />);
    signIn('ann@example.org', 'bad');
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', text);
    expect(onToken).not.toHaveBeenCalled();
    expect(stored).toEqual({});
  });

  it('disables the passkey button with its hint where the platform has no public-key credentials', () => {
    const { services: s } = services(http(500));
    render(<SignIn services={s} onToken={() => {}} />);
    const passkey = screen.getByRole('button', { name: 'Sign in with a passkey' });
    expect(passkey).toHaveProperty('disabled', true);
    expect(passkey.getAttribute('title')).toBe("Passkeys aren't available on this device");
  });

  it('without an identity service signs in with the older password and code steps', async () => {
    const stored: Record<string, string> = {};
    const backend = scriptedInvoke((command, args) => {
      if (command === 'keychain_set') return void (stored[String(args?.key)] = String(args?.value));
      const req = args?.req as { url: string; body?: string };
      if (req.url.endsWith('/accounts/token/')) return http(200, { validation_code_id: 7 });
      if (req.url.endsWith('/two-factor/login/'))
        return JSON.parse(req.body ?? '{}').code === '111' ? http(400, {}) : http(200, { access: 'acc-1', refresh: 'ref-1' });
      return http(404);
    });
    const bridge = createBridge(backend.invoke);
    const session = new Session({
      store: createSecureStore(backend.invoke, 'qzx', () => {}),
      peers: { identityConfigured: false, tokenize: async () => ({ jwt: '' }), refreshTokens: async () => ({ status: 500, body: null }) },
      log: { info: () => {}, warn: () => {}, error: () => {} },
      onDead: () => {},
    });
    const product = createProductApi({ origin: 'https://api.zarn.dev', bridge, tokens: { accessToken: () => null, refresh: async () => null }, language: 'en' });
    const onToken = vi.fn();
    render(<SignIn services={{ session, product, signInLog: { warn: () => {}, error: () => {} } } as unknown as Services} onToken={onToken} identityService={false} />);
    expect(screen.queryByRole('button', { name: 'Sign in with a passkey' })).toBeNull();
    signIn('ann@example.org', 'pw');
    const code = await screen.findByLabelText('Code');
    fireEvent.change(code, { target: { value: '111' } });
    fireEvent.click(screen.getByRole('button', { name: 'Verify' }));
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'Invalid or expired code');
    fireEvent.change(code, { target: { value: '222' } });
    fireEvent.click(screen.getByRole('button', { name: 'Verify' }));
    await waitFor(() => expect(onToken).toHaveBeenCalledWith('acc-1'));
    const bodies = backend.calls.filter((c) => c.command === 'brand_http').map((c) => JSON.parse((c.args?.req as { body: string }).body));
    expect(bodies).toEqual([
      { email: 'ann@example.org', password: 'pw' },
      { code: '111', validation_code_id: '7', password: 'pw' },
      { code: '222', validation_code_id: '7', password: 'pw' },
    ]);
    expect(stored).toEqual({ brand_qzx_refresh: 'ref-1', brand_qzx_access: 'acc-1' });
  });
});
