// The fake cloud: one loopback HTTPS server that answers as every cloud host of the brand
// configuration (the certificate names them all; the Host header picks the role), with a CA made
// for the run, and a plain-HTTP control server on another loopback port through which tests script
// it and read what it saw. See README.md for the routes and the control API.
//
//   const cloud = await startFakeCloud({ port: 0 });   // 443 needs root
//   cloud.port, cloud.caFile, cloud.chromiumArgs(), cloud.connectTo(), cloud.controlUrl
//   cloud.control.requests({ role: 'api' }) ...
//   await cloud.close();

import { mkdtempSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ApiService } from './api.mjs';
import { makeCertificates } from './certificates.mjs';
import { HOSTS, TokenMint, jsonBody, newId, roleOfHost, sendJson, waitFor } from './common.mjs';
import { IdentityService } from './identity.mjs';
import { ChatService } from './chat.mjs';
import { ProductService } from './products.mjs';
import { Sockets } from './sockets.mjs';

// Bodies above this are answered 413 and not kept (a test's recordings are far smaller).
const BODY_LIMIT = 64 * 1024 * 1024;
// The request log keeps JSON and text bodies up to this many characters.
const LOGGED_TEXT_LIMIT = 64 * 1024;

const DEFAULT_TEAM = {
  id: 't-1',
  name: 'Lovelace Advisory',
  logo: null,
  team_type: 'advisor',
  has_valid_equisoft_connect_oauth: false,
  has_invalid_equisoft_refresh_token: false,
  equisoft_connected_account: null,
  has_sharepoint_site: false,
  has_fax_did: false,
  has_did: false,
  has_a_facebook_page: false,
  enabled_connectors: [],
  is_cms_enabled: false,
  is_pdf_editor_enabled: true,
  is_fax_support_enabled: true,
  ai_features_enabled: true,
  is_operation_support_activated: true,
  is_phone_recording_support_activated: false,
  is_investor_profile_enabled: false,
  is_compliance_enabled: false,
  is_attachment_send_enabled: true,
};

export const DEFAULT_ACCOUNT = Object.freeze({
  email: 'ada@example.test',
  password: 'correct horse battery staple',
  userId: 'u-1001',
  firstName: 'Ada',
  lastName: 'Lovelace',
  language: 'en',
  teamId: DEFAULT_TEAM.id,
});

/** How a request names its sender: the page (a browser) or the program's backend. */
function clientOf(headers) {
  return headers.origin !== undefined || /Mozilla\//.test(headers['user-agent'] ?? '') ? 'page' : 'backend';
}

function matches(match = {}, record) {
  if (match.role && match.role !== record.role) return false;
  if (match.method && match.method.toUpperCase() !== record.method) return false;
  if (match.path && match.path !== record.path) return false;
  if (match.pathPrefix && !record.path.startsWith(match.pathPrefix)) return false;
  if (match.pathRegex && !new RegExp(match.pathRegex).test(record.path)) return false;
  if (match.client && match.client !== record.client) return false;
  return true;
}

/** Everything the fake cloud knows: accounts, teams, meeting data, and what it saw. */
export class CloudState {
  constructor() {
    this.tokens = new TokenMint();
    this.accounts = [];
    this.teams = new Map([[DEFAULT_TEAM.id, { ...DEFAULT_TEAM }]]);
    this.aiConfigs = new Map();
    this.unreadCounts = {};
    this.events = [];
    this.calendarProviders = ['google'];
    /** Calendar connectors of the settings: provider → the time it was connected. */
    this.oauthConnections = {};
    this.meetings = new Map();
    this.captures = new Map();
    this.documents = new Map();
    this.attachments = [];
    this.notes = [];
    this.uploads = [];
    this.requests = [];
    this.faults = [];
    this.counters = {};
    this.log = [];
    this.manifest = null;
    this.serial = 0;
  }

