// One chat session per signed-in user: the services client, the runtime with its socket and the
// inbox. It is rebuilt when the organization, the user, the sorted capabilities or the interactive
// principal change.
import type { Bridge } from '../api/bridge';
import type { TokenSource } from '../api/edge-api';
import { AgentSocket, createTokenProvider, type WebSocketLike } from './agent-socket';
import { Inbox } from './human-tasks';
import { ChatRuntime } from './runtime';
import { sourceReadPath } from './sources';
import { browserTimers, createChatServices, operationAllowed, type ChatOperation, type ChatPrincipal } from './services';

export interface ChatUser {
  user_id: string;
  organization_id: string;
  capabilities?: string[];
  interactive_principal?: string | boolean | null;
}

export function chatSessionKey(user: ChatUser): string {
  return JSON.stringify([user.organization_id, user.user_id, [...(user.capabilities ?? [])].sort(), user.interactive_principal ?? null]);
}

export interface ChatSessionDeps {
  base: string;
  socketUrl: string;
  bridge: Bridge;
  tokens: TokenSource;
  user: ChatUser;
  notify(title: string, body: string): void;
  translate(key: string): string;
  warn(message: string): void;
  openSocket?(url: string, protocols: string[]): WebSocketLike;
}

export class ChatSession {
  readonly key: string;
  readonly services: ReturnType<typeof createChatServices>;
  readonly runtime: ChatRuntime;
  readonly inbox: Inbox;
  readonly conversationListKey: string;
  #principal: ChatPrincipal;
  #refused = false;
  readonly #deps: ChatSessionDeps;
  #selected: string | null = null;
  #started = false;
  #listeners = new Set<() => void>();

  constructor(deps: ChatSessionDeps) {
    this.#deps = deps;
    this.key = chatSessionKey(deps.user);
    this.conversationListKey = `zarn:agent-conversations:${deps.user.organization_id}:${deps.user.user_id}`;
    this.#principal = { capabilities: deps.user.capabilities ?? null, interactivePrincipal: deps.user.interactive_principal !== false };
    this.services = createChatServices({ base: deps.base, bridge: deps.bridge, tokens: deps.tokens });
    this.inbox = new Inbox({
      services: this.services,
      userId: deps.user.user_id,
      timers: browserTimers,
      notify: deps.notify,
      translate: deps.translate,
      allowed: () => this.allowed('tasks'),
      onAnswersRefused: () => {
        this.#refused = true;
        for (const listener of [...this.#listeners]) listener();
      },
    });
    const open = deps.openSocket ?? ((url: string, protocols: string[]) => new WebSocket(url, protocols) as unknown as WebSocketLike);
    this.runtime = new ChatRuntime({
      services: this.services,
      userId: deps.user.user_id,
      makeSocket: (hooks) =>
        new AgentSocket({
          url: deps.socketUrl,
          token: createTokenProvider(deps.tokens, () => Date.now()),
          open,
          timers: browserTimers,
          setRepeating: (handler, ms) => setInterval(handler, ms),
          clearRepeating: (timer) => clearInterval(timer as ReturnType<typeof setInterval>),
          random: Math.random,
          newId: () => crypto.randomUUID(),
          onFrame: hooks.onFrame,
          onStatus: hooks.onStatus,
          warn: deps.warn,
        }),
      timers: browserTimers,
      newId: () => crypto.randomUUID(),
      now: () => Date.now(),
      onTaskFrame: (frame) => this.inbox.onEvent(frame),
      onConnected: () => void this.inbox.loadPending(),
      diagnostic: deps.warn,
      agentsAllowed: () => this.allowed('agents'),
    });
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  /** The conversation the agents application shows (the inbox may pick it before the application opens). */
  get selected(): string | null {
    return this.#selected;
  }

  select(id: string | null): void {
    this.#selected = id;
    for (const listener of [...this.#listeners]) listener();
  }

  /** The user may answer requests: an interactive principal, and no answer refused for the lack of one. */
  get canSettle(): boolean {
    return this.#principal.interactivePrincipal !== false && !this.#refused;
  }

  allowed(operation: ChatOperation): boolean {
    if (!operationAllowed(this.#principal, operation)) return false;
    return !(this.#refused && (operation === 'taskAnswer' || operation === 'answerQuestion' || operation === 'dismissQuestion'));
  }

  /** The edge API base address. */
  get base(): string {
    return this.#deps.base;
  }

  /** Files the user picks for a message. */
  pickFiles(): Promise<Array<{ name: string; path: string }>> {
    return this.#deps.bridge.pickFiles();
  }

  /**
   * The address an image of a message is shown from: one under the edge API base is fetched with the
   * token into an object address; any other is used as it is.
   */
  async imageSource(url: string): Promise<string> {
    if (!isUnderBase(url, this.#deps.base)) return url;
    const answer = await this.#tokenBytes(url, 'Image download failed');
    return URL.createObjectURL(new Blob([answer.bytes as BlobPart], { type: answer.contentType ?? 'application/octet-stream' }));
  }

  /** A source's content for the viewer: only a path of the edge API itself (else the refusal of `sourceReadPath`). */
  async sourceContent(address: string): Promise<{ bytes: Uint8Array; contentType?: string }> {
    return this.#tokenBytes(`${this.#deps.base}${sourceReadPath(address)}`, 'Source download failed');
  }

  /** Bytes with the bearer token, repeated once with a refreshed token after a 401. */
  async #tokenBytes(url: string, failure: string) {
    const send = (token: string | null) => this.#deps.bridge.bytes(url, 'GET', token ? { Authorization: `Bearer ${token}` } : {});
    let answer = await send(this.#deps.tokens.accessToken());
    if (answer.status === 401) {
      const fresh = await this.#deps.tokens.refresh();
      if (fresh) answer = await send(fresh);
    }
    if (answer.status < 200 || answer.status > 299) throw new Error(`${failure} (${answer.status})`);
    return answer;
  }

  /** The agents application starts the runtime the first time it is shown; it then stays until the session ends. */
  startRuntime(): void {
    if (this.#started) return;
    this.#started = true;
    this.runtime.start();
  }

  end(): void {
    if (this.#started) this.runtime.stop();
    this.#started = false;
  }
}

/** Whether an address lies under the base: same origin and the base's path followed by "/". */
export function isUnderBase(url: string, base: string): boolean {
  let target: URL;
  let root: URL;
  try {
    target = new URL(url);
    root = new URL(base);
  } catch {
    return false;
  }
  const prefix = root.pathname.endsWith('/') ? root.pathname : `${root.pathname}/`;
  return target.origin === root.origin && target.pathname.startsWith(prefix) && !target.pathname.split('/').includes('..');
}
