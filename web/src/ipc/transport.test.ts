import { describe, expect, it } from 'vitest';
import { pickTransport, type FetchLike, type PageLocation, type SocketHandlers } from './transport';

interface Sent {
  url: string;
  headers: Record<string, string>;
  body: string | Uint8Array;
}

function fakeFetch(sent: Sent[]): FetchLike {
  return async (url, init) => {
    sent.push({ url, headers: init.headers, body: init.body });
    return { status: 200, text: async () => 'true' };
  };
}

function location(href: string): PageLocation {
  const url = new URL(href);
  return { protocol: url.protocol, host: url.host, origin: url.origin, search: url.search };
}

const jsonBody = { contentType: 'application/json', data: '{}' } as const;

describe('pickTransport', () => {
  it('posts program pages to the ipc scheme with the command in one escaped segment', async () => {
    const sent: Sent[] = [];
    const transport = pickTransport(location('app://localhost/index.html'), fakeFetch(sent), () => {
      throw new Error('the program transport opens no socket');
    });
    transport.start(() => {});
    await expect(transport.post('plugin:dialog|open', jsonBody)).resolves.toEqual({ status: 200, text: 'true' });
    expect(sent).toEqual([
      { url: 'ipc://localhost/plugin%3Adialog%7Copen', headers: { 'Content-Type': 'application/json' }, body: '{}' },
    ]);
  });

  it('posts test shell pages to their own origin with the run secret, after the events socket opened', async () => {
    const sent: Sent[] = [];
    let socketUrl = '';
    let handlers: SocketHandlers | null = null;
    const delivered: unknown[] = [];
    const transport = pickTransport(location('http://127.0.0.1:4321/recorder-bar.html?zarnTestKey=s3cr%2Bt'), fakeFetch(sent), (url, h) => {
      socketUrl = url;
      handlers = h;
    });
    transport.start((raw) => delivered.push(raw));
    expect(socketUrl).toBe('ws://127.0.0.1:4321/events?zarnTestKey=s3cr%2Bt');

    const answer = transport.post('device_id', jsonBody);
    await Promise.resolve();
    expect(sent).toHaveLength(0);
    handlers!.opened();
    await answer;
    expect(sent).toEqual([
      {
        url: 'http://127.0.0.1:4321/ipc/device_id',
        headers: { 'Content-Type': 'application/json', 'Zarn-Test-Key': 's3cr+t' },
        body: '{}',
      },
    ]);

    handlers!.message('{"kind":"event","event":"e","payload":1}');
    expect(delivered).toEqual(['{"kind":"event","event":"e","payload":1}']);
  });

  it('still sends calls when the events socket failed', async () => {
    const sent: Sent[] = [];
    const transport = pickTransport(location('http://127.0.0.1:4321/index.html?zarnTestKey=k'), fakeFetch(sent), (_url, h) => h.closed());
    const originalWarn = console.warn;
    console.warn = () => {};
    transport.start(() => {});
    console.warn = originalWarn;
    await transport.post('device_id', jsonBody);
    expect(sent).toHaveLength(1);
  });

  it('refuses every call from a page of another origin', async () => {
    const transport = pickTransport(location('file:///tmp/index.html'), fakeFetch([]), () => {});
    await expect(transport.post('device_id', jsonBody)).rejects.toThrow('no page transport for origin');
  });
});
