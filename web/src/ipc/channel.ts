import { CHANNEL_PREFIX } from './protocol';

/** Where a channel registers itself: the runtime that routes the backend's channel messages. */
export interface ChannelHost {
  registerChannel(channel: ChannelSink): number;
  releaseChannel(id: number): void;
}

/** What the runtime hands a channel's messages to. */
export interface ChannelSink {
  receive(index: number, message: unknown): void;
  end(count: number): void;
}

let defaultHostProvider: (() => ChannelHost) | null = null;

/** Set by the page module so that `new Channel()` registers with the page's runtime. */
export function setDefaultChannelHost(provider: () => ChannelHost): void {
  defaultHostProvider = provider;
}

/**
 * A per-call stream from a command to the page. Pass the channel as an argument of the call that
 * streams (`onProgress`, `onToken`); its handler receives the messages in the order the backend sent
 * them, whatever order they arrive in. After the backend's end signal, once every message up to the
 * announced count was handed over, the channel is released and hears nothing more. Messages that
 * arrive before a handler is set wait for it.
 */
export class Channel<T = unknown> implements ChannelSink {
  readonly id: number;
  #handler: ((message: T) => void) | null = null;
  #host: ChannelHost;
  #nextIndex = 0;
  #waiting = new Map<number, T>();
  #endCount: number | null = null;
  #released = false;

  constructor(onmessage?: (message: T) => void, host?: ChannelHost) {
    const resolvedHost = host ?? defaultHostProvider?.();
    if (!resolvedHost) throw new Error('page transport is not available');
    this.#host = resolvedHost;
    this.id = resolvedHost.registerChannel(this);
    if (onmessage) this.#handler = onmessage;
  }

  get onmessage(): ((message: T) => void) | null {
    return this.#handler;
  }

  set onmessage(handler: ((message: T) => void) | null) {
    this.#handler = handler;
    this.#drain();
  }

  /** True once the end was seen and every message before it was handed over. */
  get released(): boolean {
    return this.#released;
  }

  receive(index: number, message: unknown): void {
    // An index already handed over (or beyond a known end) is a repeat; keep the first.
    if (this.#released || index < this.#nextIndex || this.#waiting.has(index)) return;
    if (this.#endCount !== null && index >= this.#endCount) return;
    this.#waiting.set(index, message as T);
    this.#drain();
  }

  end(count: number): void {
    if (this.#released || this.#endCount !== null) return;
    this.#endCount = count;
    for (const index of [...this.#waiting.keys()]) {
      if (index >= count) this.#waiting.delete(index);
    }
    this.#drain();
  }

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  #drain(): void {
    if (this.#handler) {
      while (this.#waiting.has(this.#nextIndex)) {
        const message = this.#waiting.get(this.#nextIndex) as T;
        this.#waiting.delete(this.#nextIndex);
        this.#nextIndex += 1;
        try {
          this.#handler(message);
        } catch (error) {
          // One failing handler call must not stop the messages after it.
          console.error(`channel ${this.id}: handler failed`, error);
        }
      }
    }
    if (this.#endCount !== null && this.#nextIndex >= this.#endCount && !this.#released) {
      this.#released = true;
      this.#host.releaseChannel(this.id);
    }
  }
}
