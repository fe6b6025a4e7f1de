// The fake cloud against real TLS clients that trust only this run's CA and reach the cloud's host
// names through a loopback address map, as the program and Chromium do.
//
//   node --test web/e2e/fake-cloud/

import assert from 'node:assert/strict';
import { createHash, createSign, generateKeyPairSync } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { after, before, beforeEach, describe, test } from 'node:test';
import WebSocket from 'ws';
import { wav } from './common.mjs';
import { DEFAULT_ACCOUNT, startFakeCloud } from './server.mjs';

let cloud;
before(async () => {
  cloud = await startFakeCloud();
});
after(async () => {
  await cloud?.close();
});
beforeEach(() => cloud.control.reset());

// Every host name resolves to the fake cloud's loopback address; the certificate is checked
// against the run's CA and the host name, as the program's clients check it.
const lookup = (hostname, options, callback) => {
  if (options.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
};

/** One HTTPS request to `host` (a cloud host name): {status, headers, text, json}. */
function call(host, method, path, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const request = httpsRequest({
      hostname: host, port: cloud.port, method, path, lookup, ca: cloud.ca,
      headers: { ...(payload && !headers['Content-Type'] ? { 'Content-Type': 'application/json' } : {}), ...headers },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try {
          json = JSON.parse(text);
        } catch {
          // Not JSON.
        }
        resolve({ status: response.statusCode, headers: response.headers, text, json });
      });
    });
    request.on('error', reject);
    request.end(payload);
  });
}

const bearer = (token) => ({ Authorization: `Bearer ${token}` });
const payloadOf = (jwt) => JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString('utf8'));

async function passwordSignIn(email = DEFAULT_ACCOUNT.email, password = DEFAULT_ACCOUNT.password) {
  const flow = await call('auth.zarn.dev', 'GET', '/self-service/login/api', { headers: { Accept: 'application/json' } });
  assert.equal(flow.status, 200);
  return call('auth.zarn.dev', 'POST', `/self-service/login?flow=${flow.json.id}`, { body: { method: 'password', identifier: email, password } });
}

async function accessToken() {
  const login = await passwordSignIn();
  const whoami = await call('auth.zarn.dev', 'GET', '/sessions/whoami?tokenize_as=jwt_tokenizer', { headers: { 'X-Session-Token': login.json.session_token } });
  return whoami.json.tokenized;
}

/** A multipart body as a browser or libcurl would send it: {body, contentType}. */
async function multipart(fields, files) {
  const form = new FormData();
  for (const [name, value] of Object.entries(fields)) form.append(name, value);
  for (const { field, filename, type, bytes } of files) form.append(field, new Blob([bytes], { type }), filename);
  const encoded = new Request('http://form.invalid/', { method: 'POST', body: form });
  return { body: Buffer.from(await encoded.arrayBuffer()), contentType: encoded.headers.get('content-type') };
}

const linkQuery = 'client_type=desktop&device_id=dev-1&device_name=box&app_version=0.5.1&os=linux&inference_capable=false&tools_capable=true&transcribe_capable=false&close_codes=v2';

/** Opens a websocket to the API host; resolves {ws, protocol} or {status} when the handshake is refused. */
const open = (path, protocols) =>
  new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://api.zarn.dev:${cloud.port}${path}`, protocols, { ca: cloud.ca, lookup });
    ws.once('open', () => resolve({ ws, protocol: ws.protocol }));
    ws.once('unexpected-response', (_request, response) => {
      resolve({ status: response.statusCode });
      ws.terminate();
    });
    ws.once('error', reject);
  });
const nextMessage = (ws) => new Promise((resolve) => ws.once('message', (data) => resolve(JSON.parse(data.toString('utf8')))));

