// The sign-in steps: password and passkey through the identity service, and a provider through the
// system browser and the program's deep link. Tokens are stored only after a successful answer.
import { IdentityError, nodeValue, type IdentityClient, type LoginOutcome } from './identity-client';
import { deepLinkSignInCode, extractSignInCode } from './oidc-code';
import { TokenizeError, type Session } from './session';

export type SignInResult = { kind: 'signed-in'; token: string } | { kind: 'message'; key: string } | { kind: 'text'; text: string };

export interface SignInLog {
  warn(message: string): void;
  error(message: string): void;
}

/** Runs a step: an identity-service error shows `login_failed`, anything else `login_offline`. */
export async function guarded(step: () => Promise<SignInResult | null>, log: SignInLog): Promise<SignInResult | null> {
  try {
    return await step();
  } catch (error) {
    log.warn(`sign-in step failed: ${error instanceof Error ? error.message : String(error)}`);
    return { kind: 'message', key: error instanceof IdentityError ? 'login_failed' : 'login_offline' };
  }
}

async function finishSession(session: Session, sessionToken: string, log: SignInLog): Promise<SignInResult> {
  try {
    return { kind: 'signed-in', token: await session.storeIdentitySession(sessionToken) };
  } catch (error) {
    if (error instanceof TokenizeError && error.kind === 'aal2') {
      log.error('kratos demanded aal2 but no second factor is supported');
      return { kind: 'message', key: 'login_aal2_unsupported' };
    }
    throw error;
  }
}

function outcomeResult(outcome: LoginOutcome, log: SignInLog): SignInResult | null {
  if (outcome.kind === 'invalid') return { kind: 'text', text: outcome.message };
  if (outcome.kind === 'aal2') {
    log.warn('kratos demanded aal2 at password login');
    return { kind: 'message', key: 'login_aal2_unsupported' };
  }
  return null;
}

export async function passwordSignIn(identity: IdentityClient, session: Session, email: string, password: string, log: SignInLog): Promise<SignInResult> {
  const flow = await identity.startLogin();
  const outcome = await identity.submitLogin(flow.id, { method: 'password', identifier: email, password });
  if (outcome.kind === 'session') return finishSession(session, outcome.sessionToken, log);
  return outcomeResult(outcome, log) ?? { kind: 'message', key: 'login_failed' };
}