  count(name) {
    this.counters[name] = (this.counters[name] ?? 0) + 1;
  }

  note(text) {
    this.log.push(text);
  }

  accountByEmail(email) {
    return this.accounts.find((account) => account.email === email) ?? null;
  }

  accountByUserId(userId) {
    return this.accounts.find((account) => account.userId === userId) ?? null;
  }

  addAccount(fields = {}) {
    const userId = fields.userId ?? `u-${1001 + this.accounts.length}`;
    const teamId = fields.teamId ?? DEFAULT_TEAM.id;
    if (!this.teams.has(teamId)) this.teams.set(teamId, { ...DEFAULT_TEAM, id: teamId, name: `Team ${teamId}` });
    const membershipId = fields.membershipId ?? `m-${userId}`;
    const account = {
      email: fields.email ?? `user${this.accounts.length + 1}@example.test`,
      password: fields.password ?? DEFAULT_ACCOUNT.password,
      userId,
      identityId: fields.identityId ?? newId('identity'),
      firstName: fields.firstName ?? 'Test',
      lastName: fields.lastName ?? 'User',
      language: fields.language ?? 'en',
      teamId,
      membershipId,
      memberships: fields.memberships ?? [{ id: membershipId, teamId, type: fields.membershipType ?? 'administrator' }],
      edgeUserId: fields.edgeUserId ?? userId,
      interactivePrincipal: fields.interactivePrincipal ?? `user:${userId}`,
      capabilities: fields.capabilities ?? [],
      secondFactor: fields.secondFactor ?? false,
      smsTwoFactor: fields.smsTwoFactor ?? false,
      passkeys: fields.passkeys ?? [],
    };
    if (this.accountByEmail(account.email) || this.accountByUserId(account.userId)) {
      throw new Error(`fake cloud: account ${account.email} / ${account.userId} exists`);
    }
    this.accounts.push(account);
    return account;
  }

  aiConfigOf(teamId) {
    if (!this.aiConfigs.has(teamId)) this.aiConfigs.set(teamId, { enabled: true, consented: true });
    return this.aiConfigs.get(teamId);
  }

  addMeeting(fields = {}) {
    const now = new Date().toISOString();
    const meeting = {
      id: fields.id ?? newId('meeting'),
      title: 'Meeting',
      status: 'completed',
      started_at: now,
      created_at: now,
      visibility: 'private',
      created_by: null,
      summary: null,
      action_items: [],
      calendar_event_id: null,
      calendar_event: null,
      documentIds: [],
      deleted: false,
      ...fields,
    };
    this.meetings.set(meeting.id, meeting);
    return meeting;
  }

  addCapture(fields = {}) {
    const capture = {
      id: fields.id ?? newId('notetaker'),
      meeting_id: null,
      meeting_title: 'Recording',
      source: 'desktop',
      meeting_platform: null,
      status: 'completed',
      error: null,
      lifecycle_status: null,
      recording_duration_secs: 0,
      created_at: new Date().toISOString(),
      transcript: null,
      summary: null,
      action_items: [],
      visibility: 'private',
      created_by: null,
      recording_attachment_id: null,
      session_id: null,
      language: null,
      deleted: false,
      ...fields,
    };
    this.captures.set(capture.id, capture);
    return capture;
  }

  /** The fault to apply to `record`, counting it down, or null. */
  takeFault(record) {
    const index = this.faults.findIndex((fault) => matches(fault.match, record));
    if (index < 0) return null;
    const fault = this.faults[index];
    fault.hits += 1;
    if (fault.times !== null && fault.hits >= fault.times) this.faults.splice(index, 1);
    return fault;
  }
}