describe('sign-in', () => {
  test('password sign-in gives a session whose JSON web token opens the edge and product APIs until revoked', async () => {
    const refused = await passwordSignIn(DEFAULT_ACCOUNT.email, 'wrong');
    assert.equal(refused.status, 400);
    assert.deepEqual(refused.json.ui.messages.map((message) => message.id), [4000006]);
    assert.equal(refused.json.session_token, undefined);

    const login = await passwordSignIn();
    assert.equal(login.status, 200);
    assert.match(login.json.session_token, /^ory_st_/);
    assert.equal(login.json.session.identity.traits.email, DEFAULT_ACCOUNT.email);

    const whoami = await call('auth.zarn.dev', 'GET', '/sessions/whoami?tokenize_as=jwt_tokenizer', { headers: { 'X-Session-Token': login.json.session_token } });
    assert.equal(whoami.status, 200);
    assert.equal(payloadOf(whoami.json.tokenized).user_id, DEFAULT_ACCOUNT.userId);
    const token = whoami.json.tokenized;

    const me = await call('api.zarn.dev', 'GET', '/zarn/auth/me', { headers: bearer(token) });
    assert.deepEqual(me.json, { user_id: DEFAULT_ACCOUNT.userId, interactive_principal: `user:${DEFAULT_ACCOUNT.userId}`, email: DEFAULT_ACCOUNT.email, capabilities: [] });
    const self = await call('api.zarn.dev', 'GET', '/accounts/self/', { headers: bearer(token) });
    assert.equal(self.status, 200);
    assert.equal(self.json.selected_membership.team.id, DEFAULT_ACCOUNT.teamId);
    assert.equal((await call('api.zarn.dev', 'GET', `/teams/${DEFAULT_ACCOUNT.teamId}/`, { headers: bearer(token) })).json.ai_features_enabled, true);

    cloud.control.revokeAccessTokens();
    assert.equal((await call('api.zarn.dev', 'GET', '/zarn/auth/me', { headers: bearer(token) })).status, 401);
    // The identity session still tokenizes: that is the page's refresh.
    const again = await call('auth.zarn.dev', 'GET', '/sessions/whoami?tokenize_as=jwt_tokenizer', { headers: { 'X-Session-Token': login.json.session_token } });
    assert.equal((await call('api.zarn.dev', 'GET', '/zarn/auth/me', { headers: bearer(again.json.tokenized) })).status, 200);

    cloud.control.revokeSessions();
    const dead = await call('auth.zarn.dev', 'GET', '/sessions/whoami?tokenize_as=jwt_tokenizer', { headers: { 'X-Session-Token': login.json.session_token } });
    assert.equal(dead.status, 401);
    assert.equal(dead.json.error.id, 'session_inactive');

    assert.equal(cloud.control.counters()['identity.tokenize'], 2);
    assert.ok(cloud.control.requests().every((entry) => entry.client === 'backend'));
  });

  test('provider sign-in: the exchange is not ready until the browser comes back, then works once', async () => {
    const returnTo = 'https://api.zarn.dev/accounts/desktop-auth/callback/?scheme=qzx-desktop';
    const flow = await call('auth.zarn.dev', 'GET',
      `/self-service/login/api?return_session_token_exchange_code=true&return_to=${encodeURIComponent(returnTo)}`);
    const initCode = flow.json.session_token_exchange_code;
    assert.match(initCode, /^[0-9a-f]{32}$/);
    const submitted = await call('auth.zarn.dev', 'POST', `/self-service/login?flow=${flow.json.id}`, { body: { method: 'oidc', provider: 'google' } });
    assert.equal(submitted.status, 422);
    assert.equal(submitted.json.error.id, 'browser_location_change_required');
    assert.match(submitted.json.redirect_browser_to, /^https:\/\/auth\.zarn\.dev\//);

    const early = await call('auth.zarn.dev', 'GET', `/sessions/token-exchange?init_code=${initCode}&return_to_code=guess`);
    assert.equal(early.status, 404);

    // The browser opens the provider page, which hands it to the callback with the return code.
    const provider = await call('auth.zarn.dev', 'GET', new URL(submitted.json.redirect_browser_to).pathname + new URL(submitted.json.redirect_browser_to).search);
    assert.equal(provider.status, 303);
    const callback = new URL(provider.headers.location);
    assert.equal(callback.origin + callback.pathname, 'https://api.zarn.dev/accounts/desktop-auth/callback/');
    const code = callback.searchParams.get('code');
    const page = await call('api.zarn.dev', 'GET', callback.pathname + callback.search);
    assert.match(page.text, new RegExp(`href="qzx-desktop://auth/callback\\?code=${code}"`));

    cloud.control.tokenExchangeNotReady(1);
    const exchange = () => call('auth.zarn.dev', 'GET', `/sessions/token-exchange?init_code=${initCode}&return_to_code=${code}`);
    assert.equal((await exchange()).status, 404);
    const done = await exchange();
    assert.equal(done.status, 200);
    assert.match(done.json.session_token, /^ory_st_/);
    assert.equal((await exchange()).status, 404, 'an exchange works once');
    assert.equal(cloud.control.counters()['identity.signed_in.oidc'], 1);
  });

  test('completeProviderSignIn gives the deep link for the newest waiting sign-in', async () => {
    const flow = await call('auth.zarn.dev', 'GET', '/self-service/login/api?return_session_token_exchange_code=true&return_to=https%3A%2F%2Fapi.zarn.dev%2Faccounts%2Fdesktop-auth%2Fcallback%2F%3Fscheme%3Dqzx-desktop');
    await call('auth.zarn.dev', 'POST', `/self-service/login?flow=${flow.json.id}`, { body: { method: 'oidc', provider: 'microsoft' } });
    const { code, deepLink } = cloud.control.completeProviderSignIn();
    assert.equal(deepLink, `qzx-desktop://auth/callback?code=${code}`);
    const done = await call('auth.zarn.dev', 'GET', `/sessions/token-exchange?init_code=${flow.json.session_token_exchange_code}&return_to_code=${code}`);
    assert.equal(done.status, 200);
    assert.throws(() => cloud.control.completeProviderSignIn(), /no provider sign-in is waiting/);
  });

  test('passkey sign-in verifies the assertion against the flow challenge and the registered key', async () => {
    const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const credentialId = Buffer.from('credential-1').toString('base64url');
    cloud.control.addPasskey({ id: credentialId, publicKey: publicKey.export({ type: 'spki', format: 'pem' }) });

    const assertion = (challenge, rpId = 'localhost') => {
      const clientDataJSON = Buffer.from(JSON.stringify({ type: 'webauthn.get', challenge, origin: 'http://localhost:1' }));
      const authenticatorData = Buffer.concat([createHash('sha256').update(rpId).digest(), Buffer.from([0x05, 0, 0, 0, 1])]);
      const signer = createSign('sha256');
      signer.update(Buffer.concat([authenticatorData, createHash('sha256').update(clientDataJSON).digest()]));
      return JSON.stringify({
        id: credentialId, rawId: credentialId, type: 'public-key',
        response: {
          authenticatorData: authenticatorData.toString('base64url'),
          clientDataJSON: clientDataJSON.toString('base64url'),
          signature: signer.sign(privateKey).toString('base64url'),
          userHandle: null,
        },
      });
    };
    const attempt = async (make) => {
      const flow = await call('auth.zarn.dev', 'GET', '/self-service/login/api');
      const node = flow.json.ui.nodes.find((candidate) => candidate.attributes.name === 'passkey_challenge');
      const request = JSON.parse(node.attributes.value).publicKey;
      assert.deepEqual(request.allowCredentials, [{ type: 'public-key', id: credentialId }]);
      return call('auth.zarn.dev', 'POST', `/self-service/login?flow=${flow.json.id}`, { body: { method: 'passkey', passkey_login: make(request.challenge) } });
    };
    const cases = [
      { name: 'good', make: (challenge) => assertion(challenge), status: 200 },
      { name: 'another flow\'s challenge', make: () => assertion(Buffer.from('stale').toString('base64url')), status: 400 },
      { name: 'another relying party', make: (challenge) => assertion(challenge, 'evil.example'), status: 400 },
      { name: 'tampered signature', make: (challenge) => assertion(challenge).replace(/"signature":"(.)/, (_, c) => `"signature":"${c === 'A' ? 'B' : 'A'}`), status: 400 },
    ];
    for (const { name, make, status } of cases) {
      const answer = await attempt(make);
      assert.equal(answer.status, status, name);
      if (status === 200) assert.match(answer.json.session_token, /^ory_st_/, name);
    }
  });

  test('a second factor is demanded at login or when tokenizing, as the account is set up', async () => {
    cloud.control.addAccount({ email: 'tokenize-aal2@example.test', secondFactor: true });
    cloud.control.addAccount({ email: 'login-aal2@example.test', secondFactor: 'at-login' });
    const atTokenize = await passwordSignIn('tokenize-aal2@example.test');
    assert.equal(atTokenize.status, 200);
    const whoami = await call('auth.zarn.dev', 'GET', '/sessions/whoami?tokenize_as=jwt_tokenizer', { headers: { 'X-Session-Token': atTokenize.json.session_token } });
    assert.deepEqual([whoami.status, whoami.json.error.id], [403, 'session_aal2_required']);
    const atLogin = await passwordSignIn('login-aal2@example.test');
    assert.deepEqual([atLogin.status, atLogin.json.error.id, atLogin.json.session_token], [403, 'session_aal2_required', undefined]);
  });

  test('a password reset changes the password once, with the text-message code where the account has one', async () => {
    cloud.control.addAccount({ email: 'reset-plain@example.test' });
    cloud.control.addAccount({ email: 'reset-sms@example.test', smsTwoFactor: true });
    assert.equal((await call('api.zarn.dev', 'POST', '/forgot-password/send/', { body: { email: 'nobody@example.test' } })).status, 200);
    assert.deepEqual(cloud.control.passwordResets(), [], 'no mail for an unknown address');

    for (const { email, sms } of [{ email: 'reset-plain@example.test', sms: false }, { email: 'reset-sms@example.test', sms: true }]) {
      await call('api.zarn.dev', 'POST', '/forgot-password/send/', { body: { email } });
      const { code } = cloud.control.passwordResets().find((reset) => reset.email === email);
      const status = await call('api.zarn.dev', 'GET', `/forgot-password/status/${code}/`);
      assert.deepEqual([status.status, status.json.is_two_factor_enabled], [200, sms], email);
      const change = (extra) => call('api.zarn.dev', 'POST', `/forgot-password/change/${code}/`, { body: { new_password: 'a new long password', ...extra } });
      let extra = {};
      if (sms) {
        assert.equal((await change()).status, 400, 'the text-message code is required');
        const sent = await call('api.zarn.dev', 'POST', `/forgot-password/send-code/${code}/`, { body: {} });
        const validationId = sent.json.validation_code_id;
        const { smsCode } = cloud.control.passwordResets().find((reset) => reset.email === email);
        assert.equal((await call('api.zarn.dev', 'POST', `/forgot-password/validate-code/${code}/`, { body: { code: '000000x', validation_code_id: validationId } })).status, 404);
        assert.equal((await call('api.zarn.dev', 'POST', `/forgot-password/validate-code/${code}/`, { body: { code: smsCode, validation_code_id: validationId } })).status, 200);
        extra = { code: smsCode, validation_code_id: validationId };
      }
      const short = await call('api.zarn.dev', 'POST', `/forgot-password/change/${code}/`, { body: { new_password: 'short', ...extra } });
      assert.deepEqual([short.status, Object.keys(short.json)], [400, ['new_password']], email);
      assert.equal((await change(extra)).status, 200, email);
      assert.equal((await change(extra)).status, 404, `${email}: a reset works once`);
      assert.equal((await passwordSignIn(email, 'a new long password')).status, 200, email);
    }
  });

  test('the older token sign-in and refresh rotate the refresh token', async () => {
    const pair = await call('api.zarn.dev', 'POST', '/accounts/token/', { body: { email: DEFAULT_ACCOUNT.email, password: DEFAULT_ACCOUNT.password } });
    assert.equal(pair.status, 200);
    const refreshed = await call('api.zarn.dev', 'POST', '/accounts/token/refresh/', { body: { refresh: pair.json.refresh } });
    assert.equal(refreshed.status, 200);
    assert.equal(payloadOf(refreshed.json.access).user_id, DEFAULT_ACCOUNT.userId);
    assert.equal((await call('api.zarn.dev', 'POST', '/accounts/token/refresh/', { body: { refresh: pair.json.refresh } })).status, 401);
    assert.equal((await call('api.zarn.dev', 'POST', '/accounts/token/', { body: { email: DEFAULT_ACCOUNT.email, password: 'nope' } })).status, 401);
  });
});

describe('notetaker upload', () => {
  test('uploads deduplicate by session_id, count duplicates and list the recording for its day', async () => {
    const token = await accessToken();
    const upload = async (sessionId, seconds) => {
      const { body, contentType } = await multipart(
        { title: 'record-Weekly sync', source: 'desktop', meeting_platform: 'zoom', session_id: sessionId },
        [{ field: 'file', filename: 'rec.wav', type: 'audio/wav', bytes: wav(seconds) }],
      );
      return call('api.zarn.dev', 'POST', '/zarn/notetakers/upload', { headers: { ...bearer(token), 'Content-Type': contentType }, body });
    };
    const first = await upload('queue-1', 2);
    assert.equal(first.status, 201);
    assert.equal(first.json.meeting_title, 'record-Weekly sync');
    assert.equal(first.json.recording_duration_secs, 2);
    assert.equal(first.json.aggregate_id, null);
    const repeated = await upload('queue-1', 2);
    assert.equal(repeated.status, 200);
    assert.equal(repeated.json.id, first.json.id, 'a repeated session_id answers the first recording');
    const other = await upload('queue-2', 1);
    assert.notEqual(other.json.id, first.json.id);

    const counters = cloud.control.counters();
    assert.equal(counters['api.upload'], 2);
    assert.equal(counters['api.upload_duplicate'], 1);
    const uploads = cloud.control.uploads();
    assert.deepEqual(uploads.map((entry) => [entry.sessionId, entry.duplicate]), [['queue-1', false], ['queue-1', true], ['queue-2', false]]);
    assert.deepEqual(uploads[0].fields, { title: 'record-Weekly sync', source: 'desktop', meeting_platform: 'zoom', session_id: 'queue-1' });
    assert.deepEqual({ ...uploads[0].file, sha256: undefined }, { field: 'file', filename: 'rec.wav', mimeType: 'audio/wav', size: 44 + 64000, sha256: undefined });
    const logged = cloud.control.requests({ path: '/zarn/notetakers/upload' })[0];
    assert.deepEqual(logged.body.fields.session_id, 'queue-1');

    const dayStart = new Date(Date.now() - 3_600_000).toISOString();
    const dayEnd = new Date(Date.now() + 3_600_000).toISOString();
    const listed = await call('api.zarn.dev', 'GET',
      `/zarn/notetakers?unassigned=true&start=${encodeURIComponent(dayStart)}&end=${encodeURIComponent(dayEnd)}&limit=200`, { headers: bearer(token) });
    assert.deepEqual(listed.json.map((capture) => capture.id).sort(), [first.json.id, other.json.id].sort());
    const yesterday = await call('api.zarn.dev', 'GET',
      `/zarn/notetakers?unassigned=true&start=${encodeURIComponent(new Date(Date.now() - 86_400_000 * 2).toISOString())}&end=${encodeURIComponent(dayStart)}`, { headers: bearer(token) });
    assert.deepEqual(yesterday.json, []);
  });

  test('an upload without a file or a token is refused and makes no recording', async () => {
    const token = await accessToken();
    const before = cloud.control.captures().length;
    const { body, contentType } = await multipart({ title: 't', session_id: 'queue-x' }, []);
    const noFile = await call('api.zarn.dev', 'POST', '/zarn/notetakers/upload', { headers: { ...bearer(token), 'Content-Type': contentType }, body });
    assert.equal(noFile.status, 400);
    const noToken = await call('api.zarn.dev', 'POST', '/zarn/notetakers/upload', { headers: { 'Content-Type': contentType }, body });
    assert.equal(noToken.status, 401);
    assert.equal(cloud.control.captures().length, before);
  });

  test('meeting edits: attach, share, rename refused when blank, report and notetaker bot', async () => {
    const token = await accessToken();
    const auth = bearer(token);
    const meeting = (await call('api.zarn.dev', 'POST', '/zarn/meetings', { headers: auth, body: { title: 'Planning' } })).json;
    const capture = cloud.control.addCapture({ meeting_title: 'Loose recording' });
    const attached = await call('api.zarn.dev', 'POST', `/zarn/meetings/${meeting.id}/notetakers/${capture.id}`, { headers: auth });
    assert.deepEqual(attached.json.notetakers.map((entry) => entry.id), [capture.id]);
    assert.equal((await call('api.zarn.dev', 'GET', `/zarn/notetakers/${capture.id}`, { headers: auth })).json.aggregate_id, meeting.id);

    assert.equal((await call('api.zarn.dev', 'PATCH', `/zarn/meetings/${meeting.id}`, { headers: auth, body: { title: '  ' } })).status, 400);
    assert.equal((await call('api.zarn.dev', 'PATCH', `/zarn/meetings/${meeting.id}`, { headers: auth, body: { title: 'Planning Q1' } })).json.title, 'Planning Q1');

    const shares = `/zarn/resources/meeting/${meeting.id}/shares`;
    await call('api.zarn.dev', 'POST', shares, { headers: auth, body: { kind: 'tenant', principal: 't-1', permission: 'read' } });
    await call('api.zarn.dev', 'POST', shares, { headers: auth, body: { kind: 'user', principal: 'bob@example.test', permission: 'read' } });
    assert.equal((await call('api.zarn.dev', 'DELETE', `${shares}/user/${encodeURIComponent('bob@example.test')}`, { headers: auth })).status, 204);
    assert.deepEqual((await call('api.zarn.dev', 'GET', shares, { headers: auth })).json.map((share) => share.kind), ['tenant']);

    const report = await call('api.zarn.dev', 'GET', `/zarn/meetings/${meeting.id}/report.pdf`, { headers: auth });
    assert.deepEqual([report.status, report.headers['content-type'], report.text.slice(0, 5)], [200, 'application/pdf', '%PDF-']);
    const bot = await call('api.zarn.dev', 'POST', '/zarn/notetakers/bot', { headers: auth, body: { meeting_url: 'https://teams.microsoft.com/l/meetup-join/x', meeting_title: 'Sync' } });
    assert.deepEqual([bot.status, bot.json.source, bot.json.status], [201, 'teams_bot', 'starting']);
  });

  test('screenshots become documents attached to the recording\'s meeting', async () => {
    const token = await accessToken();
    const meeting = cloud.control.addMeeting({ title: 'Standup' });
    const png = Buffer.from('89504e470d0a1a0a', 'hex');
    const { body, contentType } = await multipart({ name: 'shot-1.png', scope: 'scoped', rag_enabled: 'false' }, [{ field: 'file', filename: 'shot-1.png', type: 'image/png', bytes: png }]);
    const document = await call('api.zarn.dev', 'POST', '/zarn/documents', { headers: { ...bearer(token), 'Content-Type': contentType }, body });
    assert.equal(document.status, 201);
    assert.deepEqual([document.json.name, document.json.file_type, document.json.file_size], ['shot-1.png', 'png', png.length]);
    const attached = await call('api.zarn.dev', 'POST', `/zarn/meetings/${meeting.id}/documents/${document.json.id}`, { headers: bearer(token) });
    assert.equal(attached.status, 200);
    const detail = await call('api.zarn.dev', 'GET', `/zarn/meetings/${meeting.id}`, { headers: bearer(token) });
    assert.deepEqual(detail.json.documents.map((entry) => entry.id), [document.json.id]);
    const missing = await call('api.zarn.dev', 'POST', `/zarn/meetings/${meeting.id}/documents/doc-none`, { headers: bearer(token) });
    assert.equal(missing.status, 404);
  });
});

describe('sockets', () => {
  test('the link takes the token from the subprotocol and checks the query', async () => {
    const token = await accessToken();
    const cases = [
      { name: 'no token', path: `/zarn/ws?${linkQuery}`, protocols: ['zarn-token'], status: 401 },
      { name: 'foreign token', path: `/zarn/ws?${linkQuery}`, protocols: ['zarn-token', 'e30.e30.AAAA'], status: 401 },
      { name: 'members out of order', path: `/zarn/ws?${linkQuery.replace('device_id=dev-1&device_name=box', 'device_name=box&device_id=dev-1')}`, protocols: ['zarn-token', token], status: 400 },
      { name: 'model before close_codes', path: `/zarn/ws?${linkQuery.replace('close_codes=v2', 'inference_model=m&close_codes=v2')}`, protocols: ['zarn-token', token], status: 400 },
      { name: 'boolean written otherwise', path: `/zarn/ws?${linkQuery.replace('tools_capable=true', 'tools_capable=1')}`, protocols: ['zarn-token', token], status: 400 },
      { name: 'good with models', path: `/zarn/ws?${linkQuery}&inference_model=qwen&transcribe_model=parakeet`, protocols: ['zarn-token', token], protocol: 'zarn-token' },
    ];
    for (const { name, path, protocols, status, protocol } of cases) {
      const outcome = await open(path, protocols);
      if (status) {
        assert.equal(outcome.status, status, name);
      } else {
        assert.equal(outcome.protocol, protocol, name);
        outcome.ws.close();
      }
    }
    const connections = cloud.control.linkConnections();
    assert.deepEqual(connections.map((connection) => connection.outcome), [401, 401, 400, 400, 400, 101]);
    assert.match(connections[2].problem, /expected client_type,device_id,device_name/);
    assert.equal(connections[5].device.transcribe_model, 'parakeet');
    assert.equal(connections[5].userId, DEFAULT_ACCOUNT.userId);
  });

  test('an open link answers pings, records messages and carries what the test sends; a scripted refusal comes first', async () => {
    const token = await accessToken();
    cloud.control.linkRefuseNext({ status: 401, times: 1 });
    assert.equal((await open(`/zarn/ws?${linkQuery}`, ['zarn-token', token])).status, 401);
    const { ws } = await open(`/zarn/ws?${linkQuery}`, ['zarn-token', token]);
    ws.send(JSON.stringify({ action: 'ping' }));
    assert.deepEqual(await nextMessage(ws), { type: 'pong' });
    ws.send(JSON.stringify({ action: 'tool_result', request_id: 'r1' }));
    const pushed = nextMessage(ws);
    assert.equal(cloud.control.linkSend({ type: 'notetaker_update', id: 'n1' }), true);
    assert.deepEqual(await pushed, { type: 'notetaker_update', id: 'n1' });
    const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
    cloud.control.linkClose(4404);
    assert.equal(await closed, 4404);
    const connection = cloud.control.linkConnections().at(-1);
    assert.deepEqual(connection.received, [{ action: 'tool_result', request_id: 'r1' }]);
    assert.equal(cloud.control.counters()['link.refused_401'], 1);
  });

  test('the realtime socket authenticates by its first token message and then carries pushes', async () => {
    const token = await accessToken();
    cloud.control.realtimeRejectTokens(1);
    const { ws } = await open(`/ws/internal/${DEFAULT_ACCOUNT.userId}/`);
    ws.send(JSON.stringify({ token }));
    assert.deepEqual(await nextMessage(ws), { errors: ['Invalid token.'] });
    ws.send(JSON.stringify({ token }));
    assert.equal((await nextMessage(ws)).success, true);
    ws.send('{}');
    const pushed = nextMessage(ws);
    assert.equal(cloud.control.realtimeSend({ type: 'unread-counts-update', data: { unread_counts: {} } }), 1);
    assert.equal((await pushed).type, 'unread-counts-update');
    ws.close();

    const { ws: other } = await open('/ws/internal/u-someone-else/');
    other.send(JSON.stringify({ token }));
    assert.deepEqual(await nextMessage(other), { errors: ['Invalid token.'] }, 'a token of another user');
    other.close();
    const connections = cloud.control.realtimeConnections();
    assert.deepEqual(connections.map((connection) => [connection.authenticated, connection.tokenAttempts]), [[true, 2], [false, 1]]);
    assert.equal(connections[0].heartbeats, 1);
  });
});

describe('control', () => {
  test('injected failures: a status for a number of times, a dropped connection, the whole API offline', async () => {
    const token = await accessToken();
    const me = () => call('api.zarn.dev', 'GET', '/zarn/auth/me', { headers: bearer(token) });
    const id = cloud.control.inject({ match: { path: '/zarn/auth/me' }, status: 500, times: 2 });
    assert.deepEqual([(await me()).status, (await me()).status, (await me()).status], [500, 500, 200]);
    assert.equal(cloud.control.counters()[`fault.${id}`], 2);

    cloud.control.inject({ match: { role: 'api', method: 'GET', pathPrefix: '/zarn/' }, offline: true });
    await assert.rejects(me(), /socket hang up|ECONNRESET/);
    assert.equal((await me()).status, 200);

    cloud.control.offline();
    await assert.rejects(me(), /socket hang up|ECONNRESET/);
    await assert.rejects(me(), /socket hang up|ECONNRESET/);
    const flow = await call('auth.zarn.dev', 'GET', '/self-service/login/api');
    assert.equal(flow.status, 200, 'the sign-in service is another host and stays up');
    cloud.control.online();
    assert.equal((await me()).status, 200);

    cloud.control.inject({ match: { path: '/zarn/ws' }, status: 503 });
    assert.equal((await open(`/zarn/ws?${linkQuery}`, ['zarn-token', token])).status, 503);
    const { ws } = await open(`/zarn/ws?${linkQuery}`, ['zarn-token', token]);
    ws.close();
    const statuses = cloud.control.requests({ path: '/zarn/auth/me' }).map((entry) => entry.status);
    assert.deepEqual(statuses, [500, 500, 200, 'offline', 200, 'offline', 'offline', 200]);
  });

  test('the control server offers the same calls over HTTP, and the update manifest is scripted', async () => {
    const control = async (name, args) => {
      const answer = await fetch(cloud.controlUrl + name, { method: 'POST', body: args === undefined ? '' : JSON.stringify(args) });
      return { status: answer.status, ...(await answer.json()) };
    };
    const manifest = () => call('static-assets.zarn.dev', 'GET', '/qzx-desktop-download/latest.json');
    assert.equal((await manifest()).json.version, '0.5.1');
    const published = await control('publishUpdate', [{ version: '0.6.0' }]);
    assert.equal(published.result.platforms['linux-x86_64'].url, 'https://static-assets.zarn.dev/qzx-desktop-download/Quillomert_0.6.0_amd64.deb');
    assert.deepEqual((await manifest()).json, published.result);
    await control('setUpdateManifest', [null]);
    assert.equal((await manifest()).status, 404);

    await control('inject', [{ match: { path: '/accounts/self/' }, status: 503, body: { detail: 'maintenance' } }]);
    const self = await call('api.zarn.dev', 'GET', '/accounts/self/', { headers: bearer(await accessToken()) });
    assert.deepEqual([self.status, self.json], [503, { detail: 'maintenance' }]);
    assert.equal((await control('counters')).result['updates.manifest'], 3);
    assert.deepEqual(await control('nothing'), { status: 404, error: 'no control call /control/nothing' });
    assert.match((await control('inject', [{}])).error, /give status, offline or delayMs/);
  });

  test('an unknown host name is refused and the page is told apart from the backend', async () => {
    const answer = await new Promise((resolve, reject) => {
      const request = httpsRequest({ hostname: 'api.zarn.dev', servername: 'api.zarn.dev', port: cloud.port, path: '/', lookup, ca: cloud.ca, headers: { Host: 'elsewhere.example', Origin: 'http://127.0.0.1:9', 'User-Agent': 'Mozilla/5.0 HeadlessChrome' } }, (response) => {
        response.resume();
        resolve(response.statusCode);
      });
      request.on('error', reject);
      request.end();
    });
    assert.equal(answer, 421);
    assert.deepEqual(cloud.control.requests().map((entry) => [entry.role, entry.client]), [[null, 'page']]);
  });
});

describe('process', () => {
  test('main.mjs prints its facts, answers through them, and removes its files when stdin closes', async () => {
    const { spawn } = await import('node:child_process');
    const { existsSync } = await import('node:fs');
    const child = spawn(process.execPath, [new URL('./main.mjs', import.meta.url).pathname], { stdio: ['pipe', 'pipe', 'inherit'] });
    const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    const facts = await new Promise((resolve, reject) => {
      let text = '';
      child.stdout.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(JSON.parse(text.slice(0, text.indexOf('\n'))));
      });
      child.once('exit', (code) => reject(new Error(`main.mjs ended with ${code}`)));
    });
    assert.ok(existsSync(facts.caFile));
    assert.deepEqual(facts.connectTo.slice(0, 2), ['--connect-to', `api.zarn.dev:443=${facts.port}`]);
    const token = await fetch(`${facts.controlUrl}issueAccessToken`, { method: 'POST' }).then((answer) => answer.json());
    const me = await new Promise((resolve, reject) => {
      const request = httpsRequest({ hostname: 'api.zarn.dev', port: facts.port, path: '/zarn/auth/me', lookup, ca: readFileSync(facts.caFile), headers: bearer(token.result) }, (response) => {
        response.resume();
        resolve(response.statusCode);
      });
      request.on('error', reject);
      request.end();
    });
    assert.equal(me, 200);
    child.stdin.end();
    assert.equal(await exited, 0);
    assert.equal(existsSync(facts.caFile), false);
  });
});
