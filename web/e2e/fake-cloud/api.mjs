// The API host: the product API (accounts, teams, the AI configuration, unread counts, the older
// token sign-in and refresh, the provider sign-in's callback page) and the edge API under "/zarn"
// (the edge identity, the day's calendar events, meetings and recordings, the notetaker upload,
// documents, notes and the meeting edits the meetings screen makes).

import { createHash, randomUUID } from 'node:crypto';
import busboy from 'busboy';
import { HOSTS, bearerOf, jsonBody, newId, randomText, sendJson } from './common.mjs';

const TOKEN_REFUSED = { detail: 'Given token not valid for any token type', code: 'token_not_valid' };

/** Parses a multipart/form-data body already read into `body`. */
export function parseMultipart(headers, body) {
  return new Promise((resolve, reject) => {
    const form = { fields: {}, files: [] };
    let parser;
    try {
      parser = busboy({ headers, limits: { fieldSize: 1 << 20 } });
    } catch (error) {
      reject(error);
      return;
    }
    parser.on('field', (name, value) => {
      form.fields[name] = value;
    });
    parser.on('file', (field, stream, info) => {
      const chunks = [];
      stream.on('data', (chunk) => chunks.push(chunk));
      stream.on('end', () => {
        const bytes = Buffer.concat(chunks);
        form.files.push({
          field,
          filename: info.filename,
          mimeType: info.mimeType,
          size: bytes.length,
          sha256: createHash('sha256').update(bytes).digest('hex'),
          bytes,
        });
      });
    });
    parser.on('close', () => resolve(form));
    parser.on('error', reject);
    parser.end(body);
  });
}

