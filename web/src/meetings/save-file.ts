// Saving a file the cloud sent: a save dialog in the Documents folder, the bytes written where the user
// chose, then the file opened with its default application.
import type { DialogFilter } from '../ipc/shell/dialog';

export interface SaveShell {
  documentDir(): Promise<string>;
  join(...parts: string[]): Promise<string>;
  save(options: { defaultPath: string; filters: DialogFilter[] }): Promise<string | null>;
  writeFile(path: string, bytes: Uint8Array): Promise<void>;
  openPath(path: string): Promise<void>;
}

/**
 * Asks where to save `name`, then fetches, writes and opens it. Returns the saved path, or null when the
 * user cancelled (nothing is fetched then).
 */
export async function saveAndOpen(shell: SaveShell, name: string, filter: DialogFilter, bytes: () => Promise<Uint8Array>): Promise<string | null> {
  const defaultPath = await shell.join(await shell.documentDir(), name);
  const chosen = await shell.save({ defaultPath, filters: [filter] });
  if (chosen === null) return null;
  await shell.writeFile(chosen, await bytes());
  await shell.openPath(chosen);
  return chosen;
}
