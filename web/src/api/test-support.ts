// A fake backend for the cloud clients' tests: answers commands from a script and records the calls.
import type { Invoke } from '../backend/invoke';

export interface RecordedCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

export function scriptedInvoke(answer: (command: string, args: Record<string, unknown> | undefined, call: number) => unknown) {
  const calls: RecordedCall[] = [];
  const invoke: Invoke = async <T,>(command: string, args?: Record<string, unknown>) => {
    calls.push({ command, args });
    const value = await answer(command, args, calls.length - 1);
    if (value instanceof Error) throw value;
    return value as T;
  };
  return { invoke, calls };
}

/** A bridge answer as `brand_http` gives it. */
export const http = (status: number, body: unknown = '') => ({ status, body: typeof body === 'string' ? body : JSON.stringify(body) });
