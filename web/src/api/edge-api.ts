// The edge API client: the desktop-edge service under the cloud API address followed by "/zarn".
// Every request carries the current access token; a transport failure or a 401 asks the session for
// a refreshed token and repeats once per cause. Bridge refusals are never repeated.
import { t } from '../i18n';
import type { Bridge, BridgeBytesResult, BridgeTextResult, Headers, UploadFile } from './bridge';
import { ZarnApiError, errorText, isAbortError, isBridgePolicyError } from './errors';
import { normaliseCaptureDetail, normaliseMeeting, normaliseMeetingDetail, type Meeting, type MeetingDetail } from './meetings';

export interface TokenSource {
  accessToken(): string | null;
  refresh(): Promise<string | null>;
}

export interface DeviceDescription {
  device_id: string;
  device_name: string;
  os: string;
  app_version: string;
  inference_capable: boolean;
  inference_model: string | null;
  tools_capable: boolean;
  transcribe_capable: boolean;
  transcribe_model: string | null;
}

/** The link address: base without "/api", http→ws, "/ws?" and the query in its fixed order. */
export function buildWebSocketUrl(base: string, device: DeviceDescription): string {
  const origin = base.replace(/\/api\/?$/, '').replace(/^http/, 'ws');
  const query = new URLSearchParams();
  query.append('client_type', 'desktop');
  query.append('device_id', device.device_id);
  query.append('device_name', device.device_name);
  query.append('app_version', device.app_version);
  query.append('os', device.os);
  query.append('inference_capable', String(device.inference_capable));
  query.append('tools_capable', String(device.tools_capable));
  query.append('transcribe_capable', String(device.transcribe_capable));
  query.append('close_codes', 'v2');
  if (device.inference_model) query.append('inference_model', device.inference_model);
  if (device.transcribe_model) query.append('transcribe_model', device.transcribe_model);
  return `${origin}/ws?${query.toString()}`;
}

export interface WindowResult {
  events: CalendarEvent[] | null;
  meetings: Meeting[] | null;
  orphans: Meeting[] | null;
  providers: unknown;
}

export interface CalendarEvent {
  event_id: string;
  provider: string;
  title: string;
  start: string;
  end: string;
  meeting_url?: string | null;
  teams_url?: string | null;
  attendees?: Array<{ email?: string | null; name?: string | null; self?: boolean; organizer?: boolean }>;
  attendee_count?: number;
  description?: string | null;
  location?: string | null;
}

export interface UploadMeetingOptions {
  title: string;
  language?: string;
  source?: string;
  meetingPlatform?: string;
  sessionId?: string;
}

export type MeetingFile = { path: string } | { bytes: Uint8Array; type?: string };

export function audioContentType(filename: string): string {
  return filename.toLowerCase().endsWith('.m4a') ? 'audio/mp4' : 'audio/wav';
}

