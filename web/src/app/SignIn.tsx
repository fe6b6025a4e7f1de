// The brand's sign-in screen: credentials (password, passkey, Google or Microsoft), and the browser
// step of a provider sign-in.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { olderCodeSignIn, olderPasswordSignIn, type PasswordSignInDeps } from '../auth/password-sign-in';
import { guarded, passkeySignIn, passkeysSupported, passwordSignIn, ProviderSignIn, type SignInResult } from '../auth/sign-in';
import { endpoints } from '../endpoints';
import { language, setLanguage, t, tc } from '../i18n';
import { deepLink, opener } from '../ipc';
import { BackendStatus, BrandMark } from '../ui/components';
import { ForgotPassword } from './ForgotPassword';
import type { Services } from './services';

type Step =
  | { kind: 'credentials' }
  | { kind: 'browser'; provider: 'google' | 'microsoft' }
  | { kind: 'forgot' }
  | { kind: 'code'; validationCodeId: string };

export function LanguagePicker() {
  return (
    <select aria-label={t('auth.language')} value={language} onChange={(event) => setLanguage(event.target.value as 'en' | 'fr')}>
      <option value="en">English</option>
      <option value="fr">Français</option>
    </select>
  );
}

/**
 * With an identity service the password, passkey and provider sign-ins go through it; without one the
 * older password sign-in of the product API applies, with its text-message code step.
 */
