// What the fake cloud's parts share: the host names it answers as, access tokens, JSON answers and
// small record helpers.

import { createHmac, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';

// The cloud hosts as the brand configuration names them (desktop/config/app_config.cpp): the API host
// (the product API, the edge API under "/zarn", the notetaker upload, the cloud link and the realtime
// socket), the sign-in service, their development twins, and the static host of the update manifest.
export const HOSTS = Object.freeze({
  api: 'api.zarn.dev',
  apiDev: 'api.dev.zarn.dev',
  auth: 'auth.zarn.dev',
  authDev: 'auth.dev.zarn.dev',
  updates: 'static-assets.zarn.dev',
});

/** The role a host name plays, or null for a host this server does not answer as. */
export function roleOfHost(hostHeader) {
  const host = String(hostHeader ?? '').replace(/:\d+$/, '').toLowerCase();
  if (host === HOSTS.api || host === HOSTS.apiDev) return 'api';
  if (host === HOSTS.auth || host === HOSTS.authDev) return 'identity';
  if (host === HOSTS.updates) return 'updates';
  return null;
}

export const base64url = (buffer) => Buffer.from(buffer).toString('base64url');

export const newId = (prefix) => `${prefix}-${randomUUID()}`;
export const randomText = (bytes = 24) => randomBytes(bytes).toString('hex');

/**
 * Access tokens: JSON web tokens (HS256 under a key of this run) whose payload names the user in
 * `user_id`, as the page reads them. A token is good while it is unexpired, signed by this run and
 * issued after the last revocation.
 */
export class TokenMint {
  #key = randomBytes(32);
  #serial = 0;
  #validFrom = 0;
  ttlSeconds = 3600;

  issue(userId, extra = {}) {
    const now = Math.floor(Date.now() / 1000);
    this.#serial += 1;
    const header = base64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
    const payload = base64url(JSON.stringify({
      token_type: 'access', user_id: userId, iat: now, exp: now + this.ttlSeconds, jti: `a${this.#serial}`, ...extra,
    }));
    const signature = createHmac('sha256', this.#key).update(`${header}.${payload}`).digest('base64url');
    return `${header}.${payload}.${signature}`;
  }

  /** The payload of a good token, or null. */
  verify(token) {
    const parts = String(token ?? '').split('.');
    if (parts.length !== 3) return null;
    const expected = createHmac('sha256', this.#key).update(`${parts[0]}.${parts[1]}`).digest();
    const given = Buffer.from(parts[2], 'base64url');
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) return null;
    let payload;
    try {
      payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    } catch {
      return null;
    }
    if (typeof payload.exp !== 'number' || payload.exp * 1000 <= Date.now()) return null;
    if (Number(String(payload.jti).slice(1)) <= this.#validFrom) return null;
    return payload;
  }

  /** Every token issued so far stops being good. */
  revokeAll() {
    this.#validFrom = this.#serial;
  }
}

/** The bearer token of a request's "Authorization" header, or null. */
export function bearerOf(headers) {
  const match = /^Bearer (\S+)$/.exec(headers.authorization ?? '');
  return match ? match[1] : null;
}

export function sendJson(response, status, value, headers = {}) {
  if (status === 204 || value === undefined) {
    response.writeHead(status, headers);
    response.end();
    return;
  }
  const text = JSON.stringify(value);
  response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  response.end(text);
}

/** The request body parsed as JSON; an empty body is {}; anything else that does not parse is null. */
export function jsonBody(body) {
  if (!body || body.length === 0) return {};
  try {
    return JSON.parse(body.toString('utf8'));
  } catch {
    return null;
  }
}

/** Resolves once `condition()` is true; rejects after `timeoutMs`. */
export async function waitFor(condition, what, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`fake cloud: timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** A silent 16 kHz mono 16-bit WAV of `seconds`: what the uploads of the tests send. */
export function wav(seconds) {
  const data = Buffer.alloc(Math.round(16000 * 2 * seconds));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24);
  header.writeUInt32LE(32000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

