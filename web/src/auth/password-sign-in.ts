// The older sign-in against the product API, used only where no identity service is configured: a
// password, then a text-message code when the account asks for one. Tokens are stored only after an
// answer that holds both.
import type { BridgeTextResult } from '../api/bridge';
import type { SignInResult } from './sign-in';

export interface PasswordSignInDeps {
  /** POST to the product API without a token. */
  post(path: string, body: unknown): Promise<BridgeTextResult>;
  storeTokens(access: string, refresh: string | null): Promise<void>;
}

/** The result of a step: signed in, a message, or the code step with what it needs. */
export type PasswordStepResult = SignInResult | { kind: 'code'; validationCodeId: string };

type Answer = { access?: unknown; refresh?: unknown; validation_code_id?: unknown; detail?: unknown };

function read(answer: BridgeTextResult): Answer {
  try {
    const body = JSON.parse(answer.text) as unknown;
    return body && typeof body === 'object' ? (body as Answer) : {};
  } catch {
    return {};
  }
}

const ok = (status: number) => status >= 200 && status <= 299;
const detailOr = (body: Answer): SignInResult => (typeof body.detail === 'string' && body.detail !== '' ? { kind: 'text', text: body.detail } : { kind: 'message', key: 'login_failed' });

async function signedIn(deps: PasswordSignInDeps, body: Answer): Promise<SignInResult | null> {
  if (typeof body.access !== 'string' || typeof body.refresh !== 'string') return null;
  await deps.storeTokens(body.access, body.refresh);
  return { kind: 'signed-in', token: body.access };
}

export async function olderPasswordSignIn(deps: PasswordSignInDeps, email: string, password: string): Promise<PasswordStepResult> {
  const answer = await deps.post('/accounts/token/', { email, password });
  if (answer.status === 401) return { kind: 'message', key: 'login_invalid' };
  const body = read(answer);
  if (ok(answer.status) && body.validation_code_id !== undefined && body.validation_code_id !== null)
    return { kind: 'code', validationCodeId: String(body.validation_code_id) };
  if (!ok(answer.status)) return detailOr(body);
  return (await signedIn(deps, body)) ?? detailOr(body);
}

export async function olderCodeSignIn(deps: PasswordSignInDeps, code: string, validationCodeId: string, password: string): Promise<SignInResult> {
  const answer = await deps.post('/two-factor/login/', { code, validation_code_id: validationCodeId, password });
  const body = read(answer);
  const refused = (): SignInResult => (answer.status === 400 || answer.status === 401 ? { kind: 'message', key: 'login_invalid_code' } : detailOr(body));
  if (!ok(answer.status)) return refused();
  return (await signedIn(deps, body)) ?? refused();
}