export const fromBase64Url = (text: string) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
export const toBase64Url = (buffer: ArrayBuffer | null) =>
  buffer === null ? null : btoa(String.fromCharCode(...new Uint8Array(buffer))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

export function passkeysSupported(): boolean {
  return typeof window !== 'undefined' && typeof window.PublicKeyCredential === 'function' && !!navigator.credentials;
}

/** Null when the user or the platform cancelled (the attempt ends silently). */
export async function passkeySignIn(identity: IdentityClient, session: Session, log: SignInLog): Promise<SignInResult | null> {
  const flow = await identity.startLogin();
  const challenge = nodeValue(flow, 'passkey_challenge');
  if (typeof challenge !== 'string') throw new IdentityError(0, 'no passkey_challenge node');
  const options = (JSON.parse(challenge) as { publicKey: Record<string, unknown> }).publicKey;
  const publicKey = {
    ...options,
    challenge: fromBase64Url(options.challenge as string),
    allowCredentials: ((options.allowCredentials as Array<{ id: string; type: string }>) ?? []).map((c) => ({ ...c, id: fromBase64Url(c.id) })),
  } as PublicKeyCredentialRequestOptions;
  let credential: PublicKeyCredential | null;
  try {
    credential = (await navigator.credentials.get({ publicKey })) as PublicKeyCredential | null;
  } catch {
    return null;
  }
  if (!credential) return null;
  const response = credential.response as AuthenticatorAssertionResponse;
  const answer = JSON.stringify({
    id: credential.id,
    rawId: toBase64Url(credential.rawId),
    type: credential.type,
    response: {
      authenticatorData: toBase64Url(response.authenticatorData),
      clientDataJSON: toBase64Url(response.clientDataJSON),
      signature: toBase64Url(response.signature),
      userHandle: toBase64Url(response.userHandle),
    },
  });
  const outcome = await identity.submitLogin(flow.id, { method: 'passkey', passkey_login: answer });
  if (outcome.kind === 'session') return finishSession(session, outcome.sessionToken, log);
  if (outcome.kind === 'invalid') return { kind: 'text', text: outcome.message };
  throw new IdentityError(0, `passkey → ${outcome.kind}`);
}

export interface ProviderSignInDeps {
  identity: IdentityClient;
  session: Session;
  log: SignInLog;
  returnTo: string;
  openUrl(url: string): Promise<void>;
  /** Listens to the program's deep links; resolves with the function that stops. */
  listenDeepLinks(handler: (urls: string[]) => void): Promise<() => void>;
  setTimer(handler: () => void, ms: number): () => void;
  timeoutMs?: number;
}

/**
 * One provider sign-in attempt. `start` opens the browser; the first code that arrives (deep link or
 * paste) is exchanged; `done` settles with the outcome. The deep-link listener and the timer end with
 * the attempt.
 */
export class ProviderSignIn {
  readonly done: Promise<SignInResult | null>;
  #settle: (result: SignInResult | null) => void = () => {};
  #initCode: string | null = null;
  #taken = false;
  #ended = false;
  #cleanups: Array<() => void> = [];
  readonly #deps: ProviderSignInDeps;

  constructor(deps: ProviderSignInDeps) {
    this.#deps = deps;
    this.done = new Promise((resolve) => (this.#settle = resolve));
  }

  async start(provider: 'google' | 'microsoft'): Promise<void> {
    const { identity, openUrl, listenDeepLinks, setTimer } = this.#deps;
    try {
      const flow = await identity.startLogin({ returnTo: this.#deps.returnTo });
      if (!flow.session_token_exchange_code) throw new IdentityError(0, 'flow returned no exchange code');
      this.#initCode = flow.session_token_exchange_code;
      const outcome = await identity.submitLogin(flow.id, { method: 'oidc', provider });
      if (outcome.kind !== 'redirect') throw new IdentityError(422, `oidc submit → ${outcome.kind}`);
      const stop = await listenDeepLinks((urls) => {
        for (const url of urls) {
          const code = deepLinkSignInCode(url);
          if (code) void this.#take(code);
        }
      });
      this.#cleanups.push(stop);
      this.#cleanups.push(setTimer(() => this.#end({ kind: 'message', key: 'login_oidc_timeout' }), this.#deps.timeoutMs ?? 600_000));
      try {
        await openUrl(outcome.url);
      } catch {
        this.#end({ kind: 'message', key: 'login_offline' });
      }
    } catch (error) {
      this.#deps.log.warn(`sign-in step failed: ${error instanceof Error ? error.message : String(error)}`);
      this.#end({ kind: 'message', key: error instanceof IdentityError ? 'login_failed' : 'login_offline' });
    }
  }

  /** A pasted address or code; false when it holds no code. */
  paste(text: string): boolean {
    const code = extractSignInCode(text);
    if (!code) return false;
    void this.#take(code);
    return true;
  }

  cancel(): void {
    this.#end(null);
  }

  async #take(code: string): Promise<void> {
    if (this.#taken || this.#ended || this.#initCode === null) return;
    this.#taken = true;
    const { identity, session, log } = this.#deps;
    try {
      let token = await identity.exchange(this.#initCode, code);
      if (token === 'not-ready') token = await identity.exchange(this.#initCode, code);
      if (token === 'not-ready') {
        this.#end({ kind: 'message', key: 'login_oidc_not_ready' });
        return;
      }
      this.#end(await finishSession(session, token, log));
    } catch (error) {
      log.warn(`sign-in step failed: ${error instanceof Error ? error.message : String(error)}`);
      this.#end({ kind: 'message', key: error instanceof IdentityError ? 'login_failed' : 'login_offline' });
    }
  }

  #end(result: SignInResult | null): void {
    if (this.#ended) return;
    this.#ended = true;
    for (const cleanup of this.#cleanups) cleanup();
    this.#cleanups = [];
    this.#settle(result);
  }
}
