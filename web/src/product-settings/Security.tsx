// The account's sign-in methods: provider accounts linked or unlinked, passkeys added or removed, and
// the password asked again when the identity service wants a fresh sign-in before a change.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import type { Services } from '../app/services';
import { PROVIDERS, pollUntil, providerLinked, readAccountMethods, twoFactorErrorKey, type AccountMethods, type Provider, type TwoFactorStep } from '../auth/account-methods';
import { QzxApiError } from '../api/errors';
import { nodeValue } from '../auth/identity-client';
import { fromBase64Url, passkeysSupported, toBase64Url } from '../auth/sign-in';
import { tc } from '../i18n';
import { opener } from '../ipc';
import { failureText } from '../modules/failure-text';
import { LoadError, LoadingPanel } from '../ui/components';
import { Card, Failure } from '../settings-page/parts';
import { z } from 'zod';
import { anyObjectSchema } from './sections';

const KEY = ['settings', 'account-methods'];
const PROVIDER_NAMES: Record<Provider, string> = { microsoft: 'Microsoft', google: 'Google' };
const LINK_POLL_MS = 4_000;
const LINK_WAIT_MS = 120_000;

type Change = Record<string, unknown>;

/** The creation options of a new passkey with their binary members decoded. */
function creationOptions(text: string): PublicKeyCredentialCreationOptions {
  const parsed = JSON.parse(text) as { credentialOptions?: { publicKey?: Record<string, unknown> }; publicKey?: Record<string, unknown> };
  const options = parsed.credentialOptions?.publicKey ?? parsed.publicKey ?? {};
  const user = options.user as { id: string } & Record<string, unknown>;
  return {
    ...options,
    challenge: fromBase64Url(options.challenge as string),
    user: { ...user, id: fromBase64Url(user.id) },
    excludeCredentials: ((options.excludeCredentials as Array<{ id: string; type: string }>) ?? []).map((c) => ({ ...c, id: fromBase64Url(c.id) })),
  } as unknown as PublicKeyCredentialCreationOptions;
}

