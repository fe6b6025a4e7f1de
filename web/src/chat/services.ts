// The chat services of the edge API: conversations, history, human tasks, agents and artifacts. Every
// request leaves through the brand bridge with the bearer token and a 30-second limit; a 401 asks for
// one refreshed token, shared by every request in flight, and repeats.
import type { Bridge, BridgeTextResult, UploadFile } from '../api/bridge';
import type { TokenSource } from '../api/edge-api';
import { z } from 'zod';
import { readImageGenerations, readImageHistory } from './images';
import { readClientProfiles, readJudgeFeatures, readJudgeSessions } from './quality';

export const REQUEST_TIMEOUT_MS = 30_000;

export class ZarnHttpError extends Error {
  readonly status: number;
  readonly detail: unknown;
  constructor(status: number, message: string, detail: unknown = null) {
    super(message);
    this.name = 'ZarnHttpError';
    this.status = status;
    this.detail = detail;
  }
}

/** The message of a failed answer: a text detail, `detail.message`, the `msg` of a detail list, else the status. */
export function httpErrorMessage(status: number, body: unknown): string {
  const detail = body && typeof body === 'object' ? (body as { detail?: unknown }).detail : undefined;
  if (typeof detail === 'string' && detail !== '') return detail;
  if (detail && typeof detail === 'object' && !Array.isArray(detail)) {
    const message = (detail as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  if (Array.isArray(detail)) {
    const parts = detail.map((item) => (item && typeof item === 'object' ? (item as { msg?: unknown }).msg : undefined)).filter((m) => typeof m === 'string');
    if (parts.length > 0) return parts.join('; ');
  }
  return `Request failed (${status})`;
}

/** The `code` of a failed answer's detail, when it has one. */
export function errorCode(error: unknown): string | undefined {
  if (!(error instanceof ZarnHttpError)) return undefined;
  const detail = error.detail && typeof error.detail === 'object' ? (error.detail as { detail?: unknown }).detail : undefined;
  const code = detail && typeof detail === 'object' ? (detail as { code?: unknown }).code : undefined;
  return typeof code === 'string' ? code : undefined;
}

export interface ChatTimers {
  setTimeout(handler: () => void, ms: number): unknown;
  clearTimeout(timer: unknown): void;
}

export const browserTimers: ChatTimers = {
  setTimeout: (handler, ms) => globalThis.setTimeout(handler, ms),
  clearTimeout: (timer) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
};

/** What the signed-in user may do: without a capability list everything is offered. */
export interface ChatPrincipal {
  capabilities?: string[] | null;
  interactivePrincipal?: boolean;
}

const operationCapability: Record<string, string> = {
  agents: 'agent.use',
  tasks: 'agent.use',
  taskAnswer: 'agent.use',
  createConversation: 'conversation.create',
  send: 'chat.send',
  rename: 'chat.send',
  setProject: 'chat.send',
  answerQuestion: 'chat.send',
  dismissQuestion: 'chat.send',
  projects: 'project.read.own',
  invite: 'conversation.invite',
  invitees: 'profile.read.others',
  subtasks: 'automation.view',
  agentCapabilities: 'agent.configure',
  teams: 'member.read',
  judges: 'judge.manage',
  clientProfiles: 'client_profile.manage',
  reactions: 'reaction.manage.own',
};

/** The operations that answer a request on someone's behalf: withdrawn without an interactive principal. */
const answeringOperations = new Set(['taskAnswer', 'answerQuestion', 'dismissQuestion']);

export type ChatOperation = keyof typeof operationCapability;

export function operationAllowed(principal: ChatPrincipal, operation: ChatOperation): boolean {
  if (answeringOperations.has(operation) && principal.interactivePrincipal === false) return false;
  const list = principal.capabilities;
  if (!list) return true;
  return list.includes(operationCapability[operation]!);
}

// The shapes of the answers: a list, or an object holding the list under one of its names. A record
// needs an id; its other members are read by the normalisers.
const record = z.looseObject({ id: z.union([z.string(), z.number()]) });
const anyRecord = z.looseObject({});
const connectionRecord = z.looseObject({ provider: z.string(), connected: z.boolean() });
const providerMap = z.record(z.string(), z.looseObject({ connected: z.boolean() }));
const listAnswer = (members: string[], item: z.ZodType = record) =>
  z.union([
    z.array(item),
    z.looseObject({}).transform((value, context) => {
      for (const member of members) if (member in value) {
        const parsed = z.array(item).safeParse(value[member]);
        if (parsed.success) return { list: parsed.data as Json[], whole: value as Json };
        context.addIssue({ code: 'custom', message: `${member} is not a list of records` });
        return z.NEVER;
      }
      return { list: [] as Json[], whole: value as Json };
    }),
  ]);

/** The answer through its shape: a mismatch is an error the screen shows, never an empty pane. */
export function readAnswer(answer: unknown, members: string[], what: string, item: z.ZodType = record): { list: Json[]; whole: Json } {
  const parsed = listAnswer(members, item).safeParse(answer ?? []);
  if (!parsed.success) throw new Error(`Unexpected answer for ${what}.`);
  return Array.isArray(parsed.data) ? { list: parsed.data as Json[], whole: {} } : (parsed.data as { list: Json[]; whole: Json });
}

function readRecord(answer: unknown, what: string): Json {
  const parsed = record.safeParse(answer);
  if (!parsed.success) throw new Error(`Unexpected answer for ${what}.`);
  return parsed.data as Json;
}

export type TaskAction = 'claim' | 'release' | 'hide' | 'cancel' | 'dismiss';

export interface ChatServicesOptions {
  base: string;
  bridge: Bridge;
  tokens: TokenSource;
  timers?: ChatTimers;
  newId?: () => string;
}

type Json = Record<string, unknown>;

export function createChatServices(options: ChatServicesOptions) {
  const { base, bridge, tokens } = options;
  const timers = options.timers ?? browserTimers;
  const newId = options.newId ?? (() => crypto.randomUUID());
  const encode = encodeURIComponent;
  let refreshing: Promise<string | null> | null = null;

  /** One refresh for every request that met a 401 while it runs. */
  function sharedRefresh(): Promise<string | null> {
    refreshing ??= tokens.refresh().finally(() => {
      refreshing = null;
    });
    return refreshing;
  }

  function limited<T>(work: Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const timer = timers.setTimeout(() => reject(new Error('Request timed out')), REQUEST_TIMEOUT_MS);
      work.then(
        (value) => {
          timers.clearTimeout(timer);
          resolve(value);
        },
        (error: unknown) => {
          timers.clearTimeout(timer);
          reject(error);
        },
      );
    });
  }

  const auth = (token: string | null): Record<string, string> => (token ? { Authorization: `Bearer ${token}` } : {});

  async function exchange(send: (token: string | null) => Promise<BridgeTextResult>): Promise<BridgeTextResult> {
    let answer = await limited(send(tokens.accessToken()));
    if (answer.status === 401) {
      const fresh = await sharedRefresh();
      if (fresh) answer = await limited(send(fresh));
    }
    return answer;
  }

  function read(answer: BridgeTextResult): unknown {
    if (answer.status === 204) return undefined;
    let body: unknown = null;
    try {
      body = answer.text === '' ? null : JSON.parse(answer.text);
    } catch {
      body = answer.text;
    }
    if (answer.status < 200 || answer.status > 299) throw new ZarnHttpError(answer.status, httpErrorMessage(answer.status, body), body);
    return body;
  }

  async function request<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
    return read(await exchange((token) => bridge.text(`${base}${path}`, method, auth(token), body))) as T;
  }

  /** A paged read: "limit=100&offset=N" until an empty page or the answer's total. */
  async function paged<T>(path: string, member: string): Promise<T[]> {
    const all: T[] = [];
    const joiner = path.includes('?') ? '&' : '?';
    for (let offset = 0; ; ) {
      const answer = await request<unknown>('GET', `${path}${joiner}limit=100&offset=${offset}`);
      const { list: page, whole } = readAnswer(answer, [member], path.split('?')[0]!);
      const total = whole.total;
      all.push(...(page as T[]));
      offset += page.length;
      if (page.length === 0 || (typeof total === 'number' && offset >= total)) return all;
    }
  }

  async function humanTaskPages(status: 'pending' | 'resolved', limit: number, all: boolean) {
    const tasks: Json[] = [];
    let pendingCount: number | undefined;
    let hasMore = false;
    for (let offset = 0; ; ) {
      const answer = await request<Json>('GET', `/human-tasks?status=${status}&limit=${limit}&offset=${offset}`);
      const page = readAnswer(answer, ['tasks', 'items'], 'human tasks').list;
      if (pendingCount === undefined && typeof answer?.pending_count === 'number') pendingCount = answer.pending_count;
      tasks.push(...page);
      offset += page.length;
      hasMore = answer?.has_more === true && page.length > 0;
      if (!all || !hasMore) break;
    }
    return { tasks, pendingCount, hasMore };
  }

  return {
    request,
    listConversations: () => paged<Json>('/conversations/?conversation_type=session', 'items'),
    createAgentConversation: (agentId: string) => request<Json>('POST', '/conversations/agent', { conversation_id: newId(), agent_id: agentId }),
    getConversation: async (id: string) => readRecord(await request<unknown>('GET', `/conversations/${encode(id)}`), 'the conversation'),
    renameConversation: (id: string, title: string) => request('PATCH', `/conversations/${encode(id)}`, { title: title.trim().slice(0, 255) }),
    setMemoryScope: (id: string, scope: string, teamId: string | null) =>
      request('PATCH', `/conversations/${encode(id)}`, { memory_scope: scope, memory_team_id: scope === 'team' ? teamId : null }),
    pinConversation: (id: string, pinned: boolean) => request('POST', `/conversations/${encode(id)}/pin`, { pinned }),
    deleteConversation: (id: string) => request('DELETE', `/conversations/${encode(id)}`),
    leaveConversation: (id: string) => request('POST', `/conversations/${encode(id)}/leave`),
    branchConversation: (id: string, body: Json) => request<Json>('POST', `/conversations/${encode(id)}/branch`, body),
    /** The newest page, or the page before `before`: ordered, `hasMore`, the cursor is the first message's id. */
    async history(id: string, before?: string) {
      const query = before ? `&before=${encode(before)}` : '';
      const answer = await request<Json>('GET', `/conversations/${encode(id)}/messages?limit=50${query}`);
      const messages = readAnswer(answer, ['messages', 'items'], 'the history', anyRecord).list;
      return { messages, hasMore: answer?.has_more === true };
    },
    /** Reactions of the given messages, asked in batches of 100. */
    async reactions(id: string, messageIds: string[]): Promise<Record<string, unknown>> {
      const merged: Record<string, unknown> = {};
      for (let start = 0; start < messageIds.length; start += 100) {
        const batch = messageIds.slice(start, start + 100).map((m) => `message_ids=${encode(m)}`).join('&');
        const answer = await request<Json>('GET', `/reactions/room/${encode(id)}?${batch}`);
        Object.assign(merged, (answer?.reactions as Json | undefined) ?? answer ?? {});
      }
      return merged;
    },
    editMessage: (room: string, message: string, body: string) => request('PATCH', `/conversations/${encode(room)}/messages/${encode(message)}`, { body }),
    deleteMessage: (room: string, message: string) => request('DELETE', `/conversations/${encode(room)}/messages/${encode(message)}`),
    setReaction: (body: Json) => request('POST', '/reactions/set', body),
    answerQuestion: (id: string, questions: unknown, answers: unknown) =>
      request('POST', `/tools/${encode(id)}/approve`, { modified_input: { questions, answers } }),
    dismissQuestion: (id: string) => request('POST', `/tools/${encode(id)}/reject`),
    /** Every pending task (pages of 200 while `has_more`), with the first `pending_count`. */
    pendingTasks: () => humanTaskPages('pending', 200, true),
    settledTasks: async (offset = 0) => {
      const answer = await request<Json>('GET', `/human-tasks?status=resolved&limit=50&offset=${offset}`);
      const tasks = readAnswer(answer, ['tasks', 'items'], 'human tasks').list;
      return { tasks, hasMore: answer?.has_more === true };
    },
    respondTask: (id: string, response: unknown) => request<Json>('POST', `/human-tasks/${encode(id)}/respond`, { response }),
    taskAction: (id: string, action: TaskAction) => request<Json>('POST', `/human-tasks/${encode(id)}/${action}`),
    undismissTask: (id: string) => request('DELETE', `/human-tasks/${encode(id)}/dismiss`),
    deleteTask: (id: string) => request('DELETE', `/human-tasks/${encode(id)}`),
    getTask: async (id: string) => readRecord(await request<unknown>('GET', `/human-tasks/${encode(id)}`), 'the task'),
    cardState: (room: string, card: string) => request<Json>('GET', `/conversations/${encode(room)}/cards/${encode(card)}/my-action`),
    closeCard: (room: string, card: string) => request('POST', `/conversations/${encode(room)}/cards/${encode(card)}/close`),
    deleteCard: (room: string, card: string) => request('DELETE', `/conversations/${encode(room)}/cards/${encode(card)}`),
    judgeFeatures: async () => readJudgeFeatures(await request<unknown>('GET', '/judge/features')),
    judgeSessions: async (room: string) => readJudgeSessions(await request<unknown>('GET', `/judge/conversations/${encode(room)}/sessions`)),
    /** Starts judging the conversation with the chosen judges; the answer is the new session. */
    startJudgeSession: async (room: string, judgeIds: string[]) => readJudgeSessions([await request<unknown>('POST', `/judge/conversations/${encode(room)}/sessions`, { judge_ids: judgeIds })])[0]!,
    clientProfiles: async () => readClientProfiles(await request<unknown>('GET', '/client-profiles')),
    imageGenerations: async (room: string) => readImageGenerations(await request<unknown>('GET', `/artifacts/rooms/${encode(room)}/image-generations`)),
    imageHistory: async (artifact: string) => readImageHistory(await request<unknown>('GET', `/artifacts/${encode(artifact)}/image-history`)),
    /** The address a connection's authorization continues at (`authorize_url`), from one of the authorize paths. */
    authorize: (path: string) => request<unknown>('GET', path),
    /** Whether a connection card's service is connected now; a 403 of an organization server means an administrator must connect it. */
    async connectionStatus(target: 'oauth' | 'user_service' | 'organization_service', key: string): Promise<'connected' | 'disconnected' | 'admin_required'> {
      if (target === 'organization_service') {
        try {
          const answer = z.looseObject({ connected: z.boolean() }).safeParse(await request<unknown>('GET', `/settings/integrations/mcp/${encode(key)}/oauth/status`));
          if (!answer.success) throw new Error('Unexpected answer for the connection.');
          return answer.data.connected ? 'connected' : 'disconnected';
        } catch (error) {
          if (error instanceof ZarnHttpError && error.status === 403) return 'admin_required';
          throw error;
        }
      }
      if (target === 'oauth') {
        // A list of connections, or (as the calendar connectors read it) one entry per provider.
        const answer = await request<unknown>('GET', '/oauth/status');
        const byProvider = providerMap.safeParse(answer);
        if (byProvider.success && !('connections' in byProvider.data)) return byProvider.data[key]?.connected === true ? 'connected' : 'disconnected';
        const list = readAnswer(answer, ['connections'], 'the connections', connectionRecord).list;
        return list.some((c) => c.provider === key && c.connected === true) ? 'connected' : 'disconnected';
      }
      const services = readAnswer(await request<unknown>('GET', '/me/services'), ['services', 'items'], 'the services').list;
      return services.some((s) => String(s.id) === key && (s.connected === true || s.status === 'connected')) ? 'connected' : 'disconnected';
    },
    /** Personal credentials: one api key under its type. */
    putPersonalCredential: (type: string, apiKey: string) => request('PUT', `/me/credentials/${encode(type)}`, { api_key: apiKey }),
    /** Organization credentials: one request per non-empty field. */
    async postOrganizationCredentials(type: string, fields: Record<string, string>) {
      for (const [key, value] of Object.entries(fields)) if (value !== '') await request('POST', '/settings/credentials', { credential_type: type, credential_key: key, credential_value: value });
    },
    roomArtifacts: (room: string) => request<unknown>('GET', `/artifacts/rooms/${encode(room)}`),
    members: async (room: string) => readAnswer(await request<unknown>('GET', `/conversations/${encode(room)}/members`), ['members', 'items'], 'the members', anyRecord).list,
    addMember: (room: string, userId: string) => request('POST', `/conversations/${encode(room)}/members`, { user_id: userId }),
    removeMember: (room: string, userId: string) => request('DELETE', `/conversations/${encode(room)}/members/${encode(userId)}`),
    /** The organization's humans; only those with a user id can be invited. */
    invitees: async () => readAnswer(await request<unknown>('GET', '/employees/?employee_type=human'), ['employees', 'items', 'results'], 'the people', anyRecord).list,
    feedback: async (room: string) => readAnswer(await request<unknown>('GET', `/improvement/feedback?room_id=${encode(room)}`), ['feedback', 'items'], 'the feedback', anyRecord).list,
    setFeedback: (room: string, message: string, rating: 'up' | 'down') => request('PUT', `/improvement/feedback/${encode(message)}`, { room_id: room, rating }),
    clearFeedback: (message: string) => request('DELETE', `/improvement/feedback/${encode(message)}`),
    /** The sources linked to a conversation, read through their shape. */
    roomSources: async (room: string) => readAnswer(await request<unknown>('GET', `/links/conversations/${encode(room)}`), ['links', 'items', 'sources'], 'the sources').list,
    removeLink: (id: string) => request('DELETE', `/links/${encode(id)}`),
    artifact: (id: string) => request<Json>('GET', `/artifacts/${encode(id)}`),
    /** Both agent reads: the first (or, failing, the second) lists; only what the second lists is selectable. */
    async agents() {
      const [text, conversation] = await Promise.allSettled([
        request<unknown>('GET', '/settings/agents?channel_type=text'),
        request<unknown>('GET', '/settings/agents?purpose=conversation'),
      ]);
      const list = (value: unknown) => readAnswer(value, ['agents', 'items'], 'the agents').list;
      if (text.status === 'rejected' && conversation.status === 'rejected') throw text.reason;
      const shown = text.status === 'fulfilled' ? list(text.value) : list((conversation as PromiseFulfilledResult<unknown>).value);
      const selectable = conversation.status === 'fulfilled' ? new Set(list(conversation.value).map((a) => String(a.id))) : new Set<string>();
      return shown.map((raw) => normaliseAgent(raw, selectable.has(String(raw.id))));
    },
    /** One file as the form part "files"; progress 0 before and 1 after. */
    async uploadAttachment(room: string, file: UploadFile, progress?: (fraction: number) => void): Promise<Json> {
      progress?.(0);
      const answer = read(await exchange((token) => bridge.upload(`${base}/attachments/conversations/${encode(room)}`, 'POST', auth(token), {}, [{ ...file, field: 'files' }])));
      const attachment = ((answer as Json | null)?.attachments as Json[] | undefined)?.[0];
      if (!attachment) throw new Error('Upload returned no attachment.');
      progress?.(1);
      return attachment;
    },
  };
}

