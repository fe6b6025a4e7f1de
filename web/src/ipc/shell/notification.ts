// The shell's notification module (main window only).
import { runtime } from '../page';

export type PermissionState = 'granted' | 'denied' | 'default';

export interface NotificationOptions {
  title: string;
  body?: string;
}

export function isPermissionGranted(): Promise<boolean> {
  return runtime().invoke('plugin:notification|is_permission_granted');
}

export function requestPermission(): Promise<PermissionState> {
  return runtime().invoke('plugin:notification|request_permission');
}

export async function sendNotification(options: NotificationOptions): Promise<void> {
  await runtime().invoke('plugin:notification|notify', { options });
}
