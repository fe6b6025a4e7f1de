// The shell's dialog module (main window only).
import { runtime } from '../page';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  multiple?: boolean;
  directory?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
}

/** The picked path, the picked paths with `multiple`, or null when the user cancelled. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return runtime().invoke('plugin:dialog|open', { options });
}

/** The chosen path, or null when the user cancelled. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return runtime().invoke('plugin:dialog|save', { options });
}

export async function message(text: string, options: MessageDialogOptions = {}): Promise<void> {
  await runtime().invoke('plugin:dialog|message', { message: text, ...options });
}
