// The shell's application module.
import { runtime } from '../page';

export function getVersion(): Promise<string> {
  return runtime().invoke<string>('plugin:app|version');
}
