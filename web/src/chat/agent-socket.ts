// The agent chat socket: the web view's websocket to the edge API's "/ws", authenticated by the
// subprotocol pair "zarn-token" and the access token. It keeps the wanted rooms subscribed across
// reconnections, pings every 30 seconds and waits for the acknowledgement of form and card submissions.
import { tokenPayload } from '../auth/session';
import type { SocketLike } from '../link/realtime';
import type { ChatTimers } from './services';

export type SocketStatus = 'connecting' | 'connected' | 'disconnected' | 'error';

export interface SocketError {
  code: 'reconnect_exhausted' | 'connection_failed';
  message: string;
}

export const MAX_RECONNECT_ATTEMPTS = 10;
export const PING_INTERVAL_MS = 30_000;
export const SUBMIT_ACK_TIMEOUT_MS = 20_000;

/** The wait before reconnect attempt n: min(1000 · 2^n, 30000) times a factor between 0.75 and 1. */
export function reconnectDelay(attempt: number, random: () => number): number {
  return Math.min(1000 * 2 ** attempt, 30_000) * (0.75 + 0.25 * random());
}

/** The same socket surface the realtime socket drives. */
export type WebSocketLike = SocketLike;

export type Frame = Record<string, unknown> & { type?: string };

export type SubmitOutcome =
  | { outcome: 'ok'; revision?: unknown; value?: unknown }
  | { outcome: 'rejected'; code?: string; error: string }
  | { outcome: 'outcome_unknown'; message: string }
  | { outcome: 'not_connected' };

export interface AgentSocketDeps {
  url: string;
  /** The token for a new connection (see `createTokenProvider`). */
  token(): Promise<string | null>;
  open(url: string, protocols: string[]): WebSocketLike;
  timers: ChatTimers;
  setRepeating(handler: () => void, ms: number): unknown;
  clearRepeating(timer: unknown): void;
  random(): number;
  newId(): string;
  onFrame(frame: Frame): void;
  onStatus(status: SocketStatus, error: SocketError | null): void;
  warn(message: string): void;
}

/** The payload `exp` (seconds) of a JSON web token, or null. */
export function tokenExpiry(token: string): number | null {
  const exp = tokenPayload(token)?.exp;
  return typeof exp === 'number' ? exp : null;
}

/**
 * The current token is handed out once, and only while it lives 60 seconds more; otherwise, and for
 * every later connection, a refreshed token is asked for, falling back to the current one.
 */
export function createTokenProvider(source: { accessToken(): string | null; refresh(): Promise<string | null> }, now: () => number) {
  let handedOut = false;
  return async (): Promise<string | null> => {
    const current = source.accessToken();
    const exp = current ? tokenExpiry(current) : null;
    if (!handedOut && current && (exp === null || exp * 1000 - now() > 60_000)) {
      handedOut = true;
      return current;
    }
    handedOut = true;
    const fresh = await source.refresh().catch(() => null);
    return fresh ?? source.accessToken();
  };
}

interface PendingSubmit {
  resolve(outcome: SubmitOutcome): void;
  timer: unknown;
}

export class AgentSocket {
  #deps: AgentSocketDeps;
  #socket: WebSocketLike | null = null;
  #opening = false;
  #status: SocketStatus = 'disconnected';
  #attempts = 0;
  #retry: unknown = null;
  #ping: unknown = null;
  #userStopped = false;
  #wanted = new Set<string>();
  #requested = new Set<string>();
  #subscribed = new Set<string>();
  #submits = new Map<string, PendingSubmit>();

  constructor(deps: AgentSocketDeps) {
    this.#deps = deps;
  }

  get status(): SocketStatus {
    return this.#status;
  }

  isSubscribed(room: string): boolean {
    return this.#subscribed.has(room);
  }

  connect(): void {
    if (this.#opening || this.#socket) return;
    this.#userStopped = false;
    void this.#open();
  }

  disconnect(): void {
    this.#userStopped = true;
    this.#clearRetry();
    const socket = this.#socket;
    this.#socket = null;
    this.#opening = false;
    if (socket) {
      socket.close();
      this.#closed();
    } else this.#setStatus('disconnected', null);
  }

  /** By hand: from any state, including "error" after the reconnections ran out. */
  reconnect(): void {
    this.disconnect();
    this.#attempts = 0;
    this.connect();
  }

  want(room: string): void {
    this.#wanted.add(room);
    this.#requestSubscription(room);
  }

  release(room: string): void {
    this.#wanted.delete(room);
    if (this.#requested.has(room) || this.#subscribed.has(room)) {
      this.#requested.delete(room);
      this.#subscribed.delete(room);
      this.send({ action: 'unsubscribe', room_id: room });
    }
  }

  /** Sends one frame; false when the socket is not open. */
  send(frame: Record<string, unknown>): boolean {
    const socket = this.#socket;
    if (!socket || socket.readyState !== 1) return false;
    try {
      socket.send(JSON.stringify(frame));
      return true;
    } catch {
      return false;
    }
  }

  /** A form or card submission: a new `submit_id`, at most 20 seconds for its acknowledgement. */
  submit(room: string, frame: Record<string, unknown>): Promise<SubmitOutcome> {
    if (this.#status !== 'connected' || !this.#subscribed.has(room)) return Promise.resolve({ outcome: 'not_connected' });
    const submitId = this.#deps.newId();
    return new Promise<SubmitOutcome>((resolve) => {
      const timer = this.#deps.timers.setTimeout(() => {
        this.#submits.delete(submitId);
        resolve({ outcome: 'outcome_unknown', message: 'No acknowledgement received. Refresh before trying again.' });
      }, SUBMIT_ACK_TIMEOUT_MS);
      this.#submits.set(submitId, { resolve, timer });
      if (!this.send({ ...frame, room_id: room, submit_id: submitId })) {
        this.#deps.timers.clearTimeout(timer);
        this.#submits.delete(submitId);
        resolve({ outcome: 'not_connected' });
      }
    });
  }

