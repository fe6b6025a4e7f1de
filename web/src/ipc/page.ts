// The page's one runtime. It is created when this module loads in a page: it picks the transport
// from the page's origin and exposes `window.__ZARN_IPC__.deliver`, through which the program hands
// over events and channel messages.

import { setDefaultChannelHost } from './channel';
import { GLOBAL_NAME } from './protocol';
import { IpcRuntime } from './runtime';
import { pickTransport } from './transport';

declare global {
  interface Window {
    [GLOBAL_NAME]?: { deliver(message: unknown): void };
  }
}

let pageRuntime: IpcRuntime | null = null;

/** The page's runtime, created on first use. Throws outside a page (no window). */
export function runtime(): IpcRuntime {
  if (pageRuntime) return pageRuntime;
  if (typeof window === 'undefined') throw new Error('page transport is not available outside a page');
  const created = new IpcRuntime(
    pickTransport(
      window.location,
      (url, init) => fetch(url, init as RequestInit),
      (url, handlers) => {
        const socket = new WebSocket(url);
        socket.onopen = () => handlers.opened();
        socket.onmessage = (event) => handlers.message(event.data);
        socket.onerror = () => handlers.closed();
        socket.onclose = () => handlers.closed();
      },
    ),
  );
  window[GLOBAL_NAME] = { deliver: (message: unknown) => created.deliver(message) };
  pageRuntime = created;
  return created;
}

setDefaultChannelHost(runtime);
if (typeof window !== 'undefined') runtime();
