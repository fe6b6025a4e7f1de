// Headless Chromium reaches the fake cloud on its own port through the flags the fake cloud gives
// (chromiumArgs: a host-resolver rule that maps each cloud host's port 443 to the fake cloud's port,
// and the run's certificate key as the one trusted key), so the page's two sockets need no port 443.
// Skipped when Debian's chromium is not installed.

import assert from 'node:assert/strict';
import { generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { DEFAULT_ACCOUNT, startFakeCloud } from './server.mjs';

const CHROMIUM = '/usr/bin/chromium';
const skip = existsSync(CHROMIUM) ? false : `${CHROMIUM} is missing`;

let cloud;
let context;
const userDataDir = mkdtempSync(join(tmpdir(), 'zarn-fake-cloud-chromium-'));

before(async () => {
  if (skip) return;
  cloud = await startFakeCloud();
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', ...cloud.chromiumArgs()],
  });
});

after(async () => {
  await context?.close();
  await cloud?.close();
  rmSync(userDataDir, { recursive: true, force: true });
});

test('a page loads from the API host and opens the realtime socket on the fake cloud\'s port', { skip }, async () => {
  assert.notEqual(cloud.port, 443);
  const page = await context.newPage();
  const answer = await page.goto('https://api.zarn.dev/accounts/desktop-auth/callback/?scheme=qzx-desktop&code=abc');
  assert.equal(answer.status(), 200);
  assert.equal(await page.locator('a').getAttribute('href'), 'qzx-desktop://auth/callback?code=abc');

  const token = cloud.control.issueAccessToken();
  const replies = await page.evaluate(
    ([userId, accessToken]) =>
      new Promise((resolve, reject) => {
        const socket = new WebSocket(`wss://api.zarn.dev/ws/internal/${userId}/`);
        const seen = [];
        socket.onopen = () => socket.send(JSON.stringify({ token: accessToken }));
        socket.onmessage = (event) => {
          seen.push(JSON.parse(event.data));
          socket.close();
          resolve(seen);
        };
        socket.onerror = () => reject(new Error('realtime socket failed'));
      }),
    [DEFAULT_ACCOUNT.userId, token],
  );
  assert.equal(replies[0].success, true);
  const socketRequest = cloud.control.requests({ path: `/ws/internal/${DEFAULT_ACCOUNT.userId}/` })[0];
  assert.equal(socketRequest.client, 'page');
  assert.equal(socketRequest.host, 'api.zarn.dev');
});

/** A JSON request to the sign-in service from Node (the bridge's part in the real flow). */
function identityCall(method, path, body) {
  return new Promise((resolve, reject) => {
    const lookup = (_host, options, callback) => (options.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4));
    const request = httpsRequest({ hostname: 'auth.zarn.dev', port: cloud.port, method, path, lookup, ca: cloud.ca, headers: { 'Content-Type': 'application/json' } }, (response) => {
      let text = '';
      response.on('data', (chunk) => {
        text += chunk;
      });
      response.on('end', () => resolve({ status: response.statusCode, json: JSON.parse(text) }));
    });
    request.on('error', reject);
    request.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

test('an assertion of Chromium\'s virtual authenticator signs the user in with a passkey', { skip }, async () => {
  const rpId = 'api.zarn.dev';
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const rawId = Buffer.from('virtual-authenticator-credential');
  cloud.control.setPasskeyRpId(rpId);
  cloud.control.addPasskey({ id: rawId.toString('base64url'), publicKey: publicKey.export({ type: 'spki', format: 'pem' }) });

  const page = await context.newPage();
  await page.goto('https://api.zarn.dev/accounts/desktop-auth/callback/?scheme=qzx-desktop&code=abc');
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true },
  });
  await cdp.send('WebAuthn.addCredential', {
    authenticatorId,
    credential: {
      credentialId: rawId.toString('base64'),
      isResidentCredential: false,
      rpId,
      privateKey: privateKey.export({ type: 'pkcs8', format: 'der' }).toString('base64'),
      signCount: 0,
    },
  });

  const flow = await identityCall('GET', '/self-service/login/api');
  const node = flow.json.ui.nodes.find((candidate) => candidate.attributes.name === 'passkey_challenge');
  const passkeyLogin = await page.evaluate(async (challengeText) => {
    const fromBase64url = (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
    const toBase64url = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    const { publicKey: request } = JSON.parse(challengeText);
    const credential = await navigator.credentials.get({
      publicKey: {
        ...request,
        challenge: fromBase64url(request.challenge),
        allowCredentials: request.allowCredentials.map((entry) => ({ ...entry, id: fromBase64url(entry.id) })),
      },
    });
    return JSON.stringify({
      id: credential.id,
      rawId: toBase64url(credential.rawId),
      type: credential.type,
      response: {
        authenticatorData: toBase64url(credential.response.authenticatorData),
        clientDataJSON: toBase64url(credential.response.clientDataJSON),
        signature: toBase64url(credential.response.signature),
        userHandle: credential.response.userHandle ? toBase64url(credential.response.userHandle) : null,
      },
    });
  }, node.attributes.value);

  const answer = await identityCall('POST', `/self-service/login?flow=${flow.json.id}`, { method: 'passkey', passkey_login: passkeyLogin });
  assert.equal(answer.status, 200, JSON.stringify(cloud.control.state().log));
  assert.equal(answer.json.session.identity.traits.email, DEFAULT_ACCOUNT.email);
  const replayed = await identityCall('POST', `/self-service/login?flow=${(await identityCall('GET', '/self-service/login/api')).json.id}`, { method: 'passkey', passkey_login: passkeyLogin });
  assert.equal(replayed.status, 400, 'an assertion for one flow does not sign in on another');
});