  async #open(): Promise<void> {
    this.#opening = true;
    this.#setStatus('connecting', null);
    let socket: WebSocketLike;
    try {
      const token = await this.#deps.token();
      if (!this.#opening) return;
      socket = this.#deps.open(this.#deps.url, token ? ['zarn-token', token] : []);
    } catch (error) {
      this.#opening = false;
      this.#deps.warn(`agent socket: ${error instanceof Error ? error.message : String(error)}`);
      this.#setStatus('disconnected', { code: 'connection_failed', message: 'Could not establish the connection.' });
      this.#scheduleRetry();
      return;
    }
    this.#socket = socket;
    this.#opening = false;
    socket.onopen = () => {
      if (socket !== this.#socket) return;
      this.#attempts = 0;
      this.#requested.clear();
      this.#subscribed.clear();
      this.#setStatus('connected', null);
      for (const room of this.#wanted) this.#requestSubscription(room);
      this.#ping = this.#deps.setRepeating(() => this.send({ action: 'ping' }), PING_INTERVAL_MS);
    };
    socket.onmessage = (event) => {
      if (socket === this.#socket) this.#message(event.data);
    };
    socket.onclose = () => {
      if (socket !== this.#socket) return;
      this.#socket = null;
      this.#closed();
    };
    socket.onerror = () => {};
  }

  #message(data: unknown): void {
    let frame: unknown;
    try {
      frame = JSON.parse(String(data));
    } catch {
      return;
    }
    if (!frame || typeof frame !== 'object' || Array.isArray(frame)) return;
    const record = frame as Frame;
    const room = (record.room_id ?? record.conversation_id) as string | undefined;
    if (record.type === 'subscribed' && room) {
      this.#requested.delete(room);
      this.#subscribed.add(room);
    } else if (record.type === 'unsubscribed' && room) {
      this.#subscribed.delete(room);
      this.#requested.delete(room);
      if (this.#wanted.has(room)) this.#requestSubscription(room);
    } else if (record.type === 'steering_ack' && typeof record.submit_id === 'string') {
      const pending = this.#submits.get(record.submit_id);
      if (pending) {
        this.#submits.delete(record.submit_id);
        this.#deps.timers.clearTimeout(pending.timer);
        pending.resolve(
          record.success === true
            ? { outcome: 'ok', revision: record.revision, value: record.value }
            : { outcome: 'rejected', code: record.code as string | undefined, error: String(record.error ?? 'Command rejected') },
        );
        return;
      }
    }
    this.#deps.onFrame(record);
  }

  #requestSubscription(room: string): void {
    if (this.#status !== 'connected' || this.#requested.has(room) || this.#subscribed.has(room)) return;
    if (this.send({ action: 'subscribe', room_id: room })) this.#requested.add(room);
  }

  #closed(): void {
    if (this.#ping !== null) this.#deps.clearRepeating(this.#ping);
    this.#ping = null;
    this.#requested.clear();
    this.#subscribed.clear();
    for (const [id, pending] of this.#submits) {
      this.#deps.timers.clearTimeout(pending.timer);
      pending.resolve({ outcome: 'outcome_unknown', message: 'Connection lost. Refresh before trying again.' });
      this.#submits.delete(id);
    }
    this.#setStatus('disconnected', null);
    if (!this.#userStopped) this.#scheduleRetry();
  }

  #scheduleRetry(): void {
    if (this.#retry !== null) return;
    if (this.#attempts >= MAX_RECONNECT_ATTEMPTS) {
      this.#setStatus('error', { code: 'reconnect_exhausted', message: 'Could not reconnect.' });
      return;
    }
    const delay = reconnectDelay(this.#attempts, this.#deps.random);
    this.#attempts++;
    this.#retry = this.#deps.timers.setTimeout(() => {
      this.#retry = null;
      if (!this.#userStopped && !this.#socket) void this.#open();
    }, delay);
  }

  #clearRetry(): void {
    if (this.#retry !== null) this.#deps.timers.clearTimeout(this.#retry);
    this.#retry = null;
  }

  #setStatus(status: SocketStatus, error: SocketError | null): void {
    this.#status = status;
    this.#deps.onStatus(status, error);
  }
}
