// The shell's window module: the calling window, whose label the backend takes from the web view
// that sends the call (a page never names a window).
import { runtime } from '../page';

export async function isVisible(): Promise<boolean> {
  return runtime().invoke<boolean>('plugin:window|is_visible');
}

export async function isMinimized(): Promise<boolean> {
  return runtime().invoke<boolean>('plugin:window|is_minimized');
}

/** Resizes the window to `width` by `height` logical pixels. */
export async function setSize(width: number, height: number): Promise<void> {
  await runtime().invoke('plugin:window|set_size', { width, height });
}

export async function minimize(): Promise<void> {
  await runtime().invoke('plugin:window|minimize');
}

/** Starts moving the window with the pointer (call it on a primary-button press). */
export async function startDragging(): Promise<void> {
  await runtime().invoke('plugin:window|start_dragging');
}

/**
 * Calls `handler` with true when the window gains the focus and false when it loses it. The page's
 * own focus and blur events carry the toplevel's focus in both web views.
 */
export function onFocusChanged(handler: (focused: boolean) => void): () => void {
  const focus = () => handler(true);
  const blur = () => handler(false);
  window.addEventListener('focus', focus);
  window.addEventListener('blur', blur);
  return () => {
    window.removeEventListener('focus', focus);
    window.removeEventListener('blur', blur);
  };
}
