// The shell's path module (main window only).
import { runtime } from '../page';

/** The user's Documents folder (XDG user dirs on Linux). */
export function documentDir(): Promise<string> {
  return runtime().invoke<string>('plugin:path|resolve_directory', { directory: 'document' });
}

/** The parts joined with the platform's separator. */
export function join(...paths: string[]): Promise<string> {
  return runtime().invoke<string>('plugin:path|join', { paths });
}