export type ChatServices = ReturnType<typeof createChatServices>;

const providerLabels: Record<string, string> = {
  openai: 'OpenAI',
  anthropic: 'Anthropic',
  google: 'Google',
  cerebras: 'Cerebras',
  groq: 'Groq',
  mistral: 'Mistral',
  openrouter: 'OpenRouter',
  edge_acp: 'CLI',
};

export interface ChatAgent {
  id: string;
  name: string;
  description: string;
  avatar: string | null;
  providerLabel: string;
  visibility: 'private' | 'tenant';
  isDefault: boolean;
  selectable: boolean;
}

export function normaliseAgent(raw: Json, selectable: boolean): ChatAgent {
  const provider = typeof raw.provider === 'string' ? raw.provider : '';
  const display = raw.provider_display_name;
  return {
    id: String(raw.id),
    name: typeof raw.name === 'string' ? raw.name : String(raw.id),
    description: typeof raw.description === 'string' ? raw.description : '',
    avatar: typeof raw.avatar === 'string' ? raw.avatar : typeof raw.avatar_url === 'string' ? raw.avatar_url : null,
    providerLabel: typeof display === 'string' && display !== '' ? display : (providerLabels[provider] ?? provider),
    visibility: raw.visibility === 'private' ? 'private' : 'tenant',
    isDefault: raw.is_default === true,
    selectable,
  };
}
