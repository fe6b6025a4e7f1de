// The bytes of a product file shown as a preview: fetched once through the bridge's byte fetch, with the
// bearer token only for addresses of the API origin, kept as long as the cache holds them (a file at an
// address does not change) and not fetched again after a failure until the user asks.
import { previewKey } from '../modules/records';

export interface PreviewSource {
  apiOrigin: string;
  fetchBytes(url: string, headers: Record<string, string>): Promise<Uint8Array>;
  token(): Promise<string | null>;
}

/** A path of the API, or an address, as the address fetched. */
export const previewAddress = (apiOrigin: string, pathOrUrl: string) => (/^https?:\/\//i.test(pathOrUrl) ? pathOrUrl : `${apiOrigin}${pathOrUrl}`);

export function previewQuery(source: PreviewSource, pathOrUrl: string) {
  const url = previewAddress(source.apiOrigin, pathOrUrl);
  const withToken = url.startsWith(`${source.apiOrigin}/`);
  return {
    queryKey: ['pdf-preview', ...previewKey(url, withToken)] as const,
    queryFn: async () => {
      const token = withToken ? await source.token() : null;
      return source.fetchBytes(url, token ? { Authorization: `Bearer ${token}` } : {});
    },
    staleTime: Infinity,
    retry: false,
    refetchOnMount: false,
    refetchOnReconnect: false,
    refetchOnWindowFocus: false,
  };
}
