// The page side of the page transport contract (docs/page-transport.md): addresses, header names and
// the messages the backend delivers. Everything the page and the backend share is named here.

/** Origin of the program's command channel: a call is `POST ipc://localhost/<command>`. */
export const PROGRAM_IPC_ORIGIN = 'ipc://localhost';

/** Path prefix of the test shell's invoke address: `POST <page origin>/ipc/<command>`. */
export const TEST_SHELL_IPC_PATH = '/ipc/';

/** Path of the test shell's websocket that carries events and channel messages. */
export const TEST_SHELL_EVENTS_PATH = '/events';

/**
 * The test shell puts its per-run secret into the page address under this query key; the page sends
 * it back with every call (header below) and when it opens the events socket (same query key, since
 * a browser websocket cannot carry headers).
 */
export const TEST_KEY_QUERY = 'zarnTestKey';
export const TEST_KEY_HEADER = 'Zarn-Test-Key';

/** A channel argument is serialised as this prefix followed by the channel's decimal id. */
export const CHANNEL_PREFIX = '__CHANNEL__:';

/** Name under which the page exposes its delivery entry point to the backend. */
export const GLOBAL_NAME = '__ZARN_IPC__';

export interface EventMessage {
  kind: 'event';
  event: string;
  payload: unknown;
}

export interface ChannelMessage {
  kind: 'channel';
  id: number;
  index: number;
  message: unknown;
}

export interface ChannelEndMessage {
  kind: 'channel-end';
  id: number;
  count: number;
}

export type DeliveryMessage = EventMessage | ChannelMessage | ChannelEndMessage;

/** Shell-module commands of the event module. */
export const EVENT_LISTEN = 'plugin:event|listen';
export const EVENT_UNLISTEN = 'plugin:event|unlisten';
export const EVENT_EMIT = 'plugin:event|emit';

function isIndex(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

/**
 * Checks the shape of a delivered message; anything else is dropped by the caller. The backend is
 * trusted, but a malformed message must not break the delivery of the ones after it.
 */
export function parseDelivery(raw: unknown): DeliveryMessage | null {
  let value = raw;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (typeof value !== 'object' || value === null) return null;
  const message = value as Record<string, unknown>;
  switch (message.kind) {
    case 'event':
      return typeof message.event === 'string'
        ? { kind: 'event', event: message.event, payload: message.payload ?? null }
        : null;
    case 'channel':
      return isIndex(message.id) && isIndex(message.index)
        ? { kind: 'channel', id: message.id, index: message.index, message: message.message ?? null }
        : null;
    case 'channel-end':
      return isIndex(message.id) && isIndex(message.count)
        ? { kind: 'channel-end', id: message.id, count: message.count }
        : null;
    default:
      return null;
  }
}
