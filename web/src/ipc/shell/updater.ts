// The shell's updater module (main window only). `check` reads the configured manifest; installing
// in place is not offered on Linux, where the backend answers `downloadAndInstall` with an error.
import type { Channel } from '../channel';
import { runtime } from '../page';

export interface Update {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

/** The update the manifest offers, or null when this version is current. */
export function check(): Promise<Update | null> {
  return runtime().invoke<Update | null>('plugin:updater|check');
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export async function downloadAndInstall(onEvent: Channel<DownloadEvent>): Promise<void> {
  await runtime().invoke('plugin:updater|download_and_install', { onEvent });
}