export function createEdgeApi(options: { base: string; bridge: Bridge; tokens: TokenSource; warn?: (message: string) => void }) {
  const { base, bridge, tokens } = options;
  const warn = options.warn ?? (() => {});

  const authHeaders = (headers: Headers, token: string | null): Headers =>
    token ? { ...headers, Authorization: `Bearer ${token}` } : headers;

  /** Sends with the token, repeating once after a refresh for a transport failure and once for a 401. */
  async function withRefresh(
    send: (token: string | null) => Promise<BridgeTextResult>,
    auth: boolean,
    answerAfterTransportRepeat = false,
  ): Promise<BridgeTextResult> {
    const token = auth ? tokens.accessToken() : null;
    let answer: BridgeTextResult;
    let repeatedForTransport = false;
    try {
      answer = await send(token);
    } catch (error) {
      if (isAbortError(error) || isBridgePolicyError(error) || !auth) throw error;
      const fresh = await tokens.refresh();
      if (!fresh) throw error;
      answer = await send(fresh);
      repeatedForTransport = true;
    }
    if (answer.status === 401 && auth && !(answerAfterTransportRepeat && repeatedForTransport)) {
      const fresh = await tokens.refresh();
      if (fresh) answer = await send(fresh);
    }
    return answer;
  }

  async function raw(path: string, method = 'GET', body?: unknown, auth = true, headers: Headers = {}): Promise<BridgeTextResult> {
    return withRefresh((token) => bridge.text(`${base}${path}`, method, authHeaders(headers, token), body), auth);
  }

  function failure(status: number, data: unknown): ZarnApiError {
    const record = (data && typeof data === 'object' ? data : {}) as { detail?: unknown; error?: unknown };
    const code = record.detail ?? record.error;
    let message: string;
    if (code === 'ai_not_enabled') message = t('api.ai_not_enabled');
    else if (typeof code === 'string') message = code;
    else message = `Request failed (${status})`;
    return new ZarnApiError(status, message, data ?? null);
  }

  function parse(answer: BridgeTextResult): unknown {
    if (answer.status === 204) return undefined;
    let data: unknown = null;
    try {
      data = answer.text === '' ? null : JSON.parse(answer.text);
    } catch {
      data = null;
    }
    if (answer.status < 200 || answer.status > 299) throw failure(answer.status, data);
    return data;
  }

  async function request<T>(method: string, path: string, json?: unknown, auth = true): Promise<T> {
    let answer: BridgeTextResult;
    try {
      answer = await raw(path, method, json, auth);
    } catch (error) {
      if (error instanceof ZarnApiError) throw error;
      throw new ZarnApiError(0, errorText(error, 'Network request failed'));
    }
    return parse(answer) as T;
  }

  async function multipart<T>(path: string, fields: Record<string, string>, files: UploadFile[]): Promise<T> {
    const send = (token: string | null) => bridge.upload(`${base}${path}`, 'POST', authHeaders({}, token), fields, files);
    let answer: BridgeTextResult;
    try {
      // An upload repeated after a transport failure returns its answer as it is.
      answer = await withRefresh(send, true, true);
    } catch (error) {
      if (isBridgePolicyError(error)) throw error;
      throw new ZarnApiError(0, errorText(error, 'Network request failed'));
    }
    return parse(answer) as T;
  }

  /** A bytes read with the token: one repeat after a refreshed token when the answer is 401. */
  async function bytes(path: string): Promise<BridgeBytesResult> {
    const send = (token: string | null) => bridge.bytes(`${base}${path}`, 'GET', authHeaders({}, token));
    let answer: BridgeBytesResult;
    try {
      answer = await send(tokens.accessToken());
      if (answer.status === 401) {
        const fresh = await tokens.refresh();
        if (fresh) answer = await send(fresh);
      }
    } catch (error) {
      if (isBridgePolicyError(error)) throw error;
      throw new ZarnApiError(0, errorText(error, 'Network request failed'));
    }
    return answer;
  }
  const ok = (status: number) => status >= 200 && status <= 299;

  const encode = encodeURIComponent;
  const notesPath = (item: { id: string; aggregate_id?: string | null }) =>
    item.aggregate_id ? `/meetings/${encode(item.aggregate_id)}/notes` : `/notetakers/${encode(item.id)}/notes`;

  return {
    baseUrl: () => base,
    webOrigin: () => base.replace(/\/api\/?$/, ''),
    buildWebSocketUrl: (device: DeviceDescription) => buildWebSocketUrl(base, device),
    request,
    me: () => request<{ user_id?: string; interactive_principal?: string; capabilities?: string[] }>('GET', '/auth/me'),
    async listWindow(start: string, end: string): Promise<WindowResult> {
      const range = `start=${encode(start)}&end=${encode(end)}`;
      const [events, meetings, orphans] = await Promise.allSettled([
        request<{ events?: CalendarEvent[]; providers?: unknown }>('GET', `/calendar/events?${range}`),
        request<unknown[] | { items?: unknown[] }>('GET', `/meetings?${range}&limit=200`),
        request<unknown[] | { items?: unknown[] }>('GET', `/notetakers?unassigned=true&${range}&limit=200`),
      ]);
      const list = (value: unknown[] | { items?: unknown[] }) => (Array.isArray(value) ? value : (value.items ?? []));
      if (events.status === 'rejected') warn('listWindow: calendar events fetch failed');
      if (meetings.status === 'rejected') warn('listWindow: meetings fetch failed');
      if (orphans.status === 'rejected') warn('listWindow: orphan notetakers fetch failed');
      return {
        events: events.status === 'fulfilled' ? (events.value.events ?? []) : null,
        providers: events.status === 'fulfilled' ? (events.value.providers ?? null) : null,
        meetings: meetings.status === 'fulfilled' ? list(meetings.value).map((m) => normaliseMeeting(m as Record<string, unknown>)) : null,
        orphans:
          orphans.status === 'fulfilled'
            ? list(orphans.value).map((c) => normaliseCaptureDetail(c as Record<string, unknown>) as unknown as Meeting)
            : null,
      };
    },
    getMeetingDetail: async (id: string): Promise<MeetingDetail> =>
      normaliseMeetingDetail(await request<Record<string, unknown>>('GET', `/meetings/${encode(id)}`)),
    getCaptureDetail: async (id: string): Promise<MeetingDetail> =>
      normaliseCaptureDetail(await request<Record<string, unknown>>('GET', `/notetakers/${encode(id)}`)),
    createMeeting: async (title: string) => normaliseMeeting(await request<Record<string, unknown>>('POST', '/meetings', { title })),
    attachNotetaker: (meeting: string, capture: string) => request('POST', `/meetings/${encode(meeting)}/notetakers/${encode(capture)}`),
    detachNotetaker: (meeting: string, capture: string) => request('DELETE', `/meetings/${encode(meeting)}/notetakers/${encode(capture)}`),
    linkCalendarEvent: (meeting: string, provider: string, eventId: string) =>
      request('POST', `/meetings/${encode(meeting)}/calendar`, { provider, event_id: eventId }),
    deleteMeeting: (id: string) => request('DELETE', `/meetings/${encode(id)}`),
    deleteCapture: (id: string) => request('DELETE', `/notetakers/${encode(id)}`),
    retranscribe: (id: string) => request('POST', `/notetakers/${encode(id)}/retranscribe`),
    createNotetaker: (body: Record<string, unknown>) => request('POST', '/notetakers/bot', body),
    async renameMeeting(meeting: { id: string; aggregate_id?: string | null }, title: string) {
      if (meeting.aggregate_id) return request('PATCH', `/meetings/${encode(meeting.aggregate_id)}`, { title });
      return request('PATCH', `/notetakers/${encode(meeting.id)}`, { meeting_title: title });
    },
    regenerateSummary(item: { id: string; aggregate_id?: string | null }) {
      if (item.aggregate_id) return request('POST', `/meetings/${encode(item.aggregate_id)}/summary`);
      return request('POST', `/notetakers/${encode(item.id)}/resummarize`);
    },
    createMeetingNote: (item: { id: string; aggregate_id?: string | null }, body: string) => request('POST', notesPath(item), { body }),
    listMeetingNotes: (item: { id: string; aggregate_id?: string | null }) => request<unknown>('GET', notesPath(item)),
    unlinkCalendarEvent: (meeting: string) => request('DELETE', `/meetings/${encode(meeting)}/calendar`),
    employeeMe: () => request<Record<string, unknown>>('GET', '/employees/me'),
    myTeams: (employee: string) => request<unknown>('GET', `/employees/${encode(employee)}/teams`),
    teamMembers: (team: string) => request<unknown>('GET', `/teams/${encode(team)}/members`),
    orgMembers: () => request<unknown>('GET', '/settings/team/members'),
    colleagues: () => request<unknown>('GET', '/employees/'),
    teams: () => request<unknown>('GET', '/teams'),
    listShares: (type: string, id: string) => request<unknown>('GET', `/resources/${encode(type)}/${encode(id)}/shares`),
    addShare: (type: string, id: string, grant: Record<string, unknown>) => request('POST', `/resources/${encode(type)}/${encode(id)}/shares`, grant),
    removeShare: (type: string, id: string, kind: string, principal: string) =>
      request('DELETE', `/resources/${encode(type)}/${encode(id)}/shares/${encode(kind)}/${encode(principal)}`),
    async getMeetingReportPdf(id: string): Promise<Uint8Array> {
      const answer = await bytes(`/meetings/${encode(id)}/report.pdf`);
      if (!ok(answer.status)) throw new Error(`Report export failed (${answer.status})`);
      return answer.bytes;
    },
    async fetchDocumentBlob(id: string): Promise<{ bytes: Uint8Array; type: string | undefined }> {
      const answer = await bytes(`/documents/${encode(id)}/download`);
      if (!ok(answer.status)) throw new Error(`Document download failed (${answer.status})`);
      return { bytes: answer.bytes, type: answer.contentType };
    },
    /** The recording's audio, typed by the answer when it is audio, else as WAV. */
    async attachmentAudio(id: string): Promise<{ bytes: Uint8Array; type: string }> {
      const answer = await bytes(`/attachments/${encode(id)}/download`);
      if (!ok(answer.status)) throw new ZarnApiError(answer.status, `Failed to fetch attachment (${answer.status})`);
      const type = answer.contentType?.startsWith('audio/') ? answer.contentType : 'audio/wav';
      return { bytes: answer.bytes, type };
    },
    /** A picked file goes as a path through the bridge's multipart upload. */
    async uploadMeeting(file: MeetingFile, filename: string, options: UploadMeetingOptions): Promise<MeetingDetail> {
      const fields: Record<string, string> = { title: options.title };
      if (options.language) fields.language = options.language;
      if (options.source) fields.source = options.source;
      if (options.meetingPlatform) fields.meeting_platform = options.meetingPlatform;
      if (options.sessionId) fields.session_id = options.sessionId;
      const part: UploadFile =
        'path' in file
          ? { field: 'file', filename, contentType: audioContentType(filename), path: file.path }
          : { field: 'file', filename, contentType: file.type ?? audioContentType(filename), bytes: file.bytes };
      const answer = await multipart<Record<string, unknown>>('/notetakers/upload', fields, [part]);
      return normaliseCaptureDetail(answer);
    },
    async uploadDocument(bytes: Uint8Array, filename: string, name?: string): Promise<{ id: string }> {
      const fields: Record<string, string> = { scope: 'scoped', rag_enabled: 'false' };
      if (name) fields.name = name;
      return multipart('/documents', fields, [{ field: 'file', filename, contentType: 'image/png', bytes }]);
    },
    attachDocumentToMeeting: (meeting: string, document: string) =>
      request('POST', `/meetings/${encode(meeting)}/documents/${encode(document)}`),
    listMyAgents: () => request<unknown>('GET', '/me/agents'),
    deleteMyAgent: (id: string) => request('DELETE', `/me/agents/${encode(id)}`),
    listConversations: () => request<unknown>('GET', '/conversations/?conversation_type=session'),
    getConversation: (id: string) => request<Record<string, unknown>>('GET', `/conversations/${encode(id)}`),
    createAgentConversation: (conversationId: string, agentId: string) =>
      request<Record<string, unknown>>('POST', '/conversations/agent', { conversation_id: conversationId, agent_id: agentId }),
    listRoomArtifacts: (room: string) => request<unknown>('GET', `/artifacts/rooms/${encode(room)}`),
    /** The agent chat socket: the base without "/api", http→ws, then "/ws". */
    agentWebSocketUrl: () => `${base.replace(/\/api\/?$/, '').replace(/^http/, 'ws')}/ws`,
    listWorkspaceToday: (limit = 50) =>
      request<unknown>(
        'GET',
        `/workspace/today?limit=${limit}&offset=0${['notetaker', 'outbound_call', 'dm', 'channel', 'agent_task'].map((type) => `&exclude_source_types=${type}`).join('')}`,
      ),
    getStreamDetail: (key: string, history = 20) => request<unknown>('GET', `/workspace/streams/${encode(key)}?history_limit=${history}`),
    getStreamItems: (key: string) => request<unknown>('GET', `/workspace/streams/${encode(key)}/items`),
    markStreamSeen: (key: string, seenAt: string) => request('POST', `/workspace/streams/${encode(key)}/seen`, { seen_at: seenAt }),
    retryExecution: (id: string) => request('POST', `/executions/${encode(id)}/retry`),
    listTodos: () => request<unknown>('GET', '/todos?limit=200'),
    createTodo: (todo: Record<string, unknown>) => request<Record<string, unknown>>('POST', '/todos', todo),
    updateTodo: (id: string, patch: Record<string, unknown>) => request<Record<string, unknown>>('PATCH', `/todos/${encode(id)}`, patch),
    deleteTodo: (id: string) => request('DELETE', `/todos/${encode(id)}`),
    oauthAuthorize: (provider: string) => request<{ authorize_url?: string }>('GET', `/oauth/${encode(provider)}/authorize`),
    oauthStatus: () => request<unknown>('GET', '/oauth/status'),
    oauthDisconnect: (provider: string) => request('DELETE', `/oauth/${encode(provider)}`),
  };
}

export type EdgeApi = ReturnType<typeof createEdgeApi>;