/** A manifest of the form the shell's updater reads, for a release `version`. */
export function updateManifest({ version, notes = `Release ${version}`, pubDate = '2026-12-01T00:00:00Z', url, signature = 'c2lnbmF0dXJl' } = {}) {
  if (typeof version !== 'string' || version === '') throw new Error('updateManifest: version is required');
  const packageUrl = url ?? `https://${HOSTS.updates}/qzx-desktop-download/Quillomert_${version}_amd64.deb`;
  return {
    version,
    notes,
    pub_date: pubDate,
    platforms: { 'linux-x86_64': { url: packageUrl, signature } },
  };
}

/**
 * Applies the fault that matches `entry`, if any: counts it, waits its delay, and drops `socket`
 * when it is an offline one. Returns {dropped: true}, {status, body} to answer with, or null to
 * answer as usual.
 */
async function applyFault(cloud, entry, socket) {
  const fault = cloud.takeFault(entry);
  if (!fault) return null;
  entry.fault = fault.id;
  cloud.count(`fault.${fault.id}`);
  if (fault.delayMs) await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
  if (fault.offline) {
    entry.status = 'offline';
    socket.destroy();
    return { dropped: true };
  }
  return fault.status ? { status: fault.status, body: fault.body } : null;
}

/** Reads a request body up to BODY_LIMIT; null when it was larger. */
function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size > BODY_LIMIT) over = true;
      else chunks.push(chunk);
    });
    request.on('end', () => resolve(over ? null : Buffer.concat(chunks)));
    request.on('error', reject);
  });
}