/** The duration of a PCM WAV file from its header, in seconds (0 when it is not one). */
function wavSeconds(bytes) {
  if (bytes.length < 44 || bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE') return 0;
  let offset = 12;
  let byteRate = 0;
  while (offset + 8 <= bytes.length) {
    const id = bytes.toString('latin1', offset, offset + 4);
    const size = bytes.readUInt32LE(offset + 4);
    if (id === 'fmt ' && offset + 16 <= bytes.length) byteRate = bytes.readUInt32LE(offset + 16);
    if (id === 'data') {
      const available = Math.min(size, bytes.length - offset - 8);
      return byteRate > 0 ? Math.round((available / byteRate) * 10) / 10 : 0;
    }
    offset += 8 + size + (size % 2);
  }
  return 0;
}

const fileType = (filename, mimeType) => {
  const extension = /\.([A-Za-z0-9]+)$/.exec(filename ?? '')?.[1];
  return (extension ?? mimeType?.split('/')[1] ?? 'bin').toLowerCase();
};

/** The `limit` query member: a positive integer, else 200. */
const limitOf = (url) => {
  const limit = Number.parseInt(url.searchParams.get('limit') ?? '', 10);
  return Number.isInteger(limit) && limit > 0 ? limit : 200;
};

const inWindow = (iso, start, end) => {
  const time = Date.parse(iso);
  return time >= start && time <= end;
};

export class ApiService {
  /** @param {import('./server.mjs').CloudState} cloud */
  constructor(cloud) {
    this.cloud = cloud;
    this.refreshTokens = new Map();
    this.resets = new Map();
    this.shares = [];
    this.routes = [
      // The product API.
      ['POST', /^\/accounts\/token\/$/, 'public', (c) => this.#tokenSignIn(c)],
      ['POST', /^\/accounts\/token\/refresh\/$/, 'public', (c) => this.#tokenRefresh(c)],
      ['GET', /^\/accounts\/desktop-auth\/callback\/$/, 'public', (c) => this.#providerCallback(c)],
      ['POST', /^\/forgot-password\/send\/$/, 'public', (c) => this.#sendReset(c)],
      ['GET', /^\/forgot-password\/status\/([^/]+)\/$/, 'public', (c) => this.#resetStatus(c)],
      ['POST', /^\/forgot-password\/send-code\/([^/]+)\/$/, 'public', (c) => this.#sendResetCode(c)],
      ['POST', /^\/forgot-password\/validate-code\/([^/]+)\/$/, 'public', (c) => this.#validateResetCode(c)],
      ['POST', /^\/forgot-password\/change\/([^/]+)\/$/, 'public', (c) => this.#changePassword(c)],
      ['GET', /^\/accounts\/self\/$/, 'user', (c) => sendJson(c.response, 200, this.#selfRecord(c.account))],
      ['GET', /^\/teams\/([^/]+)\/$/, 'user', (c) => this.#team(c)],
      ['POST', /^\/memberships\/([^/]+)\/select\/$/, 'user', (c) => this.#selectMembership(c)],
      ['GET', /^\/participations\/unread-counts\/$/, 'user', (c) => sendJson(c.response, 200, { unread_counts: this.cloud.unreadCounts })],
      ['GET', /^\/zarn\/config\/$/, 'user', (c) => sendJson(c.response, 200, this.cloud.aiConfigOf(c.account.teamId))],
      ['PUT', /^\/zarn\/config\/$/, 'user', (c) => this.#setAiEnabled(c)],
      ['POST', /^\/zarn\/consent\/$/, 'user', (c) => this.#consent(c)],
      // The edge API.
      ['GET', /^\/zarn\/auth\/me$/, 'user', (c) => sendJson(c.response, 200, this.#edgeIdentity(c.account))],
      ['GET', /^\/zarn\/me\/agents$/, 'user', (c) => sendJson(c.response, 200, [])],
      ['GET', /^\/zarn\/calendar\/events$/, 'user', (c) => this.#calendarEvents(c)],
      // The calendar connectors of the settings: connected providers with the time they were connected.
      ['GET', /^\/zarn\/oauth\/status$/, 'user', (c) => sendJson(c.response, 200, this.#oauthStatus())],
      ['GET', /^\/zarn\/oauth\/([^/]+)\/authorize$/, 'user', (c) =>
        sendJson(c.response, 200, { authorize_url: `https://accounts.example.test/authorize?provider=${encodeURIComponent(c.match[1])}` })],
      ['DELETE', /^\/zarn\/oauth\/([^/]+)$/, 'user', (c) => {
        delete this.cloud.oauthConnections[c.match[1]];
        return sendJson(c.response, 204, null);
      }],
      ['GET', /^\/zarn\/meetings$/, 'user', (c) => this.#meetings(c)],
      ['POST', /^\/zarn\/meetings$/, 'user', (c) => this.#createMeeting(c)],
      ['GET', /^\/zarn\/meetings\/([^/]+)$/, 'user', (c) => this.#meetingDetail(c)],
      ['GET', /^\/zarn\/meetings\/([^/]+)\/report\.pdf$/, 'user', (c) => this.#reportPdf(c)],
      ['GET', /^\/zarn\/resources\/([^/]+)\/([^/]+)\/shares$/, 'user', (c) => this.#listShares(c)],
      ['POST', /^\/zarn\/resources\/([^/]+)\/([^/]+)\/shares$/, 'user', (c) => this.#addShare(c)],
      ['DELETE', /^\/zarn\/resources\/([^/]+)\/([^/]+)\/shares\/([^/]+)\/([^/]+)$/, 'user', (c) => this.#removeShare(c)],
      ['PATCH', /^\/zarn\/meetings\/([^/]+)$/, 'user', (c) => this.#renameMeeting(c)],
      ['DELETE', /^\/zarn\/meetings\/([^/]+)$/, 'user', (c) => this.#deleteMeeting(c)],
      ['POST', /^\/zarn\/meetings\/([^/]+)\/notetakers\/([^/]+)$/, 'user', (c) => this.#attachCapture(c, true)],
      ['DELETE', /^\/zarn\/meetings\/([^/]+)\/notetakers\/([^/]+)$/, 'user', (c) => this.#attachCapture(c, false)],
      ['POST', /^\/zarn\/meetings\/([^/]+)\/calendar$/, 'user', (c) => this.#linkCalendar(c, true)],
      ['DELETE', /^\/zarn\/meetings\/([^/]+)\/calendar$/, 'user', (c) => this.#linkCalendar(c, false)],
      ['POST', /^\/zarn\/meetings\/([^/]+)\/documents\/([^/]+)$/, 'user', (c) => this.#attachDocument(c)],
      ['GET', /^\/zarn\/(meetings|notetakers)\/([^/]+)\/notes$/, 'user', (c) => this.#listNotes(c)],
      ['POST', /^\/zarn\/(meetings|notetakers)\/([^/]+)\/notes$/, 'user', (c) => this.#createNote(c)],
      ['POST', /^\/zarn\/meetings\/([^/]+)\/summary$/, 'user', (c) => this.#queued(c, 'summary')],
      ['POST', /^\/zarn\/notetakers\/([^/]+)\/resummarize$/, 'user', (c) => this.#queued(c, 'resummarize')],
      ['POST', /^\/zarn\/notetakers\/([^/]+)\/retranscribe$/, 'user', (c) => this.#queued(c, 'retranscribe')],
      ['GET', /^\/zarn\/notetakers$/, 'user', (c) => this.#orphans(c)],
      ['POST', /^\/zarn\/notetakers\/upload$/, 'user', (c) => this.#upload(c)],
      ['POST', /^\/zarn\/notetakers\/bot$/, 'user', (c) => this.#sendBot(c)],
      ['GET', /^\/zarn\/notetakers\/([^/]+)$/, 'user', (c) => this.#captureDetail(c)],
      ['PATCH', /^\/zarn\/notetakers\/([^/]+)$/, 'user', (c) => this.#renameCapture(c)],
      ['DELETE', /^\/zarn\/notetakers\/([^/]+)$/, 'user', (c) => this.#deleteCapture(c)],
      ['POST', /^\/zarn\/documents$/, 'user', (c) => this.#uploadDocument(c)],
      ['GET', /^\/zarn\/documents\/([^/]+)\/download$/, 'user', (c) => this.#downloadDocument(c)],
      ['GET', /^\/zarn\/attachments\/([^/]+)\/download$/, 'user', (c) => this.#downloadAttachment(c)],
    ];
  }

  /** Answers a request for the API host; `record` is the request's entry in the request log. */
  async handle(request, response, url, body, record) {
    const candidates = this.routes.filter(([, pattern]) => pattern.test(url.pathname));
    if (candidates.length === 0) return sendJson(response, 404, { detail: 'Not found.' });
    const route = candidates.find(([method]) => method === request.method);
    if (!route) return sendJson(response, 405, { detail: `Method "${request.method}" not allowed.` });
    const [, pattern, access, handler] = route;
    const context = { request, response, url, body, match: pattern.exec(url.pathname), record, account: null };
    if (access === 'user') {
      const payload = this.cloud.tokens.verify(bearerOf(request.headers));
      context.account = payload ? this.cloud.accountByUserId(payload.user_id) : null;
      if (!context.account) {
        this.cloud.count('api.token_refused');
        return sendJson(response, 401, TOKEN_REFUSED);
      }
    }
    return handler(context);
  }

  // --- product API -------------------------------------------------------------------------

  #tokenSignIn({ response, body }) {
    const { email, password } = jsonBody(body) ?? {};
    const account = this.cloud.accountByEmail(email);
    this.cloud.count('api.token_sign_in');
    if (!account || account.password !== password) return sendJson(response, 401, { detail: 'No active account found with the given credentials' });
    return sendJson(response, 200, this.#tokenPair(account));
  }

  #tokenPair(account) {
    const refresh = `refresh-${randomText(16)}`;
    this.refreshTokens.set(refresh, account.userId);
    return { access: this.cloud.tokens.issue(account.userId), refresh };
  }

  #tokenRefresh({ response, body }) {
    const { refresh } = jsonBody(body) ?? {};
    this.cloud.count('api.token_refresh');
    if (typeof refresh !== 'string' || refresh === '') return sendJson(response, 400, { refresh: ['This field is required.'] });
    const userId = this.refreshTokens.get(refresh);
    if (!userId) return sendJson(response, 401, TOKEN_REFUSED);
    this.refreshTokens.delete(refresh);
    return sendJson(response, 200, this.#tokenPair(this.cloud.accountByUserId(userId)));
  }

  #providerCallback({ response, url }) {
    const scheme = url.searchParams.get('scheme') ?? '';
    const code = url.searchParams.get('code') ?? '';
    if (!/^[a-z][a-z0-9+.-]*$/.test(scheme) || code === '') return sendJson(response, 400, { detail: 'scheme and code are required' });
    const link = `${scheme}://auth/callback?code=${encodeURIComponent(code)}`;
    const html = `<!doctype html><title>Signed in</title><p><a href="${link}">Return to the application</a></p>`;
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    return response.end(html);
  }

  // Password reset: the mail it would send is what passwordResets() returns (the link carries the
  // reset code, a UUID); an account with `smsTwoFactor` also needs the text-message code.
  #sendReset({ response, body }) {
    const { email } = jsonBody(body) ?? {};
    if (typeof email !== 'string' || email === '') return sendJson(response, 400, { email: ['This field is required.'] });
    const account = this.cloud.accountByEmail(email);
    this.cloud.count('api.password_reset_sent');
    if (account) {
      const code = randomUUID();
      this.resets.set(code, { code, email, link: `https://${HOSTS.api}/reset-password/${code}/`, smsCode: null, validationCodeId: null, validated: false, done: false });
    }
    // The same answer for an unknown address: it reveals nothing.
    return sendJson(response, 200, {});
  }

  #openReset(response, code) {
    const reset = this.resets.get(code);
    if (!reset || reset.done) {
      sendJson(response, 404, { detail: 'Not found.' });
      return null;
    }
    return reset;
  }

  #resetStatus({ response, match }) {
    const reset = this.#openReset(response, match[1]);
    return reset && sendJson(response, 200, { is_two_factor_enabled: this.cloud.accountByEmail(reset.email).smsTwoFactor });
  }

  #sendResetCode({ response, match }) {
    const reset = this.#openReset(response, match[1]);
    if (!reset) return undefined;
    reset.smsCode = String(100000 + Math.floor(Math.random() * 900000));
    reset.validationCodeId = randomUUID();
    reset.validated = false;
    return sendJson(response, 200, { validation_code_id: reset.validationCodeId });
  }

  #validateResetCode({ response, match, body }) {
    const reset = this.#openReset(response, match[1]);
    if (!reset) return undefined;
    const { code, validation_code_id: validationCodeId } = jsonBody(body) ?? {};
    if (reset.smsCode === null || code !== reset.smsCode || validationCodeId !== reset.validationCodeId) return sendJson(response, 404, { detail: 'Not found.' });
    reset.validated = true;
    return sendJson(response, 200, {});
  }

  #changePassword({ response, match, body }) {
    const reset = this.#openReset(response, match[1]);
    if (!reset) return undefined;
    const account = this.cloud.accountByEmail(reset.email);
    const { new_password: password, code, validation_code_id: validationCodeId } = jsonBody(body) ?? {};
    if (account.smsTwoFactor && !(reset.validated && code === reset.smsCode && validationCodeId === reset.validationCodeId)) {
      return sendJson(response, 400, { code: ['A valid verification code is required.'] });
    }
    if (typeof password !== 'string' || password.length < 8) {
      return sendJson(response, 400, { new_password: ['This password is too short. It must contain at least 8 characters.'] });
    }
    account.password = password;
    reset.done = true;
    this.cloud.count('api.password_changed');
    return sendJson(response, 200, {});
  }

  #selfRecord(account) {
    const memberships = account.memberships.map((membership) => {
      const team = this.cloud.teams.get(membership.teamId);
      return { id: membership.id, type: membership.type, team: { id: team.id, name: team.name, logo: team.logo ?? null } };
    });
    const selected = memberships.find((membership) => membership.id === account.membershipId) ?? null;
    return {
      id: account.userId,
      email: account.email,
      first_name: account.firstName,
      last_name: account.lastName,
      selected_membership: selected && { ...selected, can_manage_partners: false },
      memberships,
      phone: '',
      profile_picture: null,
      enable_email_notifications: account.enableEmailNotifications ?? true,
      email_reminder_preference: account.emailReminderPreference ?? 'never',
      language: account.language,
      is_two_factor_enabled: account.smsTwoFactor,
      is_superuser: false,
    };
  }

  #team({ response, match, account }) {
    const team = this.cloud.teams.get(match[1]);
    if (!team || !account.memberships.some((membership) => membership.teamId === team.id)) return sendJson(response, 404, { detail: 'Not found.' });
    return sendJson(response, 200, team);
  }

  #selectMembership({ response, match, account }) {
    const membership = account.memberships.find((candidate) => candidate.id === match[1]);
    if (!membership) return sendJson(response, 404, { detail: 'Not found.' });
    account.membershipId = membership.id;
    account.teamId = membership.teamId;
    return sendJson(response, 200, { id: membership.id });
  }

  #setAiEnabled({ response, body, account }) {
    const { enabled } = jsonBody(body) ?? {};
    if (typeof enabled !== 'boolean') return sendJson(response, 400, { enabled: ['Must be a valid boolean.'] });
    const config = this.cloud.aiConfigOf(account.teamId);
    config.enabled = enabled;
    return sendJson(response, 200, config);
  }

  #consent({ response, account }) {
    const config = this.cloud.aiConfigOf(account.teamId);
    config.consented = true;
    return sendJson(response, 200, { accepted_at: new Date().toISOString() });
  }

  // --- edge API ----------------------------------------------------------------------------

  #edgeIdentity(account) {
    return { user_id: account.edgeUserId, interactive_principal: account.interactivePrincipal, email: account.email, capabilities: account.capabilities };
  }

  /** The `start` and `end` query members as times, or null after answering 400. */
  #window({ response, url }) {
    const start = Date.parse(url.searchParams.get('start') ?? '');
    const end = Date.parse(url.searchParams.get('end') ?? '');
    if (Number.isNaN(start) || Number.isNaN(end)) {
      sendJson(response, 400, { detail: 'start and end must be ISO 8601 times' });
      return null;
    }
    return { start, end };
  }

  #calendarEvents(context) {
    const window = this.#window(context);
    if (!window) return undefined;
    const events = this.cloud.events.filter((event) => inWindow(event.start, window.start, window.end));
    return sendJson(context.response, 200, { events, providers: this.cloud.calendarProviders });
  }

  #meetings(context) {
    const window = this.#window(context);
    if (!window) return undefined;
    const meetings = [...this.cloud.meetings.values()]
      .filter((meeting) => !meeting.deleted && inWindow(meeting.started_at ?? meeting.created_at, window.start, window.end))
      .slice(0, limitOf(context.url))
      .map((meeting) => this.#meetingRecord(meeting, false));
    return sendJson(context.response, 200, meetings);
  }

  #orphans(context) {
    const window = this.#window(context);
    if (!window) return undefined;
    const unassigned = context.url.searchParams.get('unassigned') === 'true';
    const notetakers = [...this.cloud.captures.values()]
      .filter((capture) => !capture.deleted && (!unassigned || capture.meeting_id === null))
      .filter((capture) => inWindow(capture.created_at, window.start, window.end))
      .slice(0, limitOf(context.url))
      .map((capture) => this.#captureRecord(capture));
    return sendJson(context.response, 200, notetakers);
  }

  #captureRecord(capture) {
    const { bytes: _bytes, deleted: _deleted, ...record } = capture;
    return { ...record, aggregate_id: capture.meeting_id };
  }

  #meetingRecord(meeting, detailed) {
    const captures = [...this.cloud.captures.values()].filter((capture) => !capture.deleted && capture.meeting_id === meeting.id);
    const { deleted: _deleted, documentIds, ...record } = meeting;
    const result = { ...record, notetakers: captures.map((capture) => this.#captureRecord(capture)) };
    if (detailed) {
      result.documents = documentIds.map((id) => this.cloud.documents.get(id)).filter(Boolean).map(({ bytes: _b, ...document }) => document);
    }
    return result;
  }

  #oauthStatus() {
    const status = {};
    for (const provider of ['google', 'microsoft']) {
      const at = this.cloud.oauthConnections[provider];
      status[provider] = at ? { connected: true, connected_at: at } : { connected: false };
    }
    return status;
  }

  #meetingOr404({ response, match }) {
    const meeting = this.cloud.meetings.get(match[1]);
    if (!meeting || meeting.deleted) {
      sendJson(response, 404, { detail: 'Meeting not found' });
      return null;
    }
    return meeting;
  }

  #captureOr404(response, id) {
    const capture = this.cloud.captures.get(id);
    if (!capture || capture.deleted) {
      sendJson(response, 404, { detail: 'Notetaker not found' });
      return null;
    }
    return capture;
  }

  #createMeeting({ response, body, account }) {
    const { title } = jsonBody(body) ?? {};
    const meeting = this.cloud.addMeeting({ title: typeof title === 'string' && title.trim() ? title : 'Meeting', created_by: account.userId });
    return sendJson(response, 201, this.#meetingRecord(meeting, false));
  }

  #meetingDetail(context) {
    const meeting = this.#meetingOr404(context);
    return meeting && sendJson(context.response, 200, this.#meetingRecord(meeting, true));
  }

  #renameMeeting(context) {
    const meeting = this.#meetingOr404(context);
    if (!meeting) return undefined;
    const { title } = jsonBody(context.body) ?? {};
    if (typeof title !== 'string' || title.trim() === '') return sendJson(context.response, 400, { detail: 'title is required' });
    meeting.title = title;
    return sendJson(context.response, 200, this.#meetingRecord(meeting, false));
  }

  #deleteMeeting(context) {
    const meeting = this.#meetingOr404(context);
    if (!meeting) return undefined;
    meeting.deleted = true;
    for (const capture of this.cloud.captures.values()) if (capture.meeting_id === meeting.id) capture.meeting_id = null;
    return sendJson(context.response, 204);
  }

  #attachCapture(context, attach) {
    const meeting = this.#meetingOr404(context);
    const capture = meeting && this.#captureOr404(context.response, context.match[2]);
    if (!capture) return undefined;
    capture.meeting_id = attach ? meeting.id : null;
    return sendJson(context.response, 200, this.#meetingRecord(meeting, false));
  }

  #linkCalendar(context, link) {
    const meeting = this.#meetingOr404(context);
    if (!meeting) return undefined;
    if (!link) {
      meeting.calendar_event_id = null;
      meeting.calendar_event = null;
      return sendJson(context.response, 200, this.#meetingRecord(meeting, false));
    }
    const { provider, event_id: eventId } = jsonBody(context.body) ?? {};
    const event = this.cloud.events.find((candidate) => candidate.event_id === eventId && candidate.provider === provider);
    if (!event) return sendJson(context.response, 404, { detail: 'Calendar event not found' });
    meeting.calendar_event_id = event.event_id;
    meeting.calendar_event = event;
    return sendJson(context.response, 200, this.#meetingRecord(meeting, false));
  }

  #attachDocument({ response, match }) {
    const target = this.cloud.meetings.get(match[1]) ?? this.cloud.captures.get(match[1]);
    const document = this.cloud.documents.get(match[2]);
    if (!target || target.deleted || !document) return sendJson(response, 404, { detail: 'Not found.' });
    this.cloud.attachments.push({ meetingId: match[1], documentId: document.id });
    if (this.cloud.meetings.has(match[1])) target.documentIds.push(document.id);
    this.cloud.count('api.document_attached');
    return sendJson(response, 200, { meeting_id: match[1], document_id: document.id });
  }

  #noteTarget({ response, match }) {
    const target = match[1] === 'meetings' ? this.cloud.meetings.get(match[2]) : this.cloud.captures.get(match[2]);
    if (!target || target.deleted) {
      sendJson(response, 404, { detail: 'Not found.' });
      return null;
    }
    return { kind: match[1], id: match[2] };
  }

  #listNotes(context) {
    const target = this.#noteTarget(context);
    return target && sendJson(context.response, 200,
      this.cloud.notes.filter((note) => note.target.kind === target.kind && note.target.id === target.id).map(({ target: _t, ...note }) => note));
  }

  #createNote(context) {
    const target = this.#noteTarget(context);
    if (!target) return undefined;
    const { body } = jsonBody(context.body) ?? {};
    if (typeof body !== 'string' || body === '') return sendJson(context.response, 400, { body: ['This field is required.'] });
    const note = { id: newId('note'), body, author: `${context.account.firstName} ${context.account.lastName}`, created_at: new Date().toISOString(), target };
    this.cloud.notes.push(note);
    const { target: _t, ...record } = note;
    return sendJson(context.response, 201, record);
  }

  #queued({ response, match }, what) {
    if (!this.cloud.meetings.has(match[1]) && !this.cloud.captures.has(match[1])) return sendJson(response, 404, { detail: 'Not found.' });
    this.cloud.count(`api.${what}`);
    return sendJson(response, 202, { status: 'queued' });
  }

  #reportPdf(context) {
    const meeting = this.#meetingOr404(context);
    if (!meeting) return undefined;
    const pdf = Buffer.from(`%PDF-1.4\n% report of ${meeting.id}\n%%EOF\n`, 'latin1');
    context.response.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': pdf.length });
    return context.response.end(pdf);
  }

  #listShares({ response, match }) {
    const [, type, id] = match;
    return sendJson(response, 200, this.shares.filter((share) => share.resource_type === type && share.resource_id === id));
  }

  #addShare({ response, match, body }) {
    const [, type, id] = match;
    const { kind, principal, permission = 'read' } = jsonBody(body) ?? {};
    if (typeof kind !== 'string' || typeof principal !== 'string') return sendJson(response, 400, { detail: 'kind and principal are required' });
    const share = { resource_type: type, resource_id: id, kind, principal, permission };
    this.shares = this.shares.filter((other) => !(other.resource_type === type && other.resource_id === id && other.kind === kind && other.principal === principal));
    this.shares.push(share);
    return sendJson(response, 201, share);
  }

  #removeShare({ response, match }) {
    const [, type, id, kind, principal] = match.map((part) => decodeURIComponent(part));
    const before = this.shares.length;
    this.shares = this.shares.filter((share) => !(share.resource_type === type && share.resource_id === id && share.kind === kind && share.principal === principal));
    return this.shares.length < before ? sendJson(response, 204) : sendJson(response, 404, { detail: 'Not found.' });
  }

  // The cloud's notetaker asked into a meeting by its address.
  #sendBot({ response, body, account }) {
    const { meeting_url: meetingUrl, meeting_title: title } = jsonBody(body) ?? {};
    if (typeof meetingUrl !== 'string' || !/^https:\/\//.test(meetingUrl)) return sendJson(response, 400, { detail: 'meeting_url is required' });
    const capture = this.cloud.addCapture({
      meeting_title: typeof title === 'string' && title !== '' ? title : 'Meeting',
      source: 'teams_bot',
      meeting_url: meetingUrl,
      participants: {},
      status: 'starting',
      created_by: account.userId,
    });
    this.cloud.count('api.bot_sent');
    return sendJson(response, 201, this.#captureRecord(capture));
  }

  #captureDetail({ response, match }) {
    const capture = this.#captureOr404(response, match[1]);
    return capture && sendJson(response, 200, this.#captureRecord(capture));
  }

  #renameCapture({ response, match, body }) {
    const capture = this.#captureOr404(response, match[1]);
    if (!capture) return undefined;
    const { meeting_title: title } = jsonBody(body) ?? {};
    if (typeof title !== 'string' || title.trim() === '') return sendJson(response, 400, { detail: 'meeting_title is required' });
    capture.meeting_title = title;
    return sendJson(response, 200, this.#captureRecord(capture));
  }

  #deleteCapture({ response, match }) {
    const capture = this.#captureOr404(response, match[1]);
    if (!capture) return undefined;
    capture.deleted = true;
    return sendJson(response, 204);
  }

  async #multipart({ request, response, body, record }) {
    if (!/^multipart\/form-data;/i.test(request.headers['content-type'] ?? '')) {
      sendJson(response, 415, { detail: 'multipart/form-data expected' });
      return null;
    }
    try {
      const form = await parseMultipart(request.headers, body);
      record.body = { fields: form.fields, files: form.files.map(({ bytes: _bytes, ...file }) => file) };
      return form;
    } catch (error) {
      sendJson(response, 400, { detail: `malformed multipart body: ${error.message}` });
      return null;
    }
  }

  // The notetaker upload. A `session_id` seen before answers the recording made the first time
  // and is counted as a duplicate, so a retried upload never makes a second recording.
  async #upload(context) {
    const form = await this.#multipart(context);
    if (!form) return undefined;
    const { fields } = form;
    const file = form.files.find((candidate) => candidate.field === 'file');
    if (!file) return sendJson(context.response, 400, { detail: 'file is required' });
    if (typeof fields.title !== 'string' || fields.title.trim() === '') return sendJson(context.response, 400, { detail: 'title is required' });
    const sessionId = fields.session_id ?? null;
    const existing = sessionId === null ? null : [...this.cloud.captures.values()].find((capture) => capture.session_id === sessionId);
    const entry = {
      at: Date.now(),
      sessionId,
      duplicate: existing !== null && existing !== undefined,
      fields: { ...fields },
      file: { field: file.field, filename: file.filename, mimeType: file.mimeType, size: file.size, sha256: file.sha256 },
      captureId: null,
    };
    this.cloud.uploads.push(entry);
    if (entry.duplicate) {
      this.cloud.count('api.upload_duplicate');
      entry.captureId = existing.id;
      return sendJson(context.response, 200, this.#captureRecord(existing));
    }
    this.cloud.count('api.upload');
    const capture = this.cloud.addCapture({
      meeting_title: fields.title,
      source: fields.source === 'desktop' ? 'desktop' : 'upload',
      meeting_platform: fields.meeting_platform ?? null,
      language: fields.language ?? null,
      session_id: sessionId,
      status: 'processing',
      recording_duration_secs: wavSeconds(file.bytes),
      created_by: context.account.userId,
      recording_attachment_id: newId('att'),
      bytes: file.bytes,
      mime_type: file.mimeType,
    });
    entry.captureId = capture.id;
    return sendJson(context.response, 201, this.#captureRecord(capture));
  }

  async #uploadDocument(context) {
    const form = await this.#multipart(context);
    if (!form) return undefined;
    const file = form.files.find((candidate) => candidate.field === 'file');
    if (!file) return sendJson(context.response, 400, { detail: 'file is required' });
    const document = {
      id: newId('doc'),
      name: form.fields.name ?? file.filename,
      file_type: fileType(file.filename, file.mimeType),
      file_size: file.size,
      source: 'upload',
      external_ref: null,
      scope: form.fields.scope ?? null,
      rag_enabled: form.fields.rag_enabled ?? null,
      mime_type: file.mimeType,
      sha256: file.sha256,
      bytes: file.bytes,
    };
    this.cloud.documents.set(document.id, document);
    this.cloud.count('api.document_upload');
    const { bytes: _bytes, ...record } = document;
    return sendJson(context.response, 201, record);
  }

  #downloadDocument({ response, match }) {
    const document = this.cloud.documents.get(match[1]);
    if (!document) return sendJson(response, 404, { detail: 'Not found.' });
    response.writeHead(200, { 'Content-Type': document.mime_type || 'application/octet-stream', 'Content-Length': document.bytes.length });
    return response.end(document.bytes);
  }

  #downloadAttachment({ response, match }) {
    const capture = [...this.cloud.captures.values()].find((candidate) => candidate.recording_attachment_id === match[1]);
    if (!capture?.bytes) return sendJson(response, 404, { detail: 'Not found.' });
    response.writeHead(200, { 'Content-Type': capture.mime_type || 'audio/wav', 'Content-Length': capture.bytes.length });
    return response.end(capture.bytes);
  }
}