export function SignIn({
  services,
  onToken,
  identityService = (endpoints.identityOrigin as string) !== '',
  notice,
}: {
  services: Services;
  notice?: string;
  onToken: (token: string) => void;
  identityService?: boolean;
}) {
  const [step, setStep] = useState<Step>({ kind: 'credentials' });
  const [code, setCode] = useState('');
  const older: PasswordSignInDeps = {
    post: (path, body) => services.product.productPost(path, body),
    storeTokens: (access, refresh) => services.session.storeTokens(access, refresh),
  };
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(notice ?? null);
  const [paste, setPaste] = useState('');
  const attempt = useRef<ProviderSignIn | null>(null);
  const passkeys = passkeysSupported();

  useEffect(() => () => attempt.current?.cancel(), []);

  const show = (result: SignInResult | null) => {
    if (!result) return;
    if (result.kind === 'signed-in') onToken(result.token);
    else setMessage(result.kind === 'message' ? tc(result.key) : result.text);
  };

  const run = async (step: () => Promise<SignInResult | null>) => {
    setBusy(true);
    setMessage(null);
    show(await guarded(step, services.signInLog));
    setBusy(false);
  };

  const startProvider = (provider: 'google' | 'microsoft') => {
    attempt.current?.cancel();
    setMessage(null);
    setPaste('');
    const next = new ProviderSignIn({
      identity: services.identity,
      session: services.session,
      log: services.signInLog,
      returnTo: `${endpoints.apiOrigin}/accounts/desktop-auth/callback/?scheme=${endpoints.deepLinkScheme}`,
      openUrl: (url) => opener.openUrl(url),
      listenDeepLinks: (handler) => deepLink.onOpenUrl(handler),
      setTimer: (handler, ms) => {
        const timer = window.setTimeout(handler, ms);
        return () => window.clearTimeout(timer);
      },
    });
    attempt.current = next;
    setStep({ kind: 'browser', provider });
    void next.start(provider);
    void next.done.then((result) => {
      if (attempt.current !== next) return;
      if (result?.kind !== 'signed-in') setStep({ kind: 'credentials' });
      show(result);
    });
  };

  const submitPassword = () => {
    if (identityService) return void run(() => passwordSignIn(services.identity, services.session, email.trim(), password, services.signInLog));
    void run(async () => {
      const result = await olderPasswordSignIn(older, email.trim(), password);
      if (result.kind !== 'code') return result;
      setCode('');
      setStep({ kind: 'code', validationCodeId: result.validationCodeId });
      return null;
    });
  };

  if (step.kind === 'code')
    return (
      <main className="centre-page">
        <SignInForm
          title={tc('login_code_title')}
          hint={tc('login_code_hint')}
          message={message}
          submitLabel={busy ? tc('login_signing_in') : tc('login_verify')}
          busy={busy}
          onSubmit={() => void run(() => olderCodeSignIn(older, code.trim(), step.validationCodeId, password))}
          fields={
            <label className="field">
              {tc('login_code')}
              <input autoComplete="one-time-code" inputMode="numeric" value={code} onChange={(e) => (setCode(e.target.value), setMessage(null))} required />
            </label>
          }
        >
          <button className="link-button" type="button" onClick={() => (setMessage(null), setStep({ kind: 'credentials' }))}>
            {tc('login_back')}
          </button>
        </SignInForm>
      </main>
    );

  if (step.kind === 'forgot') return <ForgotPassword services={services} onBack={() => setStep({ kind: 'credentials' })} />;

  if (step.kind === 'browser')
    return (
      <main className="centre-page">
        <section className="card sign-in" aria-label={tc('login_oidc_title')}>
          <BrandMark />
          <h1>{tc('login_oidc_title')}</h1>
          <p className="hint">{tc(step.provider === 'google' ? 'login_oidc_hint_google' : 'login_oidc_hint_microsoft')}</p>
          <label className="field">
            {tc('login_oidc_paste_label')}
            <input
              value={paste}
              onChange={(event) => {
                setPaste(event.target.value);
                setMessage(null);
              }}
              onKeyDown={(event) => {
                if (event.key === 'Enter' && !attempt.current?.paste(paste)) setMessage(tc('login_oidc_paste_invalid'));
              }}
            />
          </label>
          {message && <p className="error-text">{message}</p>}
          <div className="dialog-actions">
            <button className="button" onClick={() => (attempt.current?.cancel(), setStep({ kind: 'credentials' }))}>
              {tc('login_cancel')}
            </button>
            <button className="button" onClick={() => startProvider(step.provider)}>
              {tc('login_oidc_retry')}
            </button>
            <button className="button primary" onClick={() => !attempt.current?.paste(paste) && setMessage(tc('login_oidc_paste_invalid'))}>
              {tc('login_continue')}
            </button>
          </div>
        </section>
      </main>
    );

  return (
    <main className="centre-page">
      <SignInForm
        title={tc('login_welcome')}
        hint={t('auth.welcome_sub')}
        message={message}
        submitLabel={busy ? tc('login_signing_in') : tc('login_submit')}
        busy={busy}
        onSubmit={submitPassword}
        fields={
          <>
            <label className="field">
              {tc('login_email')}
              <input type="email" autoComplete="username" value={email} onChange={(e) => (setEmail(e.target.value), setMessage(null))} required />
            </label>
            <label className="field">
              {tc('login_password')}
              <input type="password" autoComplete="current-password" value={password} onChange={(e) => (setPassword(e.target.value), setMessage(null))} required />
            </label>
          </>
        }
      >
        <button className="link-button" type="button" onClick={() => (setMessage(null), setStep({ kind: 'forgot' }))}>
          {tc('login_forgot')}
        </button>
        {identityService && (
          <>
            <div className="or-line">{tc('login_or')}</div>
            <button
              className="button"
              type="button"
              disabled={busy || !passkeys}
              title={passkeys ? undefined : tc('login_passkey_unsupported')}
              onClick={() => void run(() => passkeySignIn(services.identity, services.session, services.signInLog))}
            >
              {tc('login_passkey')}
            </button>
            {!passkeys && <p className="hint">{tc('login_passkey_unsupported')}</p>}
            <button className="button" type="button" disabled={busy} onClick={() => startProvider('google')}>
              {tc('login_continue_google')}
            </button>
            <button className="button" type="button" disabled={busy} onClick={() => startProvider('microsoft')}>
              {tc('login_continue_microsoft')}
            </button>
          </>
        )}
      </SignInForm>
      <div className="footer-line">
        <BackendStatus />
        <LanguagePicker />
      </div>
    </main>
  );
}

/** A sign-in step: the brand mark, its title and hint, its fields, the shown error, the submit button, then the rest. */
function SignInForm(props: { title: string; hint: string; message: string | null; submitLabel: string; busy: boolean; onSubmit: () => void; fields: ReactNode; children: ReactNode }) {
  return (
    <form
      className="card sign-in"
      aria-label={props.title}
      onSubmit={(event) => {
        event.preventDefault();
        props.onSubmit();
      }}
    >
      <BrandMark />
      <h1>{props.title}</h1>
      <p className="hint">{props.hint}</p>
      {props.fields}
      {props.message && (
        <p className="error-text" role="alert">
          {props.message}
        </p>
      )}
      <button className="button primary" type="submit" disabled={props.busy}>
        {props.submitLabel}
      </button>
      {props.children}
    </form>
  );
}
