// The chat runtime: one per signed-in user, an in-memory store of the directory and the rooms fed by
// the agent chat socket and the chat services. Screens read snapshots and rooms and are told of every
// change; everything runs on the page's event loop.
import { artifactsOfMessage, type Artifact } from './artifacts';
import type { Frame, SocketError, SocketStatus, SubmitOutcome } from './agent-socket';
import { normaliseConversation, SESSION_ROOM_TYPES, type Conversation, type MemoryScope } from './conversations';
import { normaliseMessage, sortMessages, type ChatMessage } from './messages';
import { applyReaction, readReactions, type Reaction } from './reactions';
import { normaliseSource, type Source } from './sources';
import { nextRating, ratingsByMessage, type Rating } from './feedback';
import { actedState, mergeCardState, readCardState, type CardState } from './cards';
import { suggestionHtml } from './images';
import { applyOrchestrationFrame, type OrchestrationRun } from './orchestration';
import { mergeVerdicts, readVerdict, type Verdict } from './quality';
import type { ChatAgent, ChatServices, ChatTimers } from './services';

export const CONFIRM_DELAYS_MS = [350, 1000, 2500] as const;
export const DIRECTORY_DELAY_MS = 200;
export const TYPING_CLEAR_MS = 5000;
export const AGENT_USER_ID = 'zarn';

export interface ChatError {
  code: string;
  message: string;
}

export interface RuntimeSnapshot {
  status: SocketStatus;
  conversations: Conversation[];
  agents: ChatAgent[];
  loading: boolean;
  error: ChatError | null;
  directoryError: ChatError | null;
  unreadCounts: Record<string, number>;
  workingRooms: Record<string, boolean>;
  /** Increases whenever a service finished a connection: connection cards look again. */
  integrationEpoch: number;
}

export interface ActiveStream {
  id: string;
  agentName: string | null;
  text: string;
}

export interface ThinkingBlock {
  id: string;
  text: string;
  open: boolean;
}

export interface Room {
  id: string;
  messages: ChatMessage[];
  hasMore: boolean;
  cursor: string | null;
  isSubscribed: boolean;
  isLoadingMore: boolean;
  isSending: boolean;
  isWorking: boolean;
  activeStream: ActiveStream | null;
  thinking: ThinkingBlock[];
  pendingToolCalls: string[];
  typingUsers: string[];
  draft: { text: string; files: DraftFile[] };
  selectedAgentId: string | null;
  selectedOrchestrationConfigId: string | null;
  selectedClientIdentifier: string | null;
  chatMode: 'agent' | 'team';
  conversation: Conversation | null;
  recap: Conversation['recap'];
  artifacts: Artifact[];
  questions: Question[];
  /** Message id to its reactions. */
  reactions: Record<string, Reaction[]>;
  sources: Source[];
  /** The user's rating of agent messages, by message id. */
  feedback: Record<string, Rating>;
  /** Judges' verdicts on answers, by message id (one per judge). */
  verdicts: Record<string, Verdict[]>;
  /** Search suggestions (HTML for their frame) that came with a message, by message id. */
  suggestions: Record<string, string>;
  /** This user's state of the room's cards, by card id. */
  cardStates: Record<string, CardState>;
  /** Multi-agent runs, in the order they started. */
  orchestration: OrchestrationRun[];
  unreadCount: number;
  error: ChatError | null;
}

/** An agent's tool call waiting for the user's answers, until its deadline. */
export interface Question {
  id: string;
  questions: unknown;
  expiresAt: number | null;
}

export interface DraftFile {
  /** The picked file's path (its key in the draft). */
  path: string;
  name: string;
  uploading: boolean;
  attachmentId?: string;
}

/** The part of the socket the runtime drives. */
export interface ChatSocketPort {
  readonly status: SocketStatus;
  connect(): void;
  disconnect(): void;
  reconnect(): void;
  want(room: string): void;
  release(room: string): void;
  send(frame: Record<string, unknown>): boolean;
  submit(room: string, frame: Record<string, unknown>): Promise<SubmitOutcome>;
  isSubscribed(room: string): boolean;
}

export interface SocketHooks {
  onFrame(frame: Frame): void;
  onStatus(status: SocketStatus, error: SocketError | null): void;
}

export interface RuntimeDeps {
  services: Pick<ChatServices, 'branchConversation' | 'cardState' | 'closeCard' | 'deleteCard' | 'judgeSessions' | 'startJudgeSession' | 'listConversations' | 'agents' | 'history' | 'getConversation' | 'roomArtifacts' | 'uploadAttachment' | 'answerQuestion' | 'dismissQuestion' | 'setMemoryScope' | 'deleteMessage' | 'editMessage' | 'renameConversation' | 'pinConversation' | 'leaveConversation' | 'deleteConversation' | 'reactions' | 'setReaction' | 'roomSources' | 'removeLink' | 'feedback' | 'setFeedback' | 'clearFeedback'>;
  makeSocket(hooks: SocketHooks): ChatSocketPort;
  timers: ChatTimers;
  newId(): string;
  now(): number;
  /** Human task frames, for the inbox. */
  onTaskFrame?(frame: Frame): void;
  /** The socket is connected again: the inbox catches up. */
  onConnected?(): void;
  diagnostic?(message: string): void;
  /** Whether the user may list the agents (without, the directory holds conversations only). */
  agentsAllowed?(): boolean;
  /** The signed-in user, whose own reactions are marked. */
  userId?: string;
}

export interface SendOptions {
  agentId?: string | null;
  orchestrationConfigId?: string | null;
  clientIdentifier?: string | null;
  attachmentIds?: string[];
  parentId?: string | null;
  metadata?: Record<string, unknown>;
}

interface StoredSend {
  text: string;
  options: SendOptions;
}

const emptyRoom = (id: string): Room => ({
  id,
  messages: [],
  hasMore: false,
  cursor: null,
  isSubscribed: false,
  isLoadingMore: false,
  isSending: false,
  isWorking: false,
  activeStream: null,
  thinking: [],
  pendingToolCalls: [],
  typingUsers: [],
  draft: { text: '', files: [] },
  selectedAgentId: null,
  selectedOrchestrationConfigId: null,
  selectedClientIdentifier: null,
  chatMode: 'agent',
  conversation: null,
  recap: null,
  artifacts: [],
  questions: [],
  reactions: {},
  sources: [],
  feedback: {},
  verdicts: {},
  suggestions: {},
  cardStates: {},
  orchestration: [],
  unreadCount: 0,
  error: null,
});

