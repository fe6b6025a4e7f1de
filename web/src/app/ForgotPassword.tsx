// The forgotten-password steps: e-mail, the pasted link, the text-message code, the new password.
import { useMemo, useState } from 'react';
import { createForgotPassword, type ForgotResult } from '../auth/forgot-password';
import { tc } from '../i18n';
import { BrandMark } from '../ui/components';
import type { Services } from './services';

type Step =
  | { kind: 'email' }
  | { kind: 'link'; email: string }
  | { kind: 'code'; code: string; validationCodeId: string }
  | { kind: 'change'; code: string; sms?: { code: string; validationCodeId: string } }
  | { kind: 'done' };

export function ForgotPassword({ services, onBack }: { services: Services; onBack: () => void }) {
  const forgot = useMemo(() => createForgotPassword(services.product), [services]);
  const [step, setStep] = useState<Step>({ kind: 'email' });
  const [text, setText] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const run = async <T,>(action: () => Promise<ForgotResult<T>>, next: (value: T) => void) => {
    setBusy(true);
    setMessage(null);
    try {
      const result = await action();
      if (result.ok) {
        setText('');
        next(result.value);
      } else setMessage(result.text ?? tc(result.key));
    } catch (error) {
      services.signInLog.warn(`forgot step failed: ${error instanceof Error ? error.message : String(error)}`);
      setMessage(tc('login_offline'));
    } finally {
      setBusy(false);
    }
  };

  const submit = () => {
    switch (step.kind) {
      case 'email':
        return run(() => forgot.send(text.trim()), () => setStep({ kind: 'link', email: text.trim() }));
      case 'link':
        return run(
          () => forgot.open(text),
          ({ code, validationCodeId }) => setStep(validationCodeId ? { kind: 'code', code, validationCodeId } : { kind: 'change', code }),
        );
      case 'code':
        return run(
          () => forgot.validate(step.code, text.trim(), step.validationCodeId),
          () => setStep({ kind: 'change', code: step.code, sms: { code: text.trim(), validationCodeId: step.validationCodeId } }),
        );
      case 'change':
        return run(() => forgot.change(step.code, password, confirm, step.sms), () => setStep({ kind: 'done' }));
      case 'done':
        return onBack();
    }
  };

  return (
    <main className="centre-page">
      <form
        className="card sign-in"
        aria-label={tc('forgot_title')}
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <BrandMark />
        <h1>{step.kind === 'code' ? tc('forgot_sms_title') : tc('forgot_title')}</h1>
        {step.kind === 'email' && (
          <>
            <p className="hint">{tc('forgot_email_hint')}</p>
            <label className="field">
              {tc('login_email')}
              <input type="email" value={text} onChange={(e) => setText(e.target.value)} required />
            </label>
          </>
        )}
        {step.kind === 'link' && (
          <>
            <p className="hint">{tc('forgot_sent_hint', { email: step.email })}</p>
            <label className="field">
              {tc('forgot_link_label')}
              <input value={text} onChange={(e) => (setText(e.target.value), setMessage(null))} required />
            </label>
          </>
        )}
        {step.kind === 'code' && (
          <>
            <p className="hint">{tc('forgot_sms_hint')}</p>
            <label className="field">
              {tc('login_code')}
              <input value={text} onChange={(e) => (setText(e.target.value), setMessage(null))} required />
            </label>
          </>
        )}
        {step.kind === 'change' && (
          <>
            <label className="field">
              {tc('forgot_new_password')}
              <input type="password" autoComplete="new-password" value={password} onChange={(e) => (setPassword(e.target.value), setMessage(null))} required />
            </label>
            <label className="field">
              {tc('forgot_confirm_password')}
              <input type="password" autoComplete="new-password" value={confirm} onChange={(e) => (setConfirm(e.target.value), setMessage(null))} required />
            </label>
          </>
        )}
        {step.kind === 'done' && <p className="hint">{tc('forgot_done_hint')}</p>}
        {message && (
          <p className="error-text" role="alert">
            {message}
          </p>
        )}
        <button className="button primary" type="submit" disabled={busy}>
          {step.kind === 'email'
            ? tc('forgot_send')
            : step.kind === 'change'
              ? tc('forgot_change')
              : step.kind === 'done'
                ? tc('forgot_back')
                : tc('login_continue')}
        </button>
        {step.kind !== 'done' && (
          <button className="button" type="button" onClick={onBack}>
            {tc('login_back')}
          </button>
        )}
      </form>
    </main>
  );
}