export function Security({ services, email, smsSecondFactor }: { services: Services; email: string | undefined; smsSecondFactor: boolean }) {
  const client = useQueryClient();
  const read = async (): Promise<AccountMethods | null> => {
    const token = await services.session.identitySessionToken();
    if (!token) return null;
    return readAccountMethods(await services.identity.startSettings(token));
  };
  const methods = useQuery({ queryKey: KEY, queryFn: read, staleTime: 0 });
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [reauth, setReauth] = useState<Change | null>(null);
  const [linking, setLinking] = useState<Provider | null>(null);
  const unmounted = useRef(false);
  useEffect(() => {
    unmounted.current = false;
    return () => void (unmounted.current = true);
  }, []);

  const run = async (step: () => Promise<void>) => {
    setBusy(true);
    setFailure(null);
    try {
      await step();
    } catch (error) {
      setFailure(failureText(error));
    } finally {
      setBusy(false);
    }
  };

  /** Sends a change on a fresh flow; a refused one for an old sign-in asks for the password first. */
  const submit = (change: Change) =>
    run(async () => {
      const token = await services.session.identitySessionToken();
      if (!token) throw new Error('no identity session');
      const flow = await services.identity.startSettings(token);
      const outcome = await services.identity.submitSettings(flow.id, change, token);
      if (outcome.kind === 'reauth') setReauth(change);
      else if (outcome.kind === 'invalid') setFailure(outcome.message);
      else client.setQueryData(KEY, readAccountMethods(outcome.flow));
    });

  const link = (provider: Provider) =>
    run(async () => {
      const url = (await services.product.productSend('POST', '/accounts/oidc-link/', { provider }, anyObjectSchema)).authorization_url;
      if (typeof url !== 'string' || !/^https:\/\//i.test(url)) throw new Error('no authorisation address');
      await opener.openUrl(url);
      setLinking(provider);
      void pollUntil(read, (m) => !!m && providerLinked(m.providers[provider]), {
        everyMs: LINK_POLL_MS,
        forMs: LINK_WAIT_MS,
        now: () => Date.now(),
        sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
        stopped: () => unmounted.current,
      }).then((linked) => {
        if (unmounted.current) return;
        setLinking(null);
        if (!linked) setFailure(tc('settings_accounts_link_timeout', { provider: PROVIDER_NAMES[provider] }));
        void client.invalidateQueries({ queryKey: KEY });
      });
    });

  const addPasskey = (options: string) =>
    run(async () => {
      let credential: PublicKeyCredential | null;
      try {
        credential = (await navigator.credentials.create({ publicKey: creationOptions(options) })) as PublicKeyCredential | null;
      } catch {
        return; // cancelled by the user or the platform
      }
      if (!credential) return;
      const response = credential.response as AuthenticatorAttestationResponse;
      const registered = JSON.stringify({
        id: credential.id,
        rawId: toBase64Url(credential.rawId),
        type: credential.type,
        response: { attestationObject: toBase64Url(response.attestationObject), clientDataJSON: toBase64Url(response.clientDataJSON) },
      });
      await submit({ method: 'passkey', passkey_settings_register: registered });
    });

  if (methods.isPending) return <LoadingPanel />;
  if (methods.isError) return <LoadError text={tc('ui_load_error')} onRetry={() => void methods.refetch()} />;
  const data = methods.data;
  if (!data) {
    return (
      <Card title={tc('settings_section_security')} testId="security">
        <p className="hint">{tc('settings_accounts_no_identity')}</p>
        {smsSecondFactor && <SmsSecondFactor services={services} />}
      </Card>
    );
  }
  return (
    <>
      <Card title={tc('settings_accounts_connected')} testId="connected-accounts">
        <ul className="plain-list settings-list">
          {PROVIDERS.filter((p) => data.providers[p] !== 'absent').map((provider) => {
            const state = data.providers[provider];
            return (
              <li key={provider} className="settings-row" data-provider={provider} data-state={state}>
                <span className="settings-grow">{PROVIDER_NAMES[provider]}</span>
                {state === 'linked' && (
                  <button className="button small" disabled={busy} onClick={() => void submit({ method: 'oidc', unlink: provider })}>
                    {tc('settings_accounts_unlink')}
                  </button>
                )}
                {state === 'last' && <span className="hint">{tc('settings_accounts_last_method')}</span>}
                {state === 'linkable' &&
                  (linking === provider ? (
                    <span className="hint">{tc('settings_accounts_linking')}</span>
                  ) : (
                    <button className="button small" disabled={busy || linking !== null} onClick={() => void link(provider)}>
                      {tc('settings_accounts_link')}
                    </button>
                  ))}
              </li>
            );
          })}
        </ul>
      </Card>
      <Card title={tc('settings_accounts_passkeys')} testId="passkeys">
        {data.passkeys.length === 0 && <p className="hint">{tc('settings_accounts_no_passkeys')}</p>}
        <ul className="plain-list settings-list">
          {data.passkeys.map((passkey) => (
            <li key={passkey.id} className="settings-row" data-passkey={passkey.id}>
              <span className="settings-grow">{passkey.label}</span>
              <button className="link-button" disabled={busy || passkey.removeDisabled} onClick={() => window.confirm(tc('ui_confirm')) && void submit({ method: 'passkey', passkey_remove: passkey.id })}>
                {tc('ui_delete')}
              </button>
            </li>
          ))}
        </ul>
        {data.passkeyCreate && (
          <button className="button small" disabled={busy || !passkeysSupported()} onClick={() => void addPasskey(data.passkeyCreate!)}>
            {tc('settings_accounts_add_passkey')}
          </button>
        )}
        {data.passkeyCreate && !passkeysSupported() && <p className="hint">{tc('login_passkey_unsupported')}</p>}
      </Card>
      <Failure text={failure} />
      {reauth && (
        <Reauth
          services={services}
          email={email}
          onCancel={() => setReauth(null)}
          onDone={() => {
            const change = reauth;
            setReauth(null);
            void submit(change);
          }}
        />
      )}
    </>
  );
}

/** Asks for the password again, refreshing the identity session before a refused change is repeated. */
function Reauth({ services, email, onCancel, onDone }: { services: Services; email: string | undefined; onCancel: () => void; onDone: () => void }) {
  const [password, setPassword] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const confirm = async () => {
    setPending(true);
    setProblem(null);
    try {
      const token = await services.session.identitySessionToken();
      const flow = await services.identity.startLogin({ refresh: true, sessionToken: token });
      if (!flow.ui.nodes.some((node) => node.attributes.name === 'password')) {
        setProblem(tc('settings_accounts_reauth_sso_only'));
        return;
      }
      const identifier = nodeValue(flow, 'identifier');
      const outcome = await services.identity.submitLogin(flow.id, { method: 'password', identifier: typeof identifier === 'string' && identifier !== '' ? identifier : (email ?? ''), password }, token);
      if (outcome.kind === 'session') {
        await services.session.storeIdentitySession(outcome.sessionToken);
        onDone();
      } else if (outcome.kind === 'invalid') setProblem(tc('settings_accounts_reauth_invalid'));
      else setProblem(tc('ui_error_generic'));
    } catch (error) {
      setProblem(failureText(error));
    } finally {
      setPending(false);
    }
  };
  return (
    <div className="settings-confirm" role="alertdialog" aria-label={tc('settings_accounts_reauth_title')}>
      <form
        className="settings-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (password !== '') void confirm();
        }}
      >
        <p>{tc('settings_accounts_reauth_title')}</p>
        <label className="field">
          <span>{tc('login_password')}</span>
          <input className="text-input" type="password" autoComplete="current-password" value={password} onChange={(event) => setPassword(event.target.value)} />
        </label>
        <Failure text={problem} />
        <div className="settings-actions">
          <button type="button" className="button small" onClick={onCancel}>
            {tc('ui_cancel')}
          </button>
          <button type="submit" className="button small primary" disabled={pending || password === ''}>
            {tc('settings_accounts_reauth_confirm')}
          </button>
        </div>
      </form>
    </div>
  );
}

