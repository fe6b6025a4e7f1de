import { QueryClient } from '@tanstack/react-query';
import { describe, expect, it, vi } from 'vitest';
import { previewQuery, type PreviewSource } from './preview';

const origin = 'https://api.zarn.dev';

function source(fetchBytes: PreviewSource['fetchBytes']): PreviewSource {
  return { apiOrigin: origin, fetchBytes, token: async () => 'tok' };
}

// As the window's client: reads retried and stale after a while unless a read says otherwise.
const client = () => new QueryClient({ defaultOptions: { queries: { retry: 3, retryDelay: 0, staleTime: 0 } } });

describe('PDF previews', () => {
  it.each([
    ['a path of the API, with the token', '/faxes/f1/download/?v=2', `${origin}/faxes/f1/download/?v=2`, { Authorization: 'Bearer tok' }, `${origin}/faxes/f1/download/`, true],
    ['an address elsewhere, without it', 'https://files.example.test/a.pdf?sig=x', 'https://files.example.test/a.pdf?sig=x', {}, 'https://files.example.test/a.pdf', false],
    // A host that merely starts like the API origin is another host.
    ['a look-alike host, without it', 'https://api.zarn.dev.example.test/a.pdf', 'https://api.zarn.dev.example.test/a.pdf', {}, 'https://api.zarn.dev.example.test/a.pdf', false],
  ])('%s', async (_name, path, url, headers, keyed, withToken) => {
    const fetchBytes = vi.fn(async () => new Uint8Array([37, 80, 68, 70]));
    const query = previewQuery(source(fetchBytes), path);
    expect(query.queryKey.slice(0, 2)).toEqual(['pdf-preview', keyed]);
    expect(query.queryKey[3]).toBe(withToken);
    await client().fetchQuery(query);
    expect(fetchBytes).toHaveBeenCalledWith(url, headers);
  });

  it('keys the same file under other queries apart', () => {
    const key = (path: string) => previewQuery(source(vi.fn()), path).queryKey;
    expect(key('/faxes/f1/download/?v=1')[1]).toBe(key('/faxes/f1/download/?v=2')[1]);
    expect(key('/faxes/f1/download/?v=1')[2]).not.toBe(key('/faxes/f1/download/?v=2')[2]);
  });

  it('fetches once and never again while held, even for a new reader', async () => {
    const queries = client();
    const fetchBytes = vi.fn(async () => new Uint8Array([1]));
    const query = previewQuery(source(fetchBytes), '/faxes/f1/download/');
    await queries.fetchQuery(query);
    await queries.fetchQuery(previewQuery(source(fetchBytes), '/faxes/f1/download/'));
    expect(queries.getQueryState(query.queryKey)?.isInvalidated).toBe(false);
    expect(fetchBytes).toHaveBeenCalledTimes(1);
  });

  it('does not fetch again after a failure', async () => {
    const fetchBytes = vi.fn(async () => {
      throw new Error('brand_fetch_bytes: 404');
    });
    await expect(client().fetchQuery(previewQuery(source(fetchBytes), '/faxes/f9/download/'))).rejects.toThrow('404');
    expect(fetchBytes).toHaveBeenCalledTimes(1);
  });
});
