// The one function the page's modules take to reach the backend, so that tests hand them a fake.
import { invoke as pageInvoke } from '../ipc';

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export const invokeBackend: Invoke = (command, args) => pageInvoke(command, args);

/** Fire and forget: every failure is swallowed. */
export function invokeIgnored(invoke: Invoke, command: string, args?: Record<string, unknown>): void {
  invoke(command, args).catch(() => {});
}