const sendCodeSchema = z.looseObject({ validation_code_id: z.union([z.string(), z.number()]).transform(String) });

/** The older text-message second factor of the product API: checked again with a code, or turned off. */
function SmsSecondFactor({ services }: { services: Services }) {
  const client = useQueryClient();
  const [password, setPassword] = useState('');
  const [codeId, setCodeId] = useState<string | null>(null);
  const [code, setCode] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const step = async (kind: TwoFactorStep, run: () => Promise<void>) => {
    setPending(true);
    setProblem(null);
    setNote(null);
    try {
      await run();
    } catch (error) {
      setProblem(tc(twoFactorErrorKey(error instanceof QzxApiError ? error.status : undefined, kind)));
    } finally {
      setPending(false);
    }
  };
  const sendCode = () =>
    step('password', async () => {
      const answer = await services.product.productSend('POST', '/two-factor-setup/send-code/', { password }, sendCodeSchema);
      setCodeId(answer.validation_code_id);
    });
  const validate = () =>
    step('code', async () => {
      await services.product.productSend('POST', `/two-factor-setup/validate-code/${encodeURIComponent(codeId!)}/`, { code: code.trim(), validation_code_id: codeId });
      setCodeId(null);
      setCode('');
      setPassword('');
      setNote(tc('settings_two_factor_checked'));
    });
  const disable = () =>
    step('password', async () => {
      await services.product.productSend('POST', '/two-factor-setup/disable/', { password });
      setPassword('');
      setNote(tc('settings_two_factor_off'));
      void client.invalidateQueries({ queryKey: ['settings', 'account'] });
    });
  return (
    <div className="settings-form" data-testid="sms-second-factor">
      <p>{tc('settings_two_factor_title')}</p>
      {codeId === null ? (
        <>
          <label className="field">
            <span>{tc('login_password')}</span>
            <input className="text-input" type="password" autoComplete="current-password" value={password} onChange={(event) => setPassword(event.target.value)} />
          </label>
          <div className="settings-actions">
            <button className="button small" disabled={pending || password === ''} onClick={() => void sendCode()}>
              {tc('settings_two_factor_send_code')}
            </button>
            <button className="button small" disabled={pending || password === ''} onClick={() => window.confirm(tc('ui_confirm')) && void disable()}>
              {tc('settings_two_factor_disable')}
            </button>
          </div>
        </>
      ) : (
        <>
          <label className="field">
            <span>{tc('login_code')}</span>
            <input className="text-input" inputMode="numeric" autoComplete="one-time-code" value={code} onChange={(event) => setCode(event.target.value)} />
          </label>
          <div className="settings-actions">
            <button className="button small" onClick={() => setCodeId(null)}>
              {tc('ui_cancel')}
            </button>
            <button className="button small primary" disabled={pending || code.trim() === ''} onClick={() => void validate()}>
              {tc('settings_two_factor_validate')}
            </button>
          </div>
        </>
      )}
      <Failure text={problem} />
      {note && <p className="hint">{note}</p>}
    </div>
  );
}
