// Opening links and paths with the system's handlers. The shell's own opener module is granted to no
// window; these go through the program's own commands, which check the scheme or the path first.
import { runtime } from '../page';

/** Opens an http, https, mailto or plain-number tel address in the default handler. */
export async function openUrl(url: string): Promise<void> {
  await runtime().invoke('open_in_default_browser', { url });
}

/** Opens an existing absolute path with its default application. */
export async function openPath(path: string): Promise<void> {
  await runtime().invoke('open_path', { path });
}
