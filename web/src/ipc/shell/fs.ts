// The shell's file module (main window only). Every path is checked by the backend against the
// window's scopes after "." and ".." are resolved; contents travel as standard Base64.
import { runtime } from '../page';

export function bytesToBase64(bytes: Uint8Array): string {
  let text = '';
  const chunk = 32768;
  for (let at = 0; at < bytes.length; at += chunk) text += String.fromCharCode(...bytes.subarray(at, at + chunk));
  return btoa(text);
}

export function base64ToBytes(base64: string): Uint8Array {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

export async function readFile(path: string): Promise<Uint8Array> {
  return base64ToBytes(await runtime().invoke<string>('plugin:fs|read_file', { path }));
}

export async function writeFile(path: string, contents: Uint8Array): Promise<void> {
  await runtime().invoke('plugin:fs|write_file', { path, contents: bytesToBase64(contents) });
}

/** An open file for streamed writes: `write` appends, `close` ends it. */
export interface WritableFile {
  write(data: Uint8Array): Promise<void>;
  close(): Promise<void>;
}

/** Creates (or truncates) `path` for writing. */
export async function create(path: string): Promise<WritableFile> {
  const rid = await runtime().invoke<number>('plugin:fs|open', {
    path,
    options: { write: true, create: true, truncate: true },
  });
  return {
    write: async (data) => {
      await runtime().invoke('plugin:fs|write', { rid, data: bytesToBase64(data) });
    },
    close: async () => {
      await runtime().invoke('plugin:resources|close', { rid });
    },
  };
}
