// One page's end of the transport: settles calls, routes the backend's deliveries to event listeners
// and channels. A page has one runtime (see index.ts); tests make their own with a fake transport.

import type { ChannelHost, ChannelSink } from './channel';
import { IpcError } from './errors';
import { EVENT_EMIT, EVENT_LISTEN, EVENT_UNLISTEN, parseDelivery } from './protocol';
import type { InvokeBody, Transport } from './transport';

export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer;

export interface IpcEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: IpcEvent<T>) => void;
export type UnlistenFn = () => void;

function encodeArgs(args: InvokeArgs | undefined): InvokeBody {
  if (args instanceof Uint8Array) return { contentType: 'application/octet-stream', data: args };
  if (args instanceof ArrayBuffer) return { contentType: 'application/octet-stream', data: new Uint8Array(args) };
  return { contentType: 'application/json', data: JSON.stringify(args ?? {}) };
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

function describeFailure(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class IpcRuntime implements ChannelHost {
  #transport: Transport;
  #channels = new Map<number, ChannelSink>();
  #nextChannelId = 1;
  #listeners = new Map<string, Map<number, EventHandler<unknown>>>();
  #nextListenerId = 1;

  constructor(transport: Transport) {
    this.#transport = transport;
    transport.start((raw) => this.deliver(raw));
  }

  /** Calls a backend command. Resolves with its JSON reply; rejects with an IpcError carrying its error text. */
  async invoke<T = unknown>(command: string, args?: InvokeArgs): Promise<T> {
    let answer;
    try {
      answer = await this.#transport.post(command, encodeArgs(args));
    } catch (error) {
      throw new IpcError(`${command}: ${describeFailure(error)}`, 0);
    }
    const body = answer.text === '' ? { ok: true as const, value: null } : parseJson(answer.text);
    if (answer.status === 200) {
      if (!body.ok) throw new IpcError(`${command}: reply is not JSON`, answer.status, answer.text);
      return body.value as T;
    }
    if (answer.status === 400 || answer.status === 403 || answer.status === 404) {
      // The error value is a JSON string holding the text; anything else is shown as JSON.
      if (!body.ok) throw new IpcError(answer.text, answer.status, answer.text);
      const text = typeof body.value === 'string' ? body.value : JSON.stringify(body.value);
      throw new IpcError(text, answer.status, body.value);
    }
    throw new IpcError(`${command}: unexpected status ${answer.status}`, answer.status, answer.text);
  }

  /**
   * Hands `handler` every event named `event`, in the order the backend sent them, and tells the
   * backend that this page listens. Resolves with the function that stops listening once the backend
   * knows; rejects (and keeps no listener) when the registration fails.
   */
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    // The handler is in place before the backend hears of it, so no event sent after the
    // registration can slip past it.
    const localId = this.#nextListenerId++;
    let handlers = this.#listeners.get(event);
    if (!handlers) {
      handlers = new Map();
      this.#listeners.set(event, handlers);
    }
    handlers.set(localId, handler as EventHandler<unknown>);
    let eventId: unknown;
    try {
      // The backend answers with its own id of the listener, which unlisten names.
      eventId = await this.invoke(EVENT_LISTEN, { event });
    } catch (error) {
      this.#removeListener(event, localId);
      throw error;
    }
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      this.#removeListener(event, localId);
      // Stopping locally is what matters; the backend forgetting the listener is tidy-up.
      this.invoke(EVENT_UNLISTEN, { event, eventId }).catch(() => {});
    };
  }

  /** Sends an event to every window, this one included. */
  async emit(event: string, payload?: unknown): Promise<void> {
    await this.invoke(EVENT_EMIT, { event, payload: payload ?? null });
  }

  /** The backend's entry point: one event, channel message or channel end. Malformed messages are dropped. */
  deliver(raw: unknown): void {
    const message = parseDelivery(raw);
    if (!message) {
      console.warn('page transport: dropped a malformed delivery');
      return;
    }
    switch (message.kind) {
      case 'event': {
        const handlers = this.#listeners.get(message.event);
        if (!handlers) return;
        for (const handler of [...handlers.values()]) {
          try {
            handler({ event: message.event, payload: message.payload });
          } catch (error) {
            console.error(`event ${message.event}: listener failed`, error);
          }
        }
        return;
      }
      case 'channel':
        this.#channels.get(message.id)?.receive(message.index, message.message);
        return;
      case 'channel-end':
        this.#channels.get(message.id)?.end(message.count);
        return;
    }
  }

  registerChannel(channel: ChannelSink): number {
    const id = this.#nextChannelId++;
    this.#channels.set(id, channel);
    return id;
  }

  releaseChannel(id: number): void {
    this.#channels.delete(id);
  }

  /** Number of channels still registered (released channels are forgotten). */
  get openChannelCount(): number {
    return this.#channels.size;
  }

  #removeListener(event: string, eventId: number): void {
    const handlers = this.#listeners.get(event);
    if (!handlers) return;
    handlers.delete(eventId);
    if (handlers.size === 0) this.#listeners.delete(event);
  }
}
