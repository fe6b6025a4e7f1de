// The shell's deep-link module: the addresses the program was opened with, and those a second
// launch hands over ("deep-link://new-url").
import { runtime } from '../page';

/** A payload is a list of URL strings (a second launch's hand-over) or one string. */
export function deepLinkUrls(payload: unknown): string[] {
  if (typeof payload === 'string') return [payload];
  if (Array.isArray(payload)) return payload.filter((item): item is string => typeof item === 'string');
  return [];
}

export async function getCurrent(): Promise<string[] | null> {
  const answer = await runtime().invoke<unknown>('plugin:deep-link|get_current');
  return answer === null ? null : deepLinkUrls(answer);
}

/** Hands each opened address to `handler`; resolves with the function that stops listening. */
export function onOpenUrl(handler: (urls: string[]) => void) {
  return runtime().listen<unknown>('deep-link://new-url', (event) => handler(deepLinkUrls(event.payload)));
}