type Json = Record<string, unknown>;
const obj = (value: unknown): Json => (value && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : {});
const roomOf = (frame: Frame): string | null => {
  const id = frame.room_id ?? frame.conversation_id;
  return typeof id === 'string' || typeof id === 'number' ? String(id) : null;
};

export class ChatRuntime {
  readonly #deps: RuntimeDeps;
  readonly #socket: ChatSocketPort;
  #snapshot: RuntimeSnapshot = {
    status: 'disconnected',
    conversations: [],
    agents: [],
    loading: true,
    error: null,
    directoryError: null,
    unreadCounts: {},
    workingRooms: {},
    integrationEpoch: 0,
  };
  #rooms = new Map<string, Room>();
  #listeners = new Set<() => void>();
  #owners = 0;
  #views = new Map<string, number>();
  #deleted = new Map<string, Set<string>>();
  #sends = new Map<string, StoredSend>();
  #confirm = new Map<string, { step: number; timer: unknown }>();
  #typingTimers = new Map<string, unknown>();
  #questionTimers = new Map<string, unknown>();
  #conversationChanges = new Map<string, number>();
  #readGeneration = new Map<string, number>();
  #agentTypingEarly = new Set<string>();
  #createdHere: Conversation[] = [];
  /** Branches made in this window: the branch's id to the conversation and message it continues. */
  #branches = new Map<string, { origin: string; messageId: string }>();
  /** Rooms whose client the user picked (a later read of the record does not change it). */
  #clientChosen = new Set<string>();
  #epoch = 0;
  #directoryTimer: unknown = null;
  #directoryRunning = false;
  #directoryEpochRead = -1;
  #everConnected = false;

  constructor(deps: RuntimeDeps) {
    this.#deps = deps;
    this.#socket = deps.makeSocket({ onFrame: (frame) => this.#frame(frame), onStatus: (status, error) => this.#status(status, error) });
  }

  // ---- store ----

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  get snapshot(): RuntimeSnapshot {
    return this.#snapshot;
  }

  room(id: string): Room {
    return this.#rooms.get(id) ?? this.#ensure(id);
  }

  #ensure(id: string): Room {
    let room = this.#rooms.get(id);
    if (!room) {
      room = emptyRoom(id);
      this.#rooms.set(id, room);
    }
    return room;
  }

  #changed(): void {
    for (const listener of [...this.#listeners]) listener();
  }

  #set(patch: Partial<RuntimeSnapshot>): void {
    this.#snapshot = { ...this.#snapshot, ...patch };
    this.#changed();
  }

  #update(id: string, change: (room: Room) => Partial<Room>): void {
    const room = this.#ensure(id);
    this.#rooms.set(id, { ...room, ...change(room) });
    this.#changed();
  }

  // ---- lifetime ----

  start(): void {
    this.#owners++;
    if (this.#owners === 1) {
      this.#socket.connect();
      this.markDirectoryChanged();
    }
  }

  stop(): void {
    if (this.#owners === 0) return;
    this.#owners--;
    if (this.#owners > 0) return;
    this.#socket.disconnect();
    for (const room of this.#rooms.values())
      if (room.draft.files.some((file) => file.uploading))
        this.#update(room.id, (r) => ({
          draft: { ...r.draft, files: r.draft.files.filter((file) => !file.uploading) },
          error: { code: 'upload_failed', message: 'Upload interrupted.' },
        }));
  }

  reconnect(): void {
    this.#socket.reconnect();
  }

  /** A view shows the room: it is subscribed while at least one view holds it. */
  hold(id: string): () => void {
    this.#views.set(id, (this.#views.get(id) ?? 0) + 1);
    this.#ensure(id);
    this.#socket.want(id);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      const left = (this.#views.get(id) ?? 1) - 1;
      if (left > 0) {
        this.#views.set(id, left);
        return;
      }
      this.#views.delete(id);
      this.#socket.release(id);
      // Pending reads of the room are dropped when they answer.
      this.#readGeneration.set(id, (this.#readGeneration.get(id) ?? 0) + 1);
      this.#update(id, () => ({ isSubscribed: false, isLoadingMore: false }));
    };
  }

  #status(status: SocketStatus, error: SocketError | null): void {
    if (status === 'connected') {
      this.#set({ status, error: null });
      if (this.#everConnected) this.markDirectoryChanged();
      this.#everConnected = true;
      this.#deps.onConnected?.();
      return;
    }
    if (status === 'disconnected' || status === 'error') {
      for (const room of this.#rooms.values()) {
        this.#rooms.set(room.id, {
          ...room,
          isSubscribed: false,
          isWorking: false,
          activeStream: null,
          pendingToolCalls: [],
          typingUsers: [],
          thinking: room.thinking.map((block) => (block.open ? { ...block, open: false } : block)),
          messages: room.messages.map((m) => (m.delivery === 'pending' || m.delivery === 'sent' ? { ...m, delivery: 'uncertain' } : m)),
        });
      }
      for (const timer of this.#typingTimers.values()) this.#deps.timers.clearTimeout(timer);
      this.#typingTimers.clear();
    }
    this.#set({ status, ...(error ? { error } : {}) });
  }

  // ---- directory ----

  /** A change of the directory: one read 200 ms later, serialized by epoch. */
  markDirectoryChanged(): void {
    this.#epoch++;
    if (this.#directoryTimer !== null || this.#directoryRunning) return;
    this.#directoryTimer = this.#deps.timers.setTimeout(() => {
      this.#directoryTimer = null;
      void this.#refreshDirectory();
    }, DIRECTORY_DELAY_MS);
  }

  async #refreshDirectory(): Promise<void> {
    this.#directoryRunning = true;
    const epoch = this.#epoch;
    const agentsRead = this.#deps.agentsAllowed?.() === false ? Promise.resolve([]) : this.#deps.services.agents();
    const [conversations, agents] = await Promise.allSettled([this.#deps.services.listConversations(), agentsRead]);
    this.#directoryRunning = false;
    this.#directoryEpochRead = epoch;
    const patch: Partial<RuntimeSnapshot> = { loading: false, directoryError: null };
    if (conversations.status === 'fulfilled') {
      const listed = conversations.value.map(normaliseConversation);
      const known = new Set(listed.map((c) => c.id));
      this.#createdHere = this.#createdHere.filter((c) => !known.has(c.id));
      patch.conversations = [...this.#createdHere, ...listed];
      for (const conversation of listed) {
        const room = this.#rooms.get(conversation.id);
        if (room) this.#rooms.set(conversation.id, { ...room, conversation, chatMode: conversation.chatMode });
      }
    }
    if (agents.status === 'fulfilled') patch.agents = agents.value;
    if (conversations.status === 'rejected' || agents.status === 'rejected')
      patch.directoryError = { code: 'directory_failed', message: 'Could not load the conversation directory.' };
    this.#set(patch);
    if (this.#epoch !== this.#directoryEpochRead) this.markDirectoryChanged();
  }

  /** A conversation made in this window stays at the top until the directory lists it. */
  addCreatedConversation(raw: Json): Conversation {
    const conversation = normaliseConversation(raw);
    this.#createdHere = [conversation, ...this.#createdHere.filter((c) => c.id !== conversation.id)];
    this.#set({ conversations: [conversation, ...this.#snapshot.conversations.filter((c) => c.id !== conversation.id)] });
    this.markDirectoryChanged();
    return conversation;
  }

  #knownRoom(id: string): boolean {
    return this.#snapshot.conversations.some((c) => c.id === id);
  }

  // ---- sending ----

  setDraft(id: string, text: string): void {
    this.#update(id, (room) => ({ draft: { ...room.draft, text } }));
  }

  selectAgent(id: string, agentId: string | null): void {
    this.#update(id, () => ({ selectedAgentId: agentId }));
  }

  sendMessage(id: string, text: string, options: SendOptions = {}): ChatMessage | null {
    const room = this.room(id);
    if (this.#socket.status !== 'connected' || !this.#socket.isSubscribed(id) || room.isSending) {
      this.#update(id, () => ({ error: { code: 'not_connected', message: 'The conversation is not connected.' } }));
      return null;
    }
    if (room.draft.files.some((file) => file.uploading)) return null;
    const attachments = options.attachmentIds ?? room.draft.files.flatMap((file) => (file.attachmentId ? [file.attachmentId] : []));
    if (text.trim() === '' && attachments.length === 0) return null;
    const nonce = this.#deps.newId();
    const kept: SendOptions = {
      ...options,
      attachmentIds: attachments,
      agentId: options.agentId !== undefined ? options.agentId : room.selectedAgentId === '__team__' ? null : room.selectedAgentId,
      clientIdentifier: options.clientIdentifier ?? room.selectedClientIdentifier,
      orchestrationConfigId: options.orchestrationConfigId ?? room.selectedOrchestrationConfigId,
    };
    this.#sends.set(nonce, { text, options: kept });
    const local: ChatMessage = {
      id: `local:${nonce}`,
      sequence: null,
      createdAt: new Date(this.#deps.now()).toISOString(),
      role: 'user',
      senderId: null,
      senderName: null,
      body: text,
      contentCode: null,
      metadata: { ...(kept.metadata ?? {}), client_nonce: nonce },
      toolCalls: [],
      clientNonce: nonce,
      delivery: 'pending',
    };
    this.#update(id, (r) => ({ messages: [...r.messages, local], error: null }));
    const sent = this.#socket.send({
      action: 'send',
      room_id: id,
      body: text,
      agent_id: kept.agentId ?? null,
      orchestration_config_id: kept.orchestrationConfigId ?? null,
      client_identifier: kept.clientIdentifier ?? null,
      attachment_ids: attachments,
      parent_id: kept.parentId ?? null,
      message_metadata: { ...(kept.metadata ?? {}), client_nonce: nonce },
    });
    if (!sent) {
      this.#setDelivery(id, nonce, 'failed', { code: 'send_failed', message: 'The message was not sent.' });
      this.#update(id, () => ({ error: { code: 'send_failed', message: 'The message was not sent.' } }));
      return this.#local(id, nonce) ?? null;
    }
    this.#setDelivery(id, nonce, 'sent');
    this.#update(id, (r) =>
      r.draft.text === text ? { draft: { text: '', files: r.draft.files.filter((file) => !file.attachmentId || !attachments.includes(file.attachmentId)) } } : {},
    );
    this.#scheduleConfirmation(id, 0);
    return this.#local(id, nonce) ?? null;
  }

  /** Sends a failed message again with its stored options; the failed copy goes when that worked. */
  retry(id: string, localId: string): void {
    const failed = this.room(id).messages.find((m) => m.id === localId && m.delivery === 'failed');
    const stored = failed?.clientNonce ? this.#sends.get(failed.clientNonce) : undefined;
    if (!failed || !stored) return;
    const again = this.sendMessage(id, stored.text, stored.options);
    if (again && again.delivery !== 'failed') this.#update(id, (r) => ({ messages: r.messages.filter((m) => m.id !== localId) }));
  }

  #local(id: string, nonce: string): ChatMessage | undefined {
    return this.room(id).messages.find((m) => m.id === `local:${nonce}`);
  }

  #setDelivery(id: string, nonce: string, delivery: ChatMessage['delivery'], error?: ChatError): void {
    this.#update(id, (r) => ({
      messages: r.messages.map((m) => (m.id === `local:${nonce}` ? { ...m, delivery, ...(error ? { error } : {}) } : m)),
    }));
  }

  #scheduleConfirmation(id: string, step: number): void {
    const current = this.#confirm.get(id);
    if (current) this.#deps.timers.clearTimeout(current.timer);
    const timer = this.#deps.timers.setTimeout(() => void this.#checkConfirmation(id, step), CONFIRM_DELAYS_MS[step]!);
    this.#confirm.set(id, { step, timer });
  }

  async #checkConfirmation(id: string, step: number): Promise<void> {
    try {
      const page = await this.#deps.services.history(id);
      this.#merge(id, page.messages.map((raw) => normaliseMessage(raw as Json)));
    } catch (error) {
      this.#deps.diagnostic?.(`confirmation read failed: ${error instanceof Error ? error.message : String(error)}`);
    }
    const current = this.#confirm.get(id);
    if (!current || current.step !== step) return; // a newer send restarted the schedule
    if (step + 1 < CONFIRM_DELAYS_MS.length) {
      this.#scheduleConfirmation(id, step + 1);
      return;
    }
    this.#confirm.delete(id);
    this.#update(id, (r) => ({ messages: r.messages.map((m) => (m.delivery === 'sent' ? { ...m, delivery: 'uncertain' } : m)) }));
  }

  /** Server copies merged in: a copy carrying a local message's nonce confirms and replaces it. */
  #merge(id: string, incoming: ChatMessage[]): void {
    const deleted = this.#deleted.get(id);
    this.#update(id, (room) => {
      const messages = [...room.messages];
      let artifacts = room.artifacts;
      for (const message of incoming) {
        if (!message.id || deleted?.has(message.id)) continue;
        const local = message.clientNonce ? messages.findIndex((m) => m.id === `local:${message.clientNonce}`) : -1;
        const confirmed: ChatMessage = local >= 0 ? { ...message, delivery: 'confirmed' } : message;
        const same = messages.findIndex((m) => m.id === message.id);
        if (local >= 0) {
          messages[local] = confirmed;
          if (same >= 0 && same !== local) messages.splice(same, 1);
        } else if (same >= 0) messages[same] = messages[same]!.delivery ? { ...message, delivery: messages[same]!.delivery } : message;
        else messages.push(message);
        const found = artifactsOfMessage(message).filter((a) => !artifacts.some((known) => known.id === a.id));
        if (found.length > 0) artifacts = [...artifacts, ...found];
      }
      return { messages: sortMessages(messages), artifacts };
    });
  }

  /** Uploads a picked file into the room's draft; the message waits until every upload is done. */
  async attach(id: string, file: { name: string; path: string; contentType?: string }): Promise<void> {
    this.#update(id, (room) => ({ draft: { ...room.draft, files: [...room.draft.files.filter((f) => f.path !== file.path), { path: file.path, name: file.name, uploading: true }] } }));
    try {
      const answer = await this.#deps.services.uploadAttachment(id, { field: 'files', filename: file.name, path: file.path, ...(file.contentType ? { contentType: file.contentType } : {}) });
      this.#update(id, (room) => ({
        draft: {
          ...room.draft,
          // A file the runtime gave up on (stopped) stays out.
          files: room.draft.files.map((f) => (f.path === file.path && f.uploading ? { ...f, uploading: false, attachmentId: String(answer.id) } : f)),
        },
      }));
    } catch (error) {
      this.#update(id, (room) => ({
        draft: { ...room.draft, files: room.draft.files.filter((f) => f.path !== file.path) },
        error: { code: 'upload_failed', message: error instanceof Error ? error.message : String(error) },
      }));
    }
  }

  removeDraftFile(id: string, path: string): void {
    this.#update(id, (room) => ({ draft: { ...room.draft, files: room.draft.files.filter((f) => f.path !== path) } }));
  }

  async answerQuestion(id: string, questionId: string, answers: unknown): Promise<void> {
    const question = this.room(id).questions.find((q) => q.id === questionId);
    if (!question) throw new Error('This question cannot be answered.');
    await this.#deps.services.answerQuestion(questionId, question.questions, answers);
    this.#settleQuestion(id, questionId);
  }

  async dismissQuestion(id: string, questionId: string): Promise<void> {
    await this.#deps.services.dismissQuestion(questionId);
    this.#settleQuestion(id, questionId);
  }

  #settleQuestion(id: string, questionId: string): void {
    const note: ChatMessage = {
      id: `local:question:${questionId}`,
      sequence: null,
      createdAt: new Date(this.#deps.now()).toISOString(),
      role: 'system',
      senderId: null,
      senderName: null,
      body: '',
      contentCode: 'question_answered',
      metadata: { question_id: questionId },
      toolCalls: [],
      clientNonce: null,
    };
    this.#update(id, (room) => ({ questions: room.questions.filter((q) => q.id !== questionId), messages: [...room.messages, note] }));
    this.#scheduleQuestionExpiry(id);
  }

  /** One timer per room, for the earliest deadline; expired questions leave. */
  #scheduleQuestionExpiry(id: string): void {
    const old = this.#questionTimers.get(id);
    if (old !== undefined) this.#deps.timers.clearTimeout(old);
    this.#questionTimers.delete(id);
    const deadlines = this.room(id).questions.flatMap((q) => (q.expiresAt === null ? [] : [q.expiresAt]));
    if (deadlines.length === 0) return;
    const wait = Math.max(0, Math.min(...deadlines) - this.#deps.now());
    this.#questionTimers.set(
      id,
      this.#deps.timers.setTimeout(() => {
        this.#questionTimers.delete(id);
        const now = this.#deps.now();
        this.#update(id, (room) => ({ questions: room.questions.filter((q) => q.expiresAt === null || q.expiresAt > now) }));
        this.#scheduleQuestionExpiry(id);
      }, wait),
    );
  }

  /** Deletes a message of the room; it stays hidden even when a later read returns it. */
  async deleteMessage(id: string, messageId: string): Promise<void> {
    if (messageId.startsWith('local:')) {
      this.#update(id, (room) => ({ messages: room.messages.filter((m) => m.id !== messageId) }));
      return;
    }
    await this.#deps.services.deleteMessage(id, messageId);
    this.#hide(id, messageId);
  }

  /** A new text for one of the user's messages; the service's copy, when it answers one, is kept. */
  async editMessage(id: string, messageId: string, body: string): Promise<void> {
    const text = body.trim();
    if (text === '') throw new Error('A message cannot be empty.');
    const answer = await this.#deps.services.editMessage(id, messageId, text);
    const copy = answer && typeof answer === 'object' && (answer as Json).id !== undefined ? normaliseMessage(answer as Json) : null;
    this.#update(id, (room) => ({ messages: room.messages.map((m) => (m.id !== messageId ? m : copy && copy.id === messageId ? { ...copy, delivery: m.delivery } : { ...m, body: text })) }));
  }

  #hide(id: string, messageId: string): void {
    const deleted = this.#deleted.get(id) ?? new Set<string>();
    deleted.add(messageId);
    this.#deleted.set(id, deleted);
    this.#update(id, (room) => ({ messages: room.messages.filter((m) => m.id !== messageId) }));
  }

  /** Shown at once; put back when the service refuses it, unless another change came meanwhile. */
  async setMemoryScope(id: string, scope: MemoryScope, teamId: string | null = null): Promise<boolean> {
    if (!this.room(id).conversation) return false;
    return this.#changeConversation(id, { memoryScope: scope, memoryTeamId: scope === 'team' ? teamId : null }, () => this.#deps.services.setMemoryScope(id, scope, teamId));
  }

  /** A new title (trimmed, at most 255 characters); an empty one is refused without a request. */
  async renameConversation(id: string, title: string): Promise<boolean> {
    const trimmed = title.trim().slice(0, 255);
    if (trimmed === '') return false;
    return this.#changeConversation(id, { title: trimmed }, () => this.#deps.services.renameConversation(id, trimmed));
  }

  async pinConversation(id: string, pinned: boolean): Promise<boolean> {
    return this.#changeConversation(id, { pinned }, () => this.#deps.services.pinConversation(id, pinned));
  }

  /** Leaving or deleting takes the conversation out of the directory once the service agreed. */
  async removeConversation(id: string, how: 'leave' | 'delete'): Promise<boolean> {
    try {
      if (how === 'leave') await this.#deps.services.leaveConversation(id);
      else await this.#deps.services.deleteConversation(id);
    } catch (error) {
      this.#update(id, () => ({ error: { code: 'command_failed', message: error instanceof Error ? error.message : String(error) } }));
      return false;
    }
    this.#createdHere = this.#createdHere.filter((c) => c.id !== id);
    this.#set({ conversations: this.#snapshot.conversations.filter((c) => c.id !== id) });
    this.markDirectoryChanged();
    return true;
  }

  #patchConversation(id: string, fields: Partial<Conversation>): void {
    this.#createdHere = this.#createdHere.map((c) => (c.id === id ? { ...c, ...fields } : c));
    this.#set({ conversations: this.#snapshot.conversations.map((c) => (c.id === id ? { ...c, ...fields } : c)) });
    if (this.#rooms.has(id)) this.#update(id, (room) => ({ conversation: room.conversation && { ...room.conversation, ...fields } }));
  }

  /** Shows a change of a conversation at once and puts it back on a refusal, unless a later change came. */
  async #changeConversation(id: string, fields: Partial<Conversation>, call: () => Promise<unknown>): Promise<boolean> {
    const before = this.#rooms.get(id)?.conversation ?? this.#snapshot.conversations.find((c) => c.id === id) ?? null;
    if (!before) return false;
    const change = (this.#conversationChanges.get(id) ?? 0) + 1;
    this.#conversationChanges.set(id, change);
    this.#patchConversation(id, fields);
    try {
      await call();
      return true;
    } catch (error) {
      if (this.#conversationChanges.get(id) === change) {
        const back = Object.fromEntries(Object.keys(fields).map((key) => [key, before[key as keyof Conversation]])) as Partial<Conversation>;
        this.#patchConversation(id, back);
        this.#update(id, () => ({ error: { code: 'command_failed', message: error instanceof Error ? error.message : String(error) } }));
      }
      return false;
    }
  }

  // ---- history ----

  async loadOlder(id: string): Promise<void> {
    const room = this.room(id);
    if (room.isLoadingMore || !room.hasMore) return;
    const oldest = room.messages.find((m) => !m.id.startsWith('local:'));
    const generation = this.#readGeneration.get(id) ?? 0;
    this.#update(id, () => ({ isLoadingMore: true }));
    try {
      const page = await this.#deps.services.history(id, oldest?.id);
      if ((this.#readGeneration.get(id) ?? 0) !== generation) return;
      const messages = page.messages.map((raw) => normaliseMessage(raw as Json));
      this.#merge(id, messages);
      this.#update(id, () => ({ hasMore: page.hasMore, cursor: messages[0]?.id ?? null, isLoadingMore: false }));
      void this.#readReactions(id, messages);
    } catch (error) {
      if ((this.#readGeneration.get(id) ?? 0) !== generation) return;
      this.#update(id, () => ({ isLoadingMore: false, error: { code: 'history_failed', message: error instanceof Error ? error.message : String(error) } }));
    }
  }

  async #refreshRoom(id: string): Promise<void> {
    const generation = this.#readGeneration.get(id) ?? 0;
    const [conversation, artifacts, page, sources, feedback] = await Promise.allSettled([
      this.#deps.services.getConversation(id),
      this.#deps.services.roomArtifacts(id),
      this.#deps.services.history(id),
      this.#deps.services.roomSources(id),
      this.#deps.services.feedback(id),
    ]);
    if ((this.#readGeneration.get(id) ?? 0) !== generation) return;
    if (conversation.status === 'fulfilled') {
      const record = normaliseConversation(conversation.value);
      // The conversation's client is the room's until the user picks another.
      this.#update(id, (room) => ({ conversation: record, recap: record.recap, selectedClientIdentifier: this.#clientChosen.has(id) ? room.selectedClientIdentifier : record.clientIdentifier }));
    }
    if (artifacts.status === 'fulfilled') {
      const list = Array.isArray(artifacts.value) ? artifacts.value : ((obj(artifacts.value).artifacts as unknown[] | undefined) ?? []);
      const read = list.map((raw) => {
        const a = obj(raw);
        return {
          id: String(a.id ?? ''),
          title: String(a.title ?? a.name ?? a.id ?? ''),
          contentType: String(a.content_type ?? 'text/markdown'),
          ...(typeof a.path === 'string' ? { path: a.path } : {}),
          ...(typeof a.content === 'string' ? { text: a.content } : {}),
        } satisfies Artifact;
      });
      this.#update(id, (room) => ({ artifacts: [...read, ...room.artifacts.filter((a) => !read.some((r) => r.id === a.id))] }));
    }
    if (page.status === 'fulfilled') {
      const messages = page.value.messages.map((raw) => normaliseMessage(raw as Json));
      this.#merge(id, messages);
      void this.#readReactions(id, messages);
    }
    if (sources.status === 'fulfilled') this.#update(id, () => ({ sources: sources.value.map(normaliseSource) }));
    if (feedback.status === 'fulfilled') this.#update(id, () => ({ feedback: ratingsByMessage(feedback.value) }));
    for (const failed of [conversation, artifacts, page, sources, feedback])
      if (failed.status === 'rejected') this.#deps.diagnostic?.(`room read failed: ${String(failed.reason)}`);
  }

  /** Removes a link from the conversation's sources once the service agreed. */
  async removeSource(id: string, linkId: string): Promise<boolean> {
    try {
      await this.#deps.services.removeLink(linkId);
    } catch (error) {
      this.#update(id, () => ({ error: { code: 'command_failed', message: error instanceof Error ? error.message : String(error) } }));
      return false;
    }
    this.#update(id, (room) => ({ sources: room.sources.filter((s) => s.id !== linkId) }));
    return true;
  }

  /** Rates an agent's message (the same rating again takes it back), shown at once and put back on a refusal. */
  async rate(id: string, messageId: string, clicked: Rating): Promise<boolean> {
    const before = this.room(id).feedback[messageId];
    const next = nextRating(before, clicked);
    const set = (rating: Rating | null | undefined) =>
      this.#update(id, (room) => {
        const feedback = { ...room.feedback };
        if (rating) feedback[messageId] = rating;
        else delete feedback[messageId];
        return { feedback };
      });
    set(next);
    try {
      if (next) await this.#deps.services.setFeedback(id, messageId, next);
      else await this.#deps.services.clearFeedback(messageId);
      return true;
    } catch (error) {
      set(before);
      this.#update(id, () => ({ error: { code: 'command_failed', message: error instanceof Error ? error.message : String(error) } }));
      return false;
    }
  }

  // ---- branches ----

  /**
   * Continues the conversation from one of its messages in a new conversation titled "Branch of
   * {title}"; the branch is listed at once and remembers where it came from.
   */
  async branch(id: string, messageId: string, title: string): Promise<Conversation> {
    const name = `Branch of ${title}`.slice(0, 255);
    const answer = await this.#deps.services.branchConversation(id, { message_id: messageId, title: name });
    const raw = obj(answer && typeof answer === 'object' && 'conversation' in answer ? answer.conversation : answer);
    if (raw.id === undefined && raw.conversation_id === undefined) throw new Error('Unexpected answer for the branch.');
    const conversation = this.addCreatedConversation({ title: name, ...raw });
    this.#branches.set(conversation.id, { origin: id, messageId });
    this.#changed();
    return conversation;
  }

  /** Where a branch made in this window came from. */
  branchOrigin(id: string): { origin: string; messageId: string } | null {
    return this.#branches.get(id) ?? null;
  }

  /** The branches made in this window from a conversation, oldest first. */
  branchesOf(origin: string): string[] {
    return [...this.#branches].filter(([, b]) => b.origin === origin).map(([branch]) => branch);
  }

  // ---- cards ----

  #setCardState(id: string, cardId: string, state: CardState): void {
    this.#update(id, (room) => {
      const merged = mergeCardState(room.cardStates[cardId], state);
      return merged === room.cardStates[cardId] ? {} : { cardStates: { ...room.cardStates, [cardId]: merged } };
    });
  }

  /** Reads this user's state of a card; a failure is the card's to show. */
  async loadCard(id: string, cardId: string, revision = 0): Promise<void> {
    const known = this.room(id).cardStates[cardId]?.revision ?? revision;
    this.#setCardState(id, cardId, readCardState(await this.#deps.services.cardState(id, cardId), known));
  }

  /**
   * Acts on a card over the socket, expecting the revision last acknowledged; an acknowledged action
   * marks the card acted at once and the state is read again for the tally. A refusal, a lost
   * acknowledgement or a closed socket is answered as an error text.
   */
  async actOnCard(id: string, card: { id: string; revision?: number; componentSource?: string | null }, action: { id: string; name: string }, values: Record<string, unknown>): Promise<string | null> {
    const expected = this.room(id).cardStates[card.id]?.revision ?? card.revision ?? 0;
    const outcome = await this.submitCard(id, {
      cardId: card.id,
      actionId: action.id,
      actionName: action.name,
      ...(card.componentSource ? { componentSource: card.componentSource } : {}),
      expectedRevision: expected,
      values,
    });
    if (outcome.outcome === 'ok') {
      this.#update(id, (room) => ({ cardStates: { ...room.cardStates, [card.id]: actedState(room.cardStates[card.id], values, outcome.revision) } }));
      void this.loadCard(id, card.id).catch((error: unknown) => this.#deps.diagnostic?.(`card read failed: ${String(error)}`));
      return null;
    }
    if (outcome.outcome === 'rejected') {
      // Someone acted first: the card is read again so the next try expects the current revision.
      void this.loadCard(id, card.id).catch((error: unknown) => this.#deps.diagnostic?.(`card read failed: ${String(error)}`));
      return outcome.error;
    }
    return outcome.outcome === 'not_connected' ? 'The conversation is not connected.' : outcome.message;
  }

  /** Closing is final: the card stays closed whatever a later read says. */
  async closeCard(id: string, cardId: string): Promise<void> {
    await this.#deps.services.closeCard(id, cardId);
    this.#update(id, (room) => {
      const known = room.cardStates[cardId] ?? { state: 'open', canAct: false, canClose: false, acted: false, values: {}, tally: {}, total: 0, revision: 0 };
      return { cardStates: { ...room.cardStates, [cardId]: { ...known, state: 'closed', canAct: false, canClose: false } } };
    });
  }

  /** Deletes the card and the message that carries it. */
  async deleteCard(id: string, cardId: string, messageId: string): Promise<void> {
    await this.#deps.services.deleteCard(id, cardId);
    this.#hide(id, messageId);
  }

  // ---- judges and client profiles ----

  /** The judging sessions' verdicts merged into the room's. */
  async loadJudgeSessions(id: string) {
    const sessions = await this.#deps.services.judgeSessions(id);
    this.#update(id, (room) => ({ verdicts: mergeVerdicts(room.verdicts, sessions.flatMap((s) => s.verdicts)) }));
    return sessions;
  }

  async startJudging(id: string, judgeIds: string[]) {
    const session = await this.#deps.services.startJudgeSession(id, judgeIds);
    this.#update(id, (room) => ({ verdicts: mergeVerdicts(room.verdicts, session.verdicts) }));
    return session;
  }

  /** The client the room's next messages are sent for (null: none). */
  selectClient(id: string, identifier: string | null): void {
    this.#clientChosen.add(id);
    this.#update(id, () => ({ selectedClientIdentifier: identifier }));
  }

  // ---- reactions ----

  #setReactions(id: string, byMessage: Json): void {
    const user = this.#deps.userId ?? '';
    this.#update(id, (room) => {
      const reactions = { ...room.reactions };
      for (const [message, raw] of Object.entries(byMessage)) reactions[message] = readReactions(raw, user);
      return { reactions };
    });
  }

  /** The reactions of loaded user and assistant messages; a failed read is a diagnostic only. */
  async #readReactions(id: string, messages: ChatMessage[]): Promise<void> {
    const ids = messages.filter((m) => m.role !== 'system' && !m.id.startsWith('local:')).map((m) => m.id);
    if (ids.length === 0) return;
    try {
      this.#setReactions(id, obj(await this.#deps.services.reactions(id, ids)));
    } catch (error) {
      this.#deps.diagnostic?.(`reactions read failed: ${String(error)}`);
    }
  }

  #applyReaction(id: string, messageId: string, emoji: string, user: string, on: boolean): void {
    const me = user === (this.#deps.userId ?? '');
    this.#update(id, (room) => ({ reactions: { ...room.reactions, [messageId]: applyReaction(room.reactions[messageId] ?? [], emoji, user, on, me) } }));
  }

  /** Adds or takes back the user's reaction at once; a refusal puts it back and is shown. */
  async react(id: string, messageId: string, emoji: string, on: boolean): Promise<boolean> {
    const user = this.#deps.userId ?? '';
    this.#applyReaction(id, messageId, emoji, user, on);
    try {
      await this.#deps.services.setReaction({ room_id: id, message_id: messageId, emoji, active: on });
      return true;
    } catch (error) {
      this.#applyReaction(id, messageId, emoji, user, !on);
      this.#update(id, () => ({ error: { code: 'command_failed', message: error instanceof Error ? error.message : String(error) } }));
      return false;
    }
  }

  // ---- outbound actions ----

  sendTyping(id: string, isTyping: boolean): void {
    if (this.#socket.status === 'connected' && this.#socket.isSubscribed(id)) this.#socket.send({ action: 'typing', room_id: id, is_typing: isTyping });
  }

  markRead(id: string): void {
    this.#socket.send({ action: 'read', room_id: id });
    this.#update(id, () => ({ unreadCount: 0 }));
    if (this.#snapshot.unreadCounts[id]) this.#set({ unreadCounts: { ...this.#snapshot.unreadCounts, [id]: 0 } });
  }

  stopAgent(id: string, reason = 'user_stopped'): boolean {
    return this.#socket.send({ action: 'steer', room_id: id, directive_type: 'cancel', reason });
  }

  regenerate(id: string): boolean {
    return this.#socket.send({ action: 'regenerate', room_id: id });
  }

  submitForm(id: string, title: string, formData: Record<string, unknown>): Promise<SubmitOutcome> {
    return this.#socket.submit(id, { action: 'form_submit', title, form_data: formData });
  }

  submitCard(id: string, card: { cardId: string; actionId: string; actionName: string; componentSource?: string; expectedRevision?: number; values?: unknown }) {
    return this.#socket.submit(id, {
      action: 'card_action',
      card_id: card.cardId,
      action_id: card.actionId,
      action_name: card.actionName,
      component_source: card.componentSource ?? null,
      expected_revision: card.expectedRevision ?? 0,
      values: card.values ?? {},
      want_response: true,
    });
  }

  /** The agent is busy: a work flag, a stream, open reasoning or a pending tool call. */
  agentBusy(id: string): boolean {
    const room = this.room(id);
    return (
      room.isWorking ||
      this.#snapshot.workingRooms[id] === true ||
      room.activeStream !== null ||
      room.thinking.some((block) => block.open) ||
      room.pendingToolCalls.length > 0
    );
  }

  // ---- inbound frames ----

  #frame(frame: Frame): void {
    const id = roomOf(frame);
    switch (frame.type) {
      case 'init': {
        const unread: Record<string, number> = {};
        for (const [room, count] of Object.entries(obj(frame.unread))) if (typeof count === 'number') unread[room] = count;
        const working: Record<string, boolean> = {};
        if (Array.isArray(frame.working)) for (const room of frame.working) working[String(room)] = true;
        this.#set({ unreadCounts: unread, workingRooms: working });
        return;
      }
      case 'room_working':
        if (!id) return;
        this.#set({ workingRooms: { ...this.#snapshot.workingRooms, [id]: frame.working === true } });
        if (!this.#knownRoom(id) && SESSION_ROOM_TYPES.has(String(frame.room_type))) this.markDirectoryChanged();
        return;
      case 'unread_message':
        if (!id) return;
        if (typeof frame.unread_count === 'number') this.#set({ unreadCounts: { ...this.#snapshot.unreadCounts, [id]: frame.unread_count } });
        if (!this.#knownRoom(id) && SESSION_ROOM_TYPES.has(String(frame.room_type))) this.markDirectoryChanged();
        return;
      case 'subscribed': {
        if (!id) return;
        const events = Array.isArray(frame.events) ? frame.events.map((raw) => normaliseMessage(obj(raw))) : [];
        const working = frame.zarn_working === true || this.#agentTypingEarly.has(id);
        this.#agentTypingEarly.delete(id);
        this.#update(id, () => ({
          isSubscribed: true,
          hasMore: frame.has_more === true,
          chatMode: frame.chat_mode === 'team' ? 'team' : 'agent',
          isWorking: working,
          error: null,
        }));
        this.#merge(id, events);
        this.#update(id, (room) => ({ cursor: room.messages.find((m) => !m.id.startsWith('local:'))?.id ?? null }));
        if (frame.reactions && typeof frame.reactions === 'object') this.#setReactions(id, obj(frame.reactions));
        void this.#refreshRoom(id);
        return;
      }
      case 'unsubscribed':
        if (id) this.#update(id, () => ({ isSubscribed: false }));
        return;
      case 'event':
        if (id) this.#merge(id, [normaliseMessage(obj(frame.event))]);
        return;
      case 'stream_start':
        if (id) this.#update(id, () => ({ activeStream: { id: String(frame.stream_id ?? ''), agentName: (frame.agent_name as string) ?? null, text: '' }, isWorking: true }));
        return;
      case 'stream_chunk':
        if (id)
          this.#update(id, (room) => ({
            activeStream: {
              id: String(frame.stream_id ?? room.activeStream?.id ?? ''),
              agentName: (frame.agent_name as string) ?? room.activeStream?.agentName ?? null,
              text: typeof frame.text === 'string' ? frame.text : (room.activeStream?.text ?? ''),
            },
          }));
        return;
      case 'stream_end':
        if (!id) return;
        this.#update(id, () => ({ activeStream: null, isWorking: false }));
        if (frame.event) this.#merge(id, [normaliseMessage(obj(frame.event))]);
        return;
      case 'stream_error':
        if (id) this.#update(id, () => ({ activeStream: null, isWorking: false, error: { code: 'stream_error', message: String(frame.error ?? 'Stream interrupted') } }));
        return;
      case 'error':
        this.#error(id, frame);
        return;
      case 'steering_ack':
        if (frame.success !== true) this.#scopedError(id, { code: 'command_failed', message: String(frame.error ?? 'Command rejected') });
        return;
      case 'ephemeral':
        if (id) this.#ephemeral(id, frame);
        return;
      case 'orchestration_event': {
        if (!id) return;
        const payload = frame.data && typeof frame.data === 'object' && !Array.isArray(frame.data) ? frame.data : frame;
        const runs = applyOrchestrationFrame(this.room(id).orchestration, payload);
        if (runs === null) {
          this.#deps.diagnostic?.('an orchestration frame did not match its shape');
          this.#update(id, () => ({ error: { code: 'orchestration_invalid', message: 'A step of a multi-agent run could not be read.' } }));
        } else if (runs !== this.room(id).orchestration) this.#update(id, () => ({ orchestration: runs }));
        return;
      }
      case 'integration_connected':
        this.#set({ integrationEpoch: this.#snapshot.integrationEpoch + 1 });
        return;
      case 'conversation_recap_update':
        if (!id) return;
        this.#update(id, () => ({
          recap: {
            title: String(frame.title ?? ''),
            summary: (frame.summary as string) ?? null,
            turnCount: typeof frame.turn_count === 'number' ? frame.turn_count : null,
            updatedAt: (frame.updated_at as string) ?? null,
            throughAt: (frame.through_at as string) ?? null,
          },
        }));
        return;
      case 'conversation_created':
      case 'conversation_updated':
      case 'member_left':
      case 'member_invited':
      case 'spawned_work_update':
        this.markDirectoryChanged();
        return;
      case 'conversation_deleted':
      case 'member_removed':
        if (id) this.#set({ conversations: this.#snapshot.conversations.filter((c) => c.id !== id) });
        this.markDirectoryChanged();
        return;
      default:
        if (typeof frame.type === 'string' && frame.type.startsWith('human_task_')) this.#deps.onTaskFrame?.(frame);
    }
  }

  #error(id: string | null, frame: Frame): void {
    const error = { code: String(frame.code ?? 'command_failed'), message: String(frame.message ?? 'Request failed') };
    const nonce = typeof frame.client_nonce === 'string' ? frame.client_nonce : null;
    if (nonce) {
      for (const room of this.#rooms.values())
        if (room.messages.some((m) => m.id === `local:${nonce}`)) {
          this.#setDelivery(room.id, nonce, 'failed', { code: 'command_failed', message: error.message });
          this.#update(room.id, () => ({ error: { code: 'command_failed', message: error.message } }));
          return;
        }
    }
    this.#scopedError(id, { code: 'command_failed', message: error.message });
  }

  #scopedError(id: string | null, error: ChatError): void {
    if (id) this.#update(id, () => ({ error }));
    else this.#set({ error });
  }

  #ephemeral(id: string, frame: Frame): void {
    const data = obj(frame.data);
    const kind = frame.event_type === 'custom' ? String(data.subtype ?? '') : String(frame.event_type ?? '');
    const user = String(frame.user_id ?? data.user_id ?? '');
    switch (kind) {
      case 'typing':
      case 'typing_start':
      case 'typing_stop': {
        const on = kind === 'typing_start' || (kind === 'typing' && data.is_typing !== false);
        if (user === AGENT_USER_ID) {
          if (!this.room(id).isSubscribed && on) this.#agentTypingEarly.add(id);
          this.#update(id, () => ({ isWorking: on }));
          return;
        }
        const key = `${id}\u0000${user}`;
        const old = this.#typingTimers.get(key);
        if (old !== undefined) this.#deps.timers.clearTimeout(old);
        this.#typingTimers.delete(key);
        this.#update(id, (room) => ({ typingUsers: on ? [...room.typingUsers.filter((u) => u !== user), user] : room.typingUsers.filter((u) => u !== user) }));
        if (on)
          this.#typingTimers.set(
            key,
            this.#deps.timers.setTimeout(() => {
              this.#typingTimers.delete(key);
              this.#update(id, (room) => ({ typingUsers: room.typingUsers.filter((u) => u !== user) }));
            }, TYPING_CLEAR_MS),
          );
        return;
      }
      case 'tool_call_start':
      case 'tool_call_end': {
        const calls = Array.isArray(data.tool_calls) ? data.tool_calls.map(obj) : [data];
        const ids = calls.map((call) => String(call.tool_call_id ?? call.id ?? '')).filter((callId) => callId !== '');
        this.#update(id, (room) => ({
          pendingToolCalls: kind === 'tool_call_start' ? [...new Set([...room.pendingToolCalls, ...ids])] : room.pendingToolCalls.filter((c) => !ids.includes(c)),
        }));
        return;
      }
      case 'thinking_start':
        this.#update(id, (room) => ({ thinking: [...room.thinking, { id: String(data.id ?? room.thinking.length), text: '', open: true }] }));
        return;
      case 'thinking_delta':
        this.#update(id, (room) => {
          const thinking = [...room.thinking];
          const last = thinking.length - 1;
          if (last >= 0 && thinking[last]!.open) thinking[last] = { ...thinking[last]!, text: thinking[last]!.text + String(data.delta ?? data.text ?? '') };
          return { thinking };
        });
        return;
      case 'thinking_end':
        this.#update(id, (room) => ({ thinking: room.thinking.map((block) => (block.open ? { ...block, open: false } : block)) }));
        return;
      case 'message_deleted':
        this.#hide(id, String(data.message_id ?? data.id ?? ''));
        return;
      case 'reaction': {
        const messageId = String(data.message_id ?? '');
        if (!messageId) return;
        // A whole summary replaces what is known; a single change is applied to it.
        if (data.reactions !== undefined) this.#setReactions(id, { [messageId]: data.reactions });
        else if (typeof data.emoji === 'string' && user)
          this.#applyReaction(id, messageId, data.emoji, user, data.active !== false && data.removed !== true && data.action !== 'remove');
        return;
      }
      case 'message_updated':
        this.#merge(id, [normaliseMessage(obj(data.message ?? data.event ?? data))]);
        return;
      case 'question': {
        const questionId = String(data.tool_call_id ?? data.id ?? '');
        if (!questionId) return;
        const deadline = typeof data.expires_at === 'string' ? Date.parse(data.expires_at) : Number.NaN;
        const question: Question = { id: questionId, questions: data.questions ?? null, expiresAt: Number.isNaN(deadline) ? null : deadline };
        this.#update(id, (room) => ({ questions: [...room.questions.filter((q) => q.id !== questionId), question] }));
        this.#scheduleQuestionExpiry(id);
        return;
      }
      case 'chat_mode_changed':
        this.#update(id, () => ({ chatMode: data.mode === 'team' ? 'team' : 'agent' }));
        return;
      case 'judge_verdict': {
        // The verdict is the data itself, or an object under `verdict` (a text there is the verdict word).
        const verdict = readVerdict(data.verdict && typeof data.verdict === 'object' ? data.verdict : data);
        if (verdict) this.#update(id, (room) => ({ verdicts: mergeVerdicts(room.verdicts, [verdict]) }));
        else this.#deps.diagnostic?.('a judge verdict did not match its shape');
        return;
      }
      case 'search_suggestions': {
        const messageId = typeof data.message_id === 'string' ? data.message_id : null;
        const html = suggestionHtml(data.html, data.search_suggestions, data.search_entry_point);
        if (messageId && html) this.#update(id, (room) => ({ suggestions: { ...room.suggestions, [messageId]: html } }));
        return;
      }
      default:
        if (kind === 'artifact' || kind.startsWith('artifact_')) {
          const artifact = obj(data.artifact ?? data);
          const artifactId = String(artifact.id ?? artifact.artifact_id ?? '');
          if (!artifactId) return;
          const entry: Artifact = { id: artifactId, title: String(artifact.title ?? artifactId), contentType: String(artifact.content_type ?? 'text/markdown') };
          this.#update(id, (room) => ({ artifacts: [...room.artifacts.filter((a) => a.id !== artifactId), entry] }));
        } else if (kind.startsWith('human_task_')) this.#deps.onTaskFrame?.({ ...data, type: kind });
    }
  }
}
