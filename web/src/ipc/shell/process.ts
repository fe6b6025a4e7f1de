// The shell's process module (main window only): the one granted command restarts the program.
import { runtime } from '../page';

export async function relaunch(): Promise<void> {
  await runtime().invoke('plugin:process|restart');
}
