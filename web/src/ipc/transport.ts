// The two roads a call takes, chosen from the page's own origin: the program's custom scheme
// (`app:` pages post to ipc://localhost) and the test shell's loopback HTTP + websocket (`http:`
// pages post to their own origin and hear deliveries on a websocket).

import {
  PROGRAM_IPC_ORIGIN,
  TEST_KEY_HEADER,
  TEST_KEY_QUERY,
  TEST_SHELL_EVENTS_PATH,
  TEST_SHELL_IPC_PATH,
} from './protocol';

export type InvokeBody =
  | { contentType: 'application/json'; data: string }
  | { contentType: 'application/octet-stream'; data: Uint8Array };

/** What came back for one call: the status and the body as text. */
export interface RawAnswer {
  status: number;
  text: string;
}

/** Receives one message of the backend, as an object or as JSON text. */
export type Deliver = (raw: unknown) => void;

export interface Transport {
  /** Sends one call. Resolves with whatever answer came; rejects only when no answer came at all. */
  post(command: string, body: InvokeBody): Promise<RawAnswer>;
  /** Starts handing the backend's messages to `deliver` (the program delivers by script instead). */
  start(deliver: Deliver): void;
}

export type FetchLike = (
  url: string,
  init: { method: string; headers: Record<string, string>; body: string | Uint8Array },
) => Promise<{ status: number; text(): Promise<string> }>;

/** What the test shell transport wants to hear from its websocket. */
export interface SocketHandlers {
  opened(): void;
  message(data: unknown): void;
  /** The socket failed or closed (also when it never opened). */
  closed(): void;
}

/** Opens a websocket to `url` and reports to `handlers` (a browser WebSocket in pages). */
export type SocketFactory = (url: string, handlers: SocketHandlers) => void;

/** The page address parts that decide the transport. */
export interface PageLocation {
  protocol: string;
  host: string;
  origin: string;
  search: string;
}

function invokeAddress(base: string, command: string): string {
  // The command goes into one path segment; ":" and "|" of shell-module names are escaped and the
  // backend decodes the segment.
  return base + encodeURIComponent(command);
}

async function postWith(fetchFn: FetchLike, url: string, body: InvokeBody, extraHeaders: Record<string, string>) {
  const response = await fetchFn(url, {
    method: 'POST',
    headers: { 'Content-Type': body.contentType, ...extraHeaders },
    body: body.data,
  });
  return { status: response.status, text: await response.text() };
}

/** The program's transport: calls to ipc://localhost; deliveries arrive by evaluated script. */
export function programTransport(fetchFn: FetchLike): Transport {
  return {
    post: (command, body) => postWith(fetchFn, invokeAddress(`${PROGRAM_IPC_ORIGIN}/`, command), body, {}),
    start: () => {},
  };
}

/**
 * The test shell's transport. Every call carries the run's secret; deliveries come over one
 * websocket. Calls wait until that socket is open (or has failed), so that an event the backend
 * sends right after `plugin:event|listen` is not sent before the page can hear it.
 */
export function testShellTransport(location: PageLocation, fetchFn: FetchLike, openSocket: SocketFactory): Transport {
  const key = new URLSearchParams(location.search).get(TEST_KEY_QUERY) ?? '';
  const headers: Record<string, string> = key ? { [TEST_KEY_HEADER]: key } : {};
  let socketSettled: Promise<void> = Promise.resolve();

  return {
    async post(command, body) {
      await socketSettled;
      return postWith(fetchFn, invokeAddress(`${location.origin}${TEST_SHELL_IPC_PATH}`, command), body, headers);
    },
    start(deliver) {
      const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
      const url = `${scheme}//${location.host}${TEST_SHELL_EVENTS_PATH}?${TEST_KEY_QUERY}=${encodeURIComponent(key)}`;
      socketSettled = new Promise<void>((resolve) => {
        openSocket(url, {
          opened: resolve,
          message: deliver,
          closed: () => {
            resolve();
            console.warn('page transport: the events socket is closed');
          },
        });
      });
    },
  };
}

/** A transport for a page that is neither the program's nor the test shell's: every call fails. */
function refusingTransport(origin: string): Transport {
  return {
    post: () => Promise.reject(new Error(`no page transport for origin ${origin}`)),
    start: () => {},
  };
}

export function pickTransport(location: PageLocation, fetchFn: FetchLike, openSocket: SocketFactory): Transport {
  switch (location.protocol) {
    case 'app:':
      return programTransport(fetchFn);
    case 'http:':
    case 'https:':
      return testShellTransport(location, fetchFn, openSocket);
    default:
      return refusingTransport(location.origin);
  }
}
