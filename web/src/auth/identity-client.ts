// The identity service client (an Ory Kratos server's public API), over the bridge.
import type { Bridge, BridgeTextResult } from '../api/bridge';
import { TokenizeError } from './session';

export class IdentityError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = 'IdentityError';
    this.status = status;
  }
}

export interface FlowNode {
  group: string;
  attributes: { name?: string; value?: unknown; disabled?: boolean };
  messages?: Array<{ id?: number; text?: string; type?: string }>;
  meta?: unknown;
}

export interface LoginFlow {
  id: string;
  session_token_exchange_code?: string;
  ui: { nodes: FlowNode[]; messages?: Array<{ id?: number; text?: string; type?: string }> };
}

export type SettingsOutcome = { kind: 'saved'; flow: LoginFlow } | { kind: 'reauth' } | { kind: 'invalid'; message: string };

export type LoginOutcome =
  | { kind: 'session'; sessionToken: string }
  | { kind: 'aal2' }
  | { kind: 'redirect'; url: string }
  | { kind: 'invalid'; message: string };

function failure(answer: BridgeTextResult): IdentityError {
  return new IdentityError(answer.status, `kratos ${answer.status}: ${answer.text.slice(0, 160)}`);
}

function parse(answer: BridgeTextResult): Record<string, unknown> {
  try {
    const value = JSON.parse(answer.text) as unknown;
    return value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function isFlow(value: Record<string, unknown>): value is Record<string, unknown> & LoginFlow {
  const ui = value.ui as { nodes?: unknown } | undefined;
  return typeof value.id === 'string' && !!ui && Array.isArray(ui.nodes);
}

/** The text to show for a flow's error messages: 4000006 is the catalogue's `login_invalid`. */
export function flowMessage(body: Record<string, unknown>, invalidText: string): string | null {
  const ui = body.ui as LoginFlow['ui'] | undefined;
  const messages = [...(ui?.messages ?? []), ...(ui?.nodes ?? []).flatMap((node) => node.messages ?? [])];
  const error = messages.find((message) => message.type === 'error') ?? messages[0];
  if (error) return error.id === 4000006 ? invalidText : (error.text ?? null);
  const nested = body.error as { message?: string } | undefined;
  return nested?.message ?? null;
}

export function nodeValue(flow: LoginFlow, name: string, group?: string): unknown {
  return flow.ui.nodes.find((node) => node.attributes.name === name && (group === undefined || node.group === group))?.attributes.value;
}

export function createIdentityClient(options: { origin: string; bridge: Bridge; language: string; invalidText: () => string }) {
  const { origin, bridge, language } = options;
  const headers = (sessionToken?: string | null): Record<string, string> => ({
    Accept: 'application/json',
    'Accept-Language': language,
    ...(sessionToken ? { 'X-Session-Token': sessionToken } : {}),
  });

  return {
    async startLogin(opts: { refresh?: boolean; returnTo?: string; sessionToken?: string | null } = {}): Promise<LoginFlow> {
      const query = new URLSearchParams();
      if (opts.refresh) query.set('refresh', 'true');
      if (opts.returnTo) {
        query.set('return_session_token_exchange_code', 'true');
        query.set('return_to', opts.returnTo);
      }
      const suffix = query.size > 0 ? `?${query.toString()}` : '';
      const answer = await bridge.text(`${origin}/self-service/login/api${suffix}`, 'GET', headers(opts.sessionToken));
      if (answer.status !== 200) throw failure(answer);
      const flow = parse(answer);
      if (!isFlow(flow)) throw new IdentityError(answer.status, 'flow contract drift');
      return flow;
    },
    async submitLogin(flowId: string, body: Record<string, unknown>, sessionToken?: string | null): Promise<LoginOutcome> {
      const answer = await bridge.text(`${origin}/self-service/login?flow=${encodeURIComponent(flowId)}`, 'POST', headers(sessionToken), body);
      const value = parse(answer);
      if (answer.status >= 200 && answer.status < 300 && typeof value.session_token === 'string')
        return { kind: 'session', sessionToken: value.session_token };
      const error = value.error as { id?: string } | undefined;
      if (error?.id === 'session_aal2_required') return { kind: 'aal2' };
      if (typeof value.redirect_browser_to === 'string') return { kind: 'redirect', url: value.redirect_browser_to };
      if (answer.status === 400) {
        const message = flowMessage(value, options.invalidText());
        if (message) return { kind: 'invalid', message };
      }
      throw failure(answer);
    },
    async tokenize(sessionToken: string): Promise<{ jwt: string; identityId: string }> {
      const answer = await bridge.text(`${origin}/sessions/whoami?tokenize_as=jwt_tokenizer`, 'GET', headers(sessionToken));
      const value = parse(answer);
      if (answer.status === 401 || answer.status === 403) {
        const error = value.error as { id?: string } | undefined;
        if (error?.id === 'session_aal2_required') throw new TokenizeError('aal2', 'kratos: second factor required');
        throw new TokenizeError('rejected', `kratos ${answer.status}: session rejected`);
      }
      if (answer.status < 200 || answer.status > 299) throw failure(answer);
      const identity = value.identity as { id?: unknown } | undefined;
      if (typeof value.tokenized !== 'string' || typeof identity?.id !== 'string')
        throw new IdentityError(answer.status, 'whoami missing tokenized jwt');
      return { jwt: value.tokenized, identityId: identity.id };
    },
    async exchange(initCode: string, returnCode: string): Promise<string | 'not-ready'> {
      const answer = await bridge.text(
        `${origin}/sessions/token-exchange?init_code=${encodeURIComponent(initCode)}&return_to_code=${encodeURIComponent(returnCode)}`,
        'GET',
        headers(),
      );
      if (answer.status === 403 || answer.status === 404) return 'not-ready';
      if (answer.status < 200 || answer.status > 299) throw failure(answer);
      const value = parse(answer);
      if (typeof value.session_token !== 'string') throw new IdentityError(answer.status, 'exchange missing session token');
      return value.session_token;
    },
    /** The account's settings flow; 401 and 403 fail as rejected. */
    async startSettings(sessionToken: string): Promise<LoginFlow> {
      const answer = await bridge.text(`${origin}/self-service/settings/api`, 'GET', headers(sessionToken));
      if (answer.status === 401 || answer.status === 403) throw new IdentityError(answer.status, 'settings flow rejected');
      if (answer.status !== 200) throw failure(answer);
      const flow = parse(answer);
      if (!isFlow(flow)) throw new IdentityError(answer.status, 'settings flow contract drift');
      return flow;
    },
    async submitSettings(flowId: string, body: Record<string, unknown>, sessionToken: string): Promise<SettingsOutcome> {
      const answer = await bridge.text(`${origin}/self-service/settings?flow=${encodeURIComponent(flowId)}`, 'POST', headers(sessionToken), body);
      const value = parse(answer);
      const error = value.error as { id?: string } | undefined;
      if (error?.id === 'session_refresh_required') return { kind: 'reauth' };
      if (answer.status === 200 && isFlow(value)) return { kind: 'saved', flow: value };
      if (answer.status === 400) {
        const message = flowMessage(value, options.invalidText());
        if (message) return { kind: 'invalid', message };
      }
      throw failure(answer);
    },
    async logout(sessionToken: string): Promise<void> {
      await bridge.text(`${origin}/self-service/logout/api`, 'DELETE', headers(), { session_token: sessionToken }).catch(() => {});
    },
  };
}

export type IdentityClient = ReturnType<typeof createIdentityClient>;
