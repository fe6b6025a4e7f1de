// The sign-in service: the public API of an identity server (login flows for password, passkey and
// provider sign-in, the session-token exchange, whoami with a JSON web token, log-out) as the page's
// identity client calls it, with the answers and error records that client reads.

import { createHash, createPublicKey, randomUUID, verify } from 'node:crypto';
import { HOSTS, base64url, jsonBody, randomText, sendJson } from './common.mjs';

const INVALID_CREDENTIALS = {
  id: 4000006,
  text: 'The provided credentials are invalid, check for spelling mistakes in your password or username, email address, or phone number.',
  type: 'error',
  context: {},
};

const errorRecord = (code, id, status, message, reason) => ({ error: { id, code, status, message, reason } });

const inputNode = (group, name, type, value = '', extra = {}) => ({
  type: 'input',
  group,
  attributes: { name, type, value, required: false, disabled: false, node_type: 'input', ...extra },
  messages: [],
  meta: {},
});

/** The "publicKey" request of a passkey sign-in, as the login flow's `passkey_challenge` node carries it. */
function passkeyChallenge(challenge, rpId, credentials) {
  return JSON.stringify({
    publicKey: {
      challenge: base64url(challenge),
      rpId,
      timeout: 60000,
      userVerification: 'preferred',
      allowCredentials: credentials.map((credential) => ({ type: 'public-key', id: credential.id })),
    },
  });
}

/**
 * Checks a passkey assertion (the JSON text the page sends as `passkey_login`) against the
 * challenge of its flow and a registered credential: the client data (type, challenge), the
 * authenticator data (relying-party hash, user present) and the ES256 signature.
 * @returns {{account: object} | {problem: string}}
 */
function verifyPasskey(text, flow, accounts, rpId) {
  let assertion;
  try {
    assertion = JSON.parse(text);
  } catch {
    return { problem: 'passkey_login is not JSON' };
  }
  const owner = accounts.find((account) => account.passkeys.some((passkey) => passkey.id === assertion?.id));
  if (!owner) return { problem: 'unknown credential' };
  const passkey = owner.passkeys.find((candidate) => candidate.id === assertion.id);
  const response = assertion.response ?? {};
  const clientDataJSON = Buffer.from(response.clientDataJSON ?? '', 'base64url');
  const authenticatorData = Buffer.from(response.authenticatorData ?? '', 'base64url');
  let clientData;
  try {
    clientData = JSON.parse(clientDataJSON.toString('utf8'));
  } catch {
    return { problem: 'clientDataJSON is not JSON' };
  }
  if (clientData.type !== 'webauthn.get') return { problem: `client data type ${clientData.type}` };
  if (clientData.challenge !== base64url(flow.passkeyChallenge)) return { problem: 'challenge mismatch' };
  if (authenticatorData.length < 37) return { problem: 'authenticator data too short' };
  const rpHash = createHash('sha256').update(rpId).digest();
  if (!authenticatorData.subarray(0, 32).equals(rpHash)) return { problem: 'relying party mismatch' };
  if ((authenticatorData[32] & 0x01) === 0) return { problem: 'user not present' };
  const signed = Buffer.concat([authenticatorData, createHash('sha256').update(clientDataJSON).digest()]);
  const key = createPublicKey(passkey.publicKey);
  const good = verify('sha256', signed, { key, dsaEncoding: 'der' }, Buffer.from(response.signature ?? '', 'base64url'));
  return good ? { account: owner } : { problem: 'bad signature' };
}

export class IdentityService {
  /** @param {import('./server.mjs').CloudState} cloud */
  constructor(cloud) {
    this.cloud = cloud;
    this.flows = new Map();
    this.sessions = new Map();
    this.exchanges = new Map();
    this.exchangeNotReady = 0;
    this.passkeyRpId = 'localhost';
  }

  /** Opens an identity session for `account`; returns its token. */
  openSession(account) {
    const token = `ory_st_${randomText(16)}`;
    this.sessions.set(token, { id: randomUUID(), account, active: true, issuedAt: new Date().toISOString() });
    return token;
  }