function loggedBody(headers, body) {
  if (!body || body.length === 0) return null;
  const type = headers['content-type'] ?? '';
  if (/^multipart\//i.test(type)) return null; // filled in by the route that parses it
  const text = body.toString('utf8');
  if (/json/i.test(type)) {
    try {
      return JSON.parse(text);
    } catch {
      // Kept as text.
    }
  }
  return text.length > LOGGED_TEXT_LIMIT ? `${text.slice(0, LOGGED_TEXT_LIMIT)}…` : text;
}

/**
 * Starts the fake cloud.
 * @param {{port?: number, host?: string, controlPort?: number, seedDefaultAccount?: boolean}} [options]
 *   port: the HTTPS port (0: any free one; 443 needs root); host: the loopback address to listen on;
 *   controlPort: the control server's port (0: any); seedDefaultAccount: add DEFAULT_ACCOUNT (default true)
 */
export async function startFakeCloud({ port = 0, host = '127.0.0.1', controlPort = 0, seedDefaultAccount = true } = {}) {
  if (!/^127\.|^::1$/.test(host)) throw new Error(`fake cloud: listens on loopback only, not ${host}`);
  const folder = mkdtempSync(join(tmpdir(), 'zarn-fake-cloud-'));
  const certificates = makeCertificates(folder, Object.values(HOSTS));
  const cloud = new CloudState();
  if (seedDefaultAccount) cloud.addAccount(DEFAULT_ACCOUNT);
  // The release this build is: an update check finds nothing until a test publishes a newer one.
  cloud.manifest = updateManifest({ version: '0.5.1' });
  const identity = new IdentityService(cloud);
  const api = new ApiService(cloud);
  const chat = new ChatService(cloud);
  const products = new ProductService(cloud);
  api.routes.push(...chat.routes, ...products.routes);
  const sockets = new Sockets(cloud, chat);

  const record = (request, url, role) => {
    cloud.serial += 1;
    const entry = {
      seq: cloud.serial,
      at: Date.now(),
      role,
      host: request.headers.host ?? null,
      method: request.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams.entries()),
      headers: { ...request.headers },
      client: clientOf(request.headers),
      upgrade: request.headers.upgrade?.toLowerCase() === 'websocket',
      body: null,
      status: null,
      fault: null,
    };
    cloud.requests.push(entry);
    return entry;
  };

  const server = createHttpsServer({ key: certificates.key, cert: certificates.cert }, async (request, response) => {
    const url = new URL(request.url, `https://${request.headers.host ?? HOSTS.api}`);
    const role = roleOfHost(request.headers.host);
    const entry = record(request, url, role);
    response.on('finish', () => {
      entry.status = response.statusCode;
    });
    try {
      const body = await readBody(request);
      if (body === null) return sendJson(response, 413, { detail: 'body too large for the fake cloud' });
      entry.body = loggedBody(request.headers, body);
      const fault = await applyFault(cloud, entry, request.socket);
      if (fault?.dropped) return undefined;
      if (fault) return sendJson(response, fault.status, fault.body ?? { detail: `injected ${fault.status}` });
      if (role === 'identity') return identity.handle(request, response, url, body);
      if (role === 'api') return await api.handle(request, response, url, body, entry);
      if (role === 'updates' && request.method === 'GET' && /^\/chat\/[\w-]+\.png$/.test(url.pathname)) return chat.publicImage(response);
      if (role === 'updates' && request.method === 'GET' && url.pathname === '/qzx-desktop-download/latest.json') {
        cloud.count('updates.manifest');
        return cloud.manifest ? sendJson(response, 200, cloud.manifest) : sendJson(response, 404, { detail: 'no manifest' });
      }
      if (role === null) return sendJson(response, 421, { detail: `not a cloud host: ${request.headers.host}` });
      return sendJson(response, 404, { detail: 'Not found.' });
    } catch (error) {
      cloud.note(`request failed: ${error.stack ?? error}`);
      if (!response.headersSent) return sendJson(response, 500, { detail: String(error) });
      response.destroy();
      return undefined;
    }
  });
  server.on('upgrade', async (request, socket, head) => {
    const url = new URL(request.url, `https://${request.headers.host ?? HOSTS.api}`);
    const role = roleOfHost(request.headers.host);
    const entry = record(request, url, role);
    socket.on('error', () => {});
    const fault = await applyFault(cloud, entry, socket);
    if (fault?.dropped) return;
    if (fault) {
      entry.status = fault.status;
      socket.end(`HTTP/1.1 ${fault.status} Injected\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    if (role !== 'api' || !sockets.upgrade(request, socket, head, url, entry)) {
      entry.status = 404;
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    }
  });

  const control = makeControl(cloud, identity, api, sockets, chat, products);
  const controlServer = createHttpServer(async (request, response) => {
    const url = new URL(request.url, 'http://control');
    const name = /^\/control\/([A-Za-z]+)$/.exec(url.pathname)?.[1];
    if (!name || !Object.hasOwn(control, name) || typeof control[name] !== 'function') {
      return sendJson(response, 404, { error: `no control call ${url.pathname}` });
    }
    const body = await readBody(request);
    const parsed = jsonBody(body);
    const args = Array.isArray(parsed) ? parsed : parsed && Object.keys(parsed).length > 0 ? [parsed] : [];
    try {
      return sendJson(response, 200, { result: (await control[name](...args)) ?? null });
    } catch (error) {
      return sendJson(response, 400, { error: String(error.message ?? error) });
    }
  });

  const listen = (target, listenPort) =>
    new Promise((resolve, reject) => {
      target.once('error', reject);
      target.listen(listenPort, host, () => {
        target.off('error', reject);
        resolve(target.address().port);
      });
    });
  let boundPort;
  let boundControlPort;
  try {
    boundPort = await listen(server, port);
    boundControlPort = await listen(controlServer, controlPort);
  } catch (error) {
    server.close();
    rmSync(folder, { recursive: true, force: true });
    throw new Error(`fake cloud: cannot listen on ${host}:${port} (${error.code ?? error.message})`, { cause: error });
  }

  return {
    port: boundPort,
    host,
    hosts: HOSTS,
    caFile: certificates.caFile,
    ca: certificates.ca,
    spkiSha256: certificates.spkiSha256,
    controlUrl: `http://${host}:${boundControlPort}/control/`,
    control,
    defaultAccount: DEFAULT_ACCOUNT,
    /** The test shell's route to every cloud host: "--connect-to HOST:443=PORT" pairs. */
    connectTo: () => Object.values(HOSTS).flatMap((name) => ['--connect-to', `${name}:443=${boundPort}`]),
    /** Chromium flags that send the page's sockets here and trust this run's certificate. */
    chromiumArgs: () => [
      `--host-resolver-rules=${Object.values(HOSTS).map((name) => `MAP ${name}:443 ${host}:${boundPort}`).join(', ')}`,
      `--ignore-certificate-errors-spki-list=${certificates.spkiSha256}`,
    ],
    async close() {
      sockets.terminateAll();
      chat.terminateAll();
      server.closeAllConnections();
      controlServer.closeAllConnections();
      await Promise.all([new Promise((resolve) => server.close(resolve)), new Promise((resolve) => controlServer.close(resolve))]);
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

const withoutSocket = ({ socket: _socket, ...connection }) => connection;

/** The control calls; every one is also reachable as POST {controlUrl}{name} with a JSON list of arguments. */
function makeControl(cloud, identity, api, sockets, chat, products) {
  const filterRequests = (filter) => cloud.requests.filter((entry) => matches(filter, entry));
  return {
    /** Counters, open sockets and sizes of what was recorded. */
    state: () => ({
      counters: { ...cloud.counters },
      requests: cloud.requests.length,
      uploads: cloud.uploads.length,
      faults: cloud.faults.map((fault) => ({ ...fault })),
      linkOpen: sockets.links.filter((connection) => connection.socket && !connection.closed).length,
      realtimeOpen: sockets.realtimes.filter((connection) => connection.socket && !connection.closed).length,
      manifest: cloud.manifest,
      log: [...cloud.log],
    }),
    /** Recorded requests (upgrades included), oldest first; filter {role, method, path, pathPrefix, pathRegex, client}. */
    requests: (filter = {}) => filterRequests(filter),
    counters: () => ({ ...cloud.counters }),
    /** Forgets requests, counters, uploads and faults; accounts, data and tokens stay. */
    reset: () => {
      cloud.requests.length = 0;
      cloud.uploads.length = 0;
      cloud.faults.length = 0;
      cloud.log.length = 0;
      for (const name of Object.keys(cloud.counters)) delete cloud.counters[name];
      sockets.linkRefusals.length = 0;
      sockets.realtimeTokenRefusals = 0;
      identity.exchangeNotReady = 0;
    },
    /**
     * Fails matching requests (HTTP and websocket handshakes): {match: {role, method, path, pathPrefix,
     * pathRegex, client}, status, body, offline, delayMs, times (default 1; null: until cleared)}.
     * Returns the fault's id (its counter is "fault.{id}").
     */
    inject: ({ match = {}, status, body, offline = false, delayMs = 0, times = 1, id } = {}) => {
      if (!offline && !status && !delayMs) throw new Error('inject: give status, offline or delayMs');
      const fault = { id: id ?? `f${cloud.faults.length + 1}-${Date.now() % 100000}`, match, status: status ?? null, body, offline, delayMs, times, hits: 0 };
      cloud.faults.push(fault);
      return fault.id;
    },
    clearFaults: () => {
      cloud.faults.length = 0;
    },
    /** The whole API host unreachable (connections dropped) until clearFaults or online(). */
    offline: () => {
      cloud.faults.push({ id: 'offline', match: { role: 'api' }, status: null, offline: true, delayMs: 0, times: null, hits: 0 });
    },
    online: () => {
      cloud.faults = cloud.faults.filter((fault) => fault.id !== 'offline');
    },
    revokeAccessTokens: () => cloud.tokens.revokeAll(),
    revokeSessions: (email) => identity.revokeSessions(email),
    requireReauth: (email) => identity.requireReauth(email),
    /** Finishes, as the browser would, the linking of a provider to an account. */
    linkProvider: (email, provider) => {
      const account = cloud.accountByEmail(email);
      account.providers = [...new Set([...(account.providers ?? []), provider])];
    },
    setAccessTokenTtl: (seconds) => {
      cloud.tokens.ttlSeconds = seconds;
    },
    /** Issues an access token for an account (default: the first), as a sign-in would. */
    issueAccessToken: (email) => cloud.tokens.issue((email ? cloud.accountByEmail(email) : cloud.accounts[0]).userId),
    /** Opens an identity session for an account and returns its session token (what "brand_qzx_kratos_session" holds). */
    issueSessionToken: (email) => identity.openSession(email ? cloud.accountByEmail(email) : cloud.accounts[0]),
    addAccount: (fields) => {
      const { password: _password, ...account } = cloud.addAccount(fields);
      return account;
    },
    accounts: () => cloud.accounts.map(({ password: _password, ...account }) => account),
    /** The capability list of an account's edge identity (the default account has none). */
    setCapabilities: (email, capabilities) => {
      const account = cloud.accountByEmail(email);
      if (!account) throw new Error(`setCapabilities: no account ${email}`);
      account.capabilities = capabilities;
    },
    /** Registers a passkey {id (base64url), publicKey (SPKI PEM or JWK)} for an account; rpId of the challenges. */
    addPasskey: ({ email, id, publicKey }) => {
      const account = email ? cloud.accountByEmail(email) : cloud.accounts[0];
      account.passkeys.push({ id, publicKey: typeof publicKey === 'string' ? publicKey : { key: publicKey, format: 'jwk' } });
    },
    setPasskeyRpId: (rpId) => {
      identity.passkeyRpId = rpId;
    },
    setTeam: (teamId, patch) => {
      const team = cloud.teams.get(teamId) ?? { ...DEFAULT_TEAM, id: teamId };
      cloud.teams.set(teamId, { ...team, ...patch });
      return cloud.teams.get(teamId);
    },
    setAiConfig: (teamId, config) => Object.assign(cloud.aiConfigOf(teamId), config),
    setUnreadCounts: (counts) => {
      cloud.unreadCounts = counts;
    },
    /** A calendar event; start and end are ISO times. */
    addCalendarEvent: (fields = {}) => {
      const start = fields.start ?? new Date().toISOString();
      const event = {
        event_id: newId('event'),
        provider: 'google',
        title: 'Calendar event',
        start,
        end: fields.end ?? new Date(Date.parse(start) + 30 * 60_000).toISOString(),
        meeting_url: null,
        attendees: [],
        attendee_count: fields.attendees?.length ?? 0,
        description: '',
        location: null,
        ...fields,
      };
      cloud.events.push(event);
      return event;
    },
    addMeeting: (fields) => {
      const { documentIds: _d, ...meeting } = cloud.addMeeting(fields);
      return meeting;
    },
    addCapture: (fields) => {
      const { bytes: _b, ...capture } = cloud.addCapture(fields);
      return capture;
    },
    /** Changes a recording (for instance its status) as the cloud's processing would. */
    updateCapture: (id, patch) => {
      const capture = cloud.captures.get(id);
      if (!capture) throw new Error(`no capture ${id}`);
      Object.assign(capture, patch);
      const { bytes: _b, ...record } = capture;
      return record;
    },
    /** Every notetaker upload, duplicates included: {sessionId, duplicate, fields, file, captureId}. */
    uploads: () => cloud.uploads.map((upload) => ({ ...upload })),
    captures: () => [...cloud.captures.values()].map(({ bytes: _b, ...capture }) => capture),
    documents: () => [...cloud.documents.values()].map(({ bytes: _b, ...document }) => document),
    documentAttachments: () => [...cloud.attachments],
    notes: () => cloud.notes.map((note) => ({ ...note })),
    /** The password-reset mails sent: {code, email, link, smsCode (after send-code), validated, done}. */
    passwordResets: () => [...api.resets.values()].map((reset) => ({ ...reset })),
    shares: () => api.shares.map((share) => ({ ...share })),
    /** Finishes the newest waiting provider sign-in: {code, deepLink, callbackUrl}. */
    completeProviderSignIn: (options) => {
      const outcome = identity.completeProviderSignIn(options);
      if (!outcome) throw new Error('completeProviderSignIn: no provider sign-in is waiting');
      return outcome;
    },
    /** The next `times` token exchanges answer 404 (not ready). */
    tokenExchangeNotReady: (times = 1) => {
      identity.exchangeNotReady = times;
    },
    linkConnections: () => sockets.links.map(withoutSocket),
    /** The next `times` link handshakes (with a good token and query) are answered `status`. */
    linkRefuseNext: ({ status = 401, times = 1 } = {}) => {
      sockets.linkRefusals.push({ status, times });
    },
    linkSend: (message) => sockets.sendOnLink(message),
    linkClose: (code = 1000) => sockets.closeLink(code),
    realtimeConnections: () => sockets.realtimes.map(withoutSocket),
    realtimeSend: (message, userId) => sockets.sendRealtime(message, userId),
    /** The next `times` realtime {"token"} messages are answered {"errors"}. */
    realtimeRejectTokens: (times = 1) => {
      sockets.realtimeTokenRefusals = times;
    },
    realtimeClose: (code) => sockets.closeRealtime(code),
    /** Agent chat: seed conversations, messages, artifacts, human tasks, to-dos and automations. */
    chatAddConversation: (fields) => chat.addConversation(fields),
    chatAddMessage: (room, fields) => chat.addMessage(room, fields),
    chatAddArtifact: (room, artifact) => {
      chat.artifacts.set(room, [...(chat.artifacts.get(room) ?? []), artifact]);
      return artifact;
    },
    chatMessages: (room) => chat.messages.get(room) ?? [],
    /** A conversation as the cloud holds it now (null once left or deleted). */
    chatConversation: (id) => chat.conversations.get(id) ?? null,
    /** A human task as the cloud holds it now (null once deleted). */
    humanTask: (id) => chat.tasks.get(id) ?? null,
    /** A source linked to a room; `body` (of `type`) is served at its "/api/chat-sources/ID" address. */
    chatAddSource: (room, fields, body, type) => chat.addSource(room, fields, body, type),
    chatSources: (room) => chat.links.get(room) ?? [],
    /** A room's member user ids (seeded or read), and the organization's people (`{id, user_id?, name}`). */
    /** A message's rating as the cloud holds it (null when none). */
    chatFeedback: (message) => chat.feedback.get(message) ?? null,
    chatSetMembers: (room, userIds) => chat.members.set(room, new Set(userIds)),
    chatMembers: (room) => [...(chat.members.get(room) ?? [])],
    chatSetEmployees: (list) => {
      chat.employees = list;
    },
    /** A message's reactions as the cloud holds them: emoji → user ids. */
    chatReactions: (room, message) => Object.fromEntries([...(chat.reactions.get(room)?.get(message) ?? new Map())].map(([emoji, users]) => [emoji, [...users]])),
    /** The agent's streamed answer to every later "send" ({chunks, final, delayMs}; null: none). */
    chatReply: (reply) => {
      chat.reply = reply;
    },
    /** A frame to every chat socket (subscribed to `room` when given); the number reached. */
    chatSend: (frame, room) => chat.broadcast(frame, room),
    chatAddCard: (id, fields) => chat.addCard(id, fields),
    chatCard: (id) => {
      const card = chat.cards.get(id);
      return card ? { ...card, acted: Object.fromEntries(card.acted) } : null;
    },
    chatSubmissions: () => chat.submissions,
    chatSetJudges: (features) => {
      chat.judgeFeatures = features;
    },
    chatJudgeSessions: (room) => chat.judgeSessions.get(room) ?? [],
    chatSetClientProfiles: (profiles) => {
      chat.clientProfiles = profiles;
    },
    chatSetImages: (room, generations) => chat.imageGenerations.set(room, generations),
    chatSetImageHistory: (artifact, versions) => chat.imageHistory.set(artifact, versions),
    /** The OAuth provider is connected from now on, and every chat socket is told ("integration_connected"). */
    chatConnectProvider: (provider) => {
      cloud.oauthConnections[provider] = new Date().toISOString();
      return chat.broadcast({ type: 'integration_connected', provider });
    },
    chatReceived: () => chat.received,
    /** How many of the latest messages a subscription carries (default 50). */
    chatSetSubscribePage: (count) => {
      chat.subscribePage = count;
    },
    chatOpen: () => chat.sockets.filter((connection) => !connection.closed).length,
    addHumanTask: (fields) => chat.addTask(fields),
    humanTaskResponses: () => chat.responses,
    removeHumanTask: (id) => chat.tasks.delete(id),
    addTodo: (fields) => {
      const todo = { id: fields?.id ?? `todo-${chat.todos.size + 1}`, title: 'To-do', completed: false, priority: 'medium', due_date: null, notes: null, tags: [], ...fields };
      chat.todos.set(todo.id, todo);
      return todo;
    },
    todos: () => [...chat.todos.values()],
    /** A record of a product module ("contacts", "signatures", "operations", "calls", "faxes", "conversations"). */
    productAdd: (collection, fields) => products.add(collection, fields),
    /** A document action (`document_type`, `document_id`, `status`…); the same id replaces it. */
    productAddDocumentAction: (fields) => {
      products.documentActions.set(String(fields.id), { ...fields, id: String(fields.id) });
      return products.documentActions.get(String(fields.id));
    },
    productRecords: (collection) => [...(products.records[collection]?.values() ?? [])],
    /** The record actions posted so far: {collection, id, action}. */
    productActions: () => products.actions,
    /** A message of a thread: key "conversations:ID" or "operations:ID". */
    productAddThreadEvent: (key, fields) => products.addThreadEvent(key, fields),
    productThread: (key) => products.threads.get(key) ?? [],
    /** The signature fields placed on a file of a signature request. */
    productFields: (file) => products.fields.get(file) ?? [],
    /** The bytes (Base64) of an operation's file, and what the page saved: {operation, kind, fields, filename, bytes}. */
    productAddFile: (operation, file, base64) => products.addFile(operation, file, Buffer.from(base64, 'base64')),
    productUploads: () => products.edited,
    /** The bytes (Base64) of a signature request's file ("signature:REQUEST", file) or of a fax ("fax:ID"). */
    productAddOwnedFile: (owner, file, base64) => products.addOwnedFile(owner, file, Buffer.from(base64, 'base64')),
    /** The compliance workspace the kit reads (none: the read answers 404). */
    productSetComplianceWorkspace: (workspace) => {
      products.complianceWorkspace = workspace;
    },
    /** The Equisoft connection ({connected, account}) and synchronisation state ({status, processed, total, …}). */
    productSetEquisoft: ({ auth, sync } = {}) => {
      if (auth) products.equisoft.auth = auth;
      if (sync) products.equisoft.sync = sync;
    },
    /** Today's automations and the detail of their streams. */
    setWorkspaceToday: (items, streams = {}) => {
      chat.today = items;
      chat.streams = new Map(Object.entries(streams));
    },
    /** The update manifest (null: the manifest address answers 404). */
    setUpdateManifest: (manifest) => {
      cloud.manifest = manifest;
    },
    /** Serves a manifest for release `version` and returns it. */
    publishUpdate: (options) => {
      cloud.manifest = updateManifest(options);
      return cloud.manifest;
    },
    waitForCounter: (name, atLeast = 1, timeoutMs = 10_000) =>
      waitFor(() => (cloud.counters[name] ?? 0) >= atLeast, `counter ${name} ≥ ${atLeast}`, timeoutMs).then(() => cloud.counters[name]),
  };
}
