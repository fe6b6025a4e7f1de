// The realtime socket of the product API, inside the web view. It lives while someone listens,
// authenticates with the access token as its first message and reconnects with a growing delay.

export interface RealtimeTimings {
  capMs: number;
  baseMs: number;
  heartbeatMs: number;
}

export const realtimeTimings: RealtimeTimings = { capMs: 30_000, baseMs: 1000, heartbeatMs: 55_000 };

/** Delay of attempt n: d = min(cap, base·2^n); d/2 plus a random share of d/2, rounded. */
export function realtimeDelay(attempt: number, random: () => number, timings = realtimeTimings): number {
  const full = Math.min(timings.capMs, timings.baseMs * 2 ** attempt);
  return Math.round(full / 2 + random() * (full / 2));
}

export interface SocketLike {
  send(data: string): void;
  close(): void;
  onopen: (() => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: (() => void) | null;
  onerror: (() => void) | null;
  readonly readyState: number;
}

export interface RealtimeDeps {
  origin: string;
  accessToken(): string | null;
  refresh(): Promise<string | null>;
  userId(token: string | null): string | null;
  openSocket(url: string): SocketLike;
  setTimer(handler: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  setRepeating(handler: () => void, ms: number): unknown;
  clearRepeating(timer: unknown): void;
  random(): number;
  log: { info(message: string): void; warn(message: string): void };
  listenOnline(handler: () => void): () => void;
}

export type RealtimeMessage = Record<string, unknown> & { type?: string };
type Listener = (message: RealtimeMessage) => void;

export class RealtimeSocket {
  #listeners = new Set<Listener>();
  #socket: SocketLike | null = null;
  #attempt = 0;
  #pending: unknown = null;
  #heartbeat: unknown = null;
  #authenticated = false;
  #everAuthenticated = false;
  #errorsAnswered = 0;
  #stopOnline: (() => void) | null = null;
  readonly #deps: RealtimeDeps;

  constructor(deps: RealtimeDeps) {
    this.#deps = deps;
  }

  subscribe(listener: Listener): () => void {
    this.#listeners.add(listener);
    if (this.#listeners.size === 1) {
      this.#stopOnline = this.#deps.listenOnline(() => this.#online());
      void this.#connect();
    }
    return () => {
      if (!this.#listeners.delete(listener) || this.#listeners.size > 0) return;
      this.#stopAll();
    };
  }

  send(message: unknown): void {
    if (this.#socket && this.#authenticated && this.#socket.readyState === 1) this.#socket.send(JSON.stringify(message));
  }

  /** The attempt counter (what the next delay is computed from). */
  get attempt(): number {
    return this.#attempt;
  }

  #stopAll(): void {
    this.#stopOnline?.();
    this.#stopOnline = null;
    if (this.#pending !== null) this.#deps.clearTimer(this.#pending);
    this.#pending = null;
    this.#stopHeartbeat();
    const socket = this.#socket;
    this.#socket = null;
    this.#authenticated = false;
    this.#attempt = 0;
    socket?.close();
  }

  #stopHeartbeat(): void {
    if (this.#heartbeat !== null) this.#deps.clearRepeating(this.#heartbeat);
    this.#heartbeat = null;
  }

  #schedule(attempt: number): void {
    if (this.#pending !== null || this.#listeners.size === 0) return;
    if (attempt > 0 && attempt % 5 === 0) this.#deps.log.warn(`realtime still down — reconnect attempt ${attempt}`);
    this.#pending = this.#deps.setTimer(() => {
      this.#pending = null;
      void this.#connect();
    }, realtimeDelay(attempt, this.#deps.random));
  }

  async #connect(): Promise<void> {
    if (this.#listeners.size === 0 || this.#socket) return;
    const token = this.#deps.accessToken() ?? (await this.#deps.refresh());
    const userId = this.#deps.userId(token);
    if (!token || !userId) {
      // Nothing to authenticate with yet: wait as long as a fourth attempt would.
      const attempt = Math.max(this.#attempt, 4);
      this.#attempt++;
      this.#schedule(attempt);
      return;
    }
    const url = `${this.#deps.origin.replace(/^http/, 'ws')}/ws/internal/${userId}/`;
    const socket = this.#deps.openSocket(url);
    this.#socket = socket;
    this.#errorsAnswered = 0;
    socket.onopen = () => socket.send(JSON.stringify({ token }));
    socket.onmessage = (event) => void this.#message(socket, event.data);
    socket.onclose = () => this.#closed(socket);
    socket.onerror = () => {};
  }

  async #message(socket: SocketLike, data: unknown): Promise<void> {
    if (socket !== this.#socket) return;
    let message: unknown;
    try {
      message = JSON.parse(String(data));
    } catch {
      return;
    }
    if (!message || typeof message !== 'object' || Array.isArray(message)) return;
    const record = message as RealtimeMessage;
    if (!this.#authenticated) {
      if ('success' in record) {
        this.#authenticated = true;
        this.#attempt = 0;
        this.#heartbeat = this.#deps.setRepeating(() => {
          if (this.#authenticated && socket.readyState === 1) socket.send('{}');
        }, realtimeTimings.heartbeatMs);
        this.#deps.log.info('connected');
        if (this.#everAuthenticated) this.#deliver({ type: 'ws_reconnected' });
        this.#everAuthenticated = true;
      } else if ('errors' in record) {
        if (this.#errorsAnswered++ > 0) {
          this.#deps.log.warn(`authentication rejected: ${JSON.stringify(record.errors)}`);
          socket.close();
          return;
        }
        const token = await this.#deps.refresh();
        if (!token) socket.close();
        else socket.send(JSON.stringify({ token }));
      }
      return;
    }
    this.#deliver(record);
  }

  #deliver(message: RealtimeMessage): void {
    for (const listener of [...this.#listeners]) {
      try {
        listener(message);
      } catch (error) {
        this.#deps.log.warn(`event handler failed: ${error instanceof Error ? error.message : String(error)}`);
      }
    }
  }

  #closed(socket: SocketLike): void {
    if (socket !== this.#socket) return;
    this.#socket = null;
    this.#stopHeartbeat();
    this.#authenticated = false;
    if (this.#listeners.size === 0) return;
    this.#attempt++;
    this.#schedule(this.#attempt);
  }

  #online(): void {
    this.#attempt = 0;
    if (this.#pending !== null) this.#deps.clearTimer(this.#pending);
    this.#pending = null;
    if (!this.#socket) void this.#connect();
  }
}
