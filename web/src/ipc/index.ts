// The one module every page uses to reach the backend (contract: docs/page-transport.md).
//
//   const version = await invoke<string>('plugin:app|version');
//   const unlisten = await listen<RecordingState>('recording:state', (e) => show(e.payload));
//   const progress = new Channel<{ downloaded: number; total: number }>((p) => draw(p));
//   await invoke('download_model', { id, onProgress: progress });

import { runtime } from './page';
import type { EventHandler, InvokeArgs, UnlistenFn } from './runtime';

export { Channel } from './channel';
export { IpcError } from './errors';
export { runtime } from './page';
export type { EventHandler, InvokeArgs, IpcEvent, UnlistenFn } from './runtime';

/** Calls a backend command; rejects with an IpcError whose message is the command's error text. */
export function invoke<T = unknown>(command: string, args?: InvokeArgs): Promise<T> {
  return runtime().invoke<T>(command, args);
}

/** Listens to a backend event; resolves with the function that stops listening. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return runtime().listen<T>(event, handler);
}

/** Sends an event to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return runtime().emit(event, payload);
}

export * as app from './shell/app';
export * as deepLink from './shell/deep-link';
export * as dialog from './shell/dialog';
export * as fs from './shell/fs';
export * as notification from './shell/notification';
export * as opener from './shell/opener';
export * as path from './shell/path';
export * as process from './shell/process';
export * as updater from './shell/updater';
export * as shellWindow from './shell/window';
