// The cache of server reads shared by every cloud screen.
import { QueryClient, focusManager } from '@tanstack/react-query';
import { QzxApiError, errorText } from './errors';

/** Retried while fewer than 2 failures occurred; a product answer below 500 is never retried. */
export function shouldRetryQuery(failureCount: number, error: unknown): boolean {
  if (error instanceof QzxApiError && error.status < 500) return false;
  return failureCount < 2;
}

export function createQueryClient(warn: (message: string) => void): QueryClient {
  const client = new QueryClient({
    defaultOptions: {
      queries: { staleTime: 30_000, retry: shouldRetryQuery, refetchOnWindowFocus: false },
      mutations: {
        retry: false,
        onError: (error) => warn(`mutation failed: ${errorText(error)}`),
      },
    },
  });
  client.getQueryCache().subscribe((event) => {
    if (event.type === 'updated' && event.action.type === 'error')
      warn(`query ${String(event.query.queryKey[0])} failed: ${errorText(event.action.error)}`);
  });
  return client;
}

/** The window's focus and blur are the cache's focus signal. */
export function followWindowFocus(): () => void {
  return focusManager.setEventListener((setFocused) => {
    const focus = () => setFocused(true);
    const blur = () => setFocused(false);
    window.addEventListener('focus', focus);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('focus', focus);
      window.removeEventListener('blur', blur);
    };
  }) as unknown as () => void;
}