  #sessionRecord(token) {
    const session = this.sessions.get(token);
    return {
      id: session.id,
      active: true,
      authenticator_assurance_level: 'aal1',
      issued_at: session.issuedAt,
      authenticated_at: session.issuedAt,
      expires_at: new Date(Date.now() + 86_400_000).toISOString(),
      identity: { id: session.account.identityId, schema_id: 'default', traits: { email: session.account.email } },
    };
  }

  #signedIn(response, account, method) {
    const token = this.openSession(account);
    this.cloud.count(`identity.signed_in.${method}`);
    sendJson(response, 200, { session_token: token, session: this.#sessionRecord(token) });
  }

  #flowRecord(flow, messages = []) {
    const nodes = [
      inputNode('default', 'identifier', 'text', flow.identifier ?? ''),
      inputNode('password', 'password', 'password'),
      inputNode('password', 'method', 'submit', 'password'),
      inputNode('oidc', 'provider', 'submit', 'google'),
      inputNode('oidc', 'provider', 'submit', 'microsoft'),
      inputNode('passkey', 'passkey_challenge', 'hidden', passkeyChallenge(flow.passkeyChallenge, this.passkeyRpId,
        this.cloud.accounts.flatMap((account) => account.passkeys))),
      inputNode('passkey', 'passkey_login', 'hidden'),
    ];
    const record = {
      id: flow.id,
      type: 'api',
      state: 'choose_method',
      refresh: flow.refresh,
      requested_aal: 'aal1',
      issued_at: flow.issuedAt,
      expires_at: new Date(Date.parse(flow.issuedAt) + 3_600_000).toISOString(),
      request_url: `https://${HOSTS.auth}/self-service/login/api`,
      ui: { action: `https://${HOSTS.auth}/self-service/login?flow=${flow.id}`, method: 'POST', nodes },
    };
    if (messages.length > 0) record.ui.messages = messages;
    if (flow.initCode) record.session_token_exchange_code = flow.initCode;
    return record;
  }

  /** Answers a request for the sign-in service's host. */
  handle(request, response, url, body) {
    const path = url.pathname;
    const method = request.method;
    const sessionToken = request.headers['x-session-token'] ?? null;

    if (method === 'GET' && path === '/self-service/login/api') {
      const flow = {
        id: randomUUID(),
        issuedAt: new Date().toISOString(),
        refresh: url.searchParams.get('refresh') === 'true',
        passkeyChallenge: Buffer.from(randomText(32), 'hex'),
        initCode: null,
        returnTo: null,
        identifier: null,
      };
      if (url.searchParams.get('return_session_token_exchange_code') === 'true') {
        flow.initCode = randomText(16);
        flow.returnTo = url.searchParams.get('return_to');
      }
      if (flow.refresh && sessionToken && this.sessions.has(sessionToken)) {
        flow.identifier = this.sessions.get(sessionToken).account.email;
      }
      this.flows.set(flow.id, flow);
      this.cloud.count('identity.login_flow');
      return sendJson(response, 200, this.#flowRecord(flow));
    }

    if (method === 'POST' && path === '/self-service/login') {
      const flow = this.flows.get(url.searchParams.get('flow') ?? '');
      if (!flow) return sendJson(response, 404, errorRecord(404, 'not_found', 'Not Found', 'The requested resource could not be found'));
      const submitted = jsonBody(body);
      if (!submitted || typeof submitted !== 'object') {
        return sendJson(response, 400, errorRecord(400, 'bad_request', 'Bad Request', 'The request was malformed or contained invalid parameters'));
      }
      if (submitted.method === 'password') {
        this.cloud.count('identity.submit.password');
        const account = this.cloud.accountByEmail(submitted.identifier);
        if (!account || account.password !== submitted.password) {
          flow.identifier = submitted.identifier ?? '';
          return sendJson(response, 400, this.#flowRecord(flow, [INVALID_CREDENTIALS]));
        }
        if (account.secondFactor === 'at-login') {
          this.cloud.count('identity.aal2_demanded');
          return sendJson(response, 403, errorRecord(403, 'session_aal2_required', 'Forbidden', 'aal2 required',
            'A second factor is required to complete this login.'));
        }
        return this.#signedIn(response, account, 'password');
      }
      if (submitted.method === 'oidc') {
        this.cloud.count('identity.submit.oidc');
        if (!['google', 'microsoft'].includes(submitted.provider)) {
          return sendJson(response, 400, this.#flowRecord(flow, [{ id: 4000001, text: `Unknown provider ${submitted.provider}`, type: 'error', context: {} }]));
        }
        if (!flow.initCode) {
          return sendJson(response, 400, this.#flowRecord(flow, [{ id: 4000001, text: 'this flow asked for no exchange code', type: 'error', context: {} }]));
        }
        this.exchanges.set(flow.initCode, { provider: submitted.provider, returnTo: flow.returnTo, returnCode: null, account: null, used: false });
        const redirect = `https://${HOSTS.auth}/self-service/methods/oidc/auth/${flow.id}?provider=${submitted.provider}`;
        return sendJson(response, 422, {
          ...errorRecord(422, 'browser_location_change_required', 'Unprocessable Entity', 'browser location change required',
            `In order to complete this flow please redirect the browser to: ${redirect}`),
          redirect_browser_to: redirect,
        });
      }
      if (submitted.method === 'passkey') {
        this.cloud.count('identity.submit.passkey');
        const outcome = verifyPasskey(String(submitted.passkey_login ?? ''), flow, this.cloud.accounts, this.passkeyRpId);
        if (outcome.problem) {
          this.cloud.note(`passkey refused: ${outcome.problem}`);
          return sendJson(response, 400, this.#flowRecord(flow, [{ id: 4000001, text: 'The passkey could not be verified.', type: 'error', context: {} }]));
        }
        return this.#signedIn(response, outcome.account, 'passkey');
      }
      return sendJson(response, 400, this.#flowRecord(flow, [{ id: 4000001, text: `Unknown method ${submitted.method}`, type: 'error', context: {} }]));
    }

    // What the system browser would open: the provider signs the user in at once and hands the
    // browser to the return address with the return code.
    const providerPage = /^\/self-service\/methods\/oidc\/auth\/([^/]+)$/.exec(path);
    if (method === 'GET' && providerPage) {
      const flow = this.flows.get(providerPage[1]);
      const outcome = flow?.initCode ? this.completeProviderSignIn({ initCode: flow.initCode }) : null;
      if (!outcome) return sendJson(response, 404, errorRecord(404, 'not_found', 'Not Found', 'no provider sign-in for this flow'));
      response.writeHead(303, { Location: outcome.callbackUrl });
      return response.end();
    }

    if (method === 'GET' && path === '/sessions/token-exchange') {
      this.cloud.count('identity.token_exchange');
      const exchange = this.exchanges.get(url.searchParams.get('init_code') ?? '');
      const ready = exchange && !exchange.used && exchange.returnCode !== null
        && exchange.returnCode === url.searchParams.get('return_to_code');
      if (!ready || this.exchangeNotReady > 0) {
        if (this.exchangeNotReady > 0) this.exchangeNotReady -= 1;
        return sendJson(response, 404, errorRecord(404, 'not_found', 'Not Found', 'The requested resource could not be found'));
      }
      exchange.used = true;
      const token = this.openSession(exchange.account);
      this.cloud.count('identity.signed_in.oidc');
      return sendJson(response, 200, { session_token: token, session: this.#sessionRecord(token) });
    }

    if (path === '/self-service/settings/api' || path === '/self-service/settings') return this.#settings(method, path, url, body, sessionToken, response);

    if (method === 'GET' && path === '/sessions/whoami') {
      this.cloud.count('identity.whoami');
      const session = sessionToken ? this.sessions.get(sessionToken) : null;
      if (!session?.active) {
        return sendJson(response, 401, errorRecord(401, 'session_inactive', 'Unauthorized', 'request does not have a valid authentication session',
          'No active session was found in this request.'));
      }
      if (session.account.secondFactor === true) {
        return sendJson(response, 403, errorRecord(403, 'session_aal2_required', 'Forbidden', 'aal2 required',
          'An active session was found but it does not fulfil the Authenticator Assurance Level.'));
      }
      const record = this.#sessionRecord(sessionToken);
      const tokenizeAs = url.searchParams.get('tokenize_as');
      if (tokenizeAs !== null) {
        if (tokenizeAs !== 'jwt_tokenizer') {
          return sendJson(response, 400, errorRecord(400, 'bad_request', 'Bad Request', `unknown tokenizer ${tokenizeAs}`));
        }
        this.cloud.count('identity.tokenize');
        record.tokenized = this.cloud.tokens.issue(session.account.userId, { sid: session.id });
      }
      return sendJson(response, 200, record);
    }

    if (method === 'DELETE' && path === '/self-service/logout/api') {
      const token = jsonBody(body)?.session_token;
      const session = this.sessions.get(token ?? '');
      this.cloud.count('identity.logout');
      if (!session?.active) return sendJson(response, 403, errorRecord(403, 'security_identity_mismatch', 'Forbidden', 'unknown session token'));
      session.active = false;
      return sendJson(response, 204);
    }

    return sendJson(response, 404, errorRecord(404, 'not_found', 'Not Found', 'The requested resource could not be found'));
  }

  /**
   * Completes the newest provider sign-in that waits (or the one with `initCode`) for the account
   * with `email` (default: the first account).
   * @returns {{code: string, deepLink: string, callbackUrl: string} | null}
   */
  completeProviderSignIn({ email, initCode } = {}) {
    const waiting = [...this.exchanges.entries()].filter(([, exchange]) => exchange.returnCode === null);
    const found = initCode ? waiting.find(([code]) => code === initCode) : waiting.at(-1);
    if (!found) return null;
    const account = email ? this.cloud.accountByEmail(email) : this.cloud.accounts[0];
    if (!account) throw new Error(`fake cloud: no account ${email}`);
    const [, exchange] = found;
    exchange.account = account;
    exchange.returnCode = randomText(12);
    const callback = new URL(exchange.returnTo ?? `https://${HOSTS.api}/accounts/desktop-auth/callback/?scheme=qzx-desktop`);
    callback.searchParams.set('code', exchange.returnCode);
    const scheme = callback.searchParams.get('scheme') ?? 'qzx-desktop';
    return {
      code: exchange.returnCode,
      callbackUrl: callback.toString(),
      deepLink: `${scheme}://auth/callback?code=${encodeURIComponent(exchange.returnCode)}`,
    };
  }

  /**
   * The account settings flow: linked providers and passkeys, each removable unless it is the
   * account's last way to sign in; a change needs a session not marked `stale` (a refreshed one).
   */
  #settings(method, path, url, body, sessionToken, response) {
    const session = sessionToken ? this.sessions.get(sessionToken) : null;
    if (!session?.active) return sendJson(response, 401, errorRecord(401, 'session_inactive', 'Unauthorized', 'No valid session credentials found'));
    const account = session.account;
    account.providers ??= [];
    const record = (id) => {
      const methods = (account.password ? 1 : 0) + account.providers.length + account.passkeys.length;
      const last = methods <= 1;
      const nodes = [
        ...['google', 'microsoft'].flatMap((provider) =>
          account.providers.includes(provider) ? (last ? [] : [inputNode('oidc', 'unlink', 'submit', provider)]) : [inputNode('oidc', 'link', 'submit', provider)]),
        ...account.passkeys.map((passkey) => ({ ...inputNode('passkey', 'passkey_remove', 'submit', passkey.id, { disabled: last }), meta: { label: { text: passkey.label ?? 'Passkey' } } })),
        inputNode('passkey', 'passkey_create_data', 'hidden', JSON.stringify({ credentialOptions: { publicKey: {
          challenge: base64url(Buffer.from(randomText(32), 'hex')),
          rp: { id: this.passkeyRpId, name: 'Zarn' },
          user: { id: base64url(Buffer.from(account.identityId)), name: account.email, displayName: account.email },
          pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
          excludeCredentials: account.passkeys.map((passkey) => ({ type: 'public-key', id: passkey.id })),
        } } })),
      ];
      return { id, type: 'api', state: 'show_form', ui: { action: `https://${HOSTS.auth}/self-service/settings?flow=${id}`, method: 'POST', nodes } };
    };
    if (method === 'GET' && path === '/self-service/settings/api') return sendJson(response, 200, record(randomUUID()));
    if (method !== 'POST') return sendJson(response, 405, errorRecord(405, 'method_not_allowed', 'Method Not Allowed', 'Method not allowed'));
    const submitted = jsonBody(body) ?? {};
    if (session.stale) return sendJson(response, 403, errorRecord(403, 'session_refresh_required', 'Forbidden', 'The login session is too old and thus not allowed to update these fields.'));
    if (submitted.method === 'oidc' && typeof submitted.unlink === 'string') {
      account.providers = account.providers.filter((provider) => provider !== submitted.unlink);
      this.cloud.count('identity.settings.unlink');
    } else if (submitted.method === 'passkey' && typeof submitted.passkey_remove === 'string') {
      account.passkeys = account.passkeys.filter((passkey) => passkey.id !== submitted.passkey_remove);
      this.cloud.count('identity.settings.passkey_remove');
    } else {
      return sendJson(response, 400, { ...record(url.searchParams.get('flow') ?? randomUUID()), ui: { nodes: [], messages: [{ id: 4000001, text: 'Unsupported change', type: 'error' }] } });
    }
    return sendJson(response, 200, record(url.searchParams.get('flow') ?? randomUUID()));
  }

  /** Marks the identity sessions of `email` too old for account changes until a refreshed sign-in. */
  requireReauth(email) {
    for (const session of this.sessions.values()) if (session.account.email === email) session.stale = true;
  }

  /** Ends every identity session (of `email` only, when given): whoami then answers 401. */
  revokeSessions(email) {
    for (const session of this.sessions.values()) {
      if (!email || session.account.email === email) session.active = false;
    }
  }
}
