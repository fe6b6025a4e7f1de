import { describe, expect, it, vi } from 'vitest';
import { Channel } from './channel';
import { IpcError } from './errors';
import { IpcRuntime } from './runtime';
import { FakeTransport } from './fake-transport.test-support';

function setup() {
  const transport = new FakeTransport();
  const runtime = new IpcRuntime(transport);
  return { transport, runtime };
}

describe('invoke', () => {
  it('sends the arguments as JSON and resolves with the reply', async () => {
    const { transport, runtime } = setup();
    transport.answer = () => ({ status: 200, text: '{"device_name":"box","os":"Linux"}' });
    await expect(runtime.invoke('device_info', { outputDir: '/tmp' })).resolves.toEqual({ device_name: 'box', os: 'Linux' });
    expect(transport.calls[0]).toMatchObject({
      command: 'device_info',
      body: { contentType: 'application/json', data: '{"outputDir":"/tmp"}' },
    });
  });

  it('sends no arguments as an empty object and reads an empty reply as null', async () => {
    const { transport, runtime } = setup();
    transport.answer = () => ({ status: 200, text: '' });
    await expect(runtime.invoke('recorder_bar_hide')).resolves.toBeNull();
    expect(transport.calls[0].args).toEqual({});
  });

  it('sends bytes as an octet stream', async () => {
    const { transport, runtime } = setup();
    await runtime.invoke('save_bytes', new Uint8Array([1, 2, 3]).buffer);
    expect(transport.calls[0].body).toEqual({ contentType: 'application/octet-stream', data: new Uint8Array([1, 2, 3]) });
  });

  it.each([
    [400, '"brand_net: host not allowed: evil.example"', 'brand_net: host not allowed: evil.example'],
    [403, '"Command plugin:fs|read_file not allowed by ACL"', 'Command plugin:fs|read_file not allowed by ACL'],
    [404, '"Command nope not found"', 'Command nope not found'],
    [400, '{"code":7}', '{"code":7}'],
    [400, 'plain text, not JSON', 'plain text, not JSON'],
    [500, '', 'cmd: unexpected status 500'],
  ])('status %i with body %s rejects with the text', async (status, text, expected) => {
    const { transport, runtime } = setup();
    transport.answer = () => ({ status, text });
    const error = await runtime.invoke('cmd').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(IpcError);
    expect((error as IpcError).message).toBe(expected);
    expect(String(error)).toBe(expected);
    expect((error as IpcError).status).toBe(status);
  });

  it('rejects with the failure when no answer came', async () => {
    const { transport, runtime } = setup();
    transport.answer = () => Promise.reject(new TypeError('Load failed'));
    await expect(runtime.invoke('device_id')).rejects.toMatchObject({ message: 'device_id: Load failed', status: 0 });
  });
});

describe('channels', () => {
  it('is passed as its reference and hands messages over in index order', async () => {
    const { transport, runtime } = setup();
    const received: number[] = [];
    const channel = new Channel<{ n: number }>((m) => received.push(m.n), runtime);
    await runtime.invoke('download_model', { id: 'tiny', onProgress: channel });
    expect(transport.calls[0].args).toEqual({ id: 'tiny', onProgress: `__CHANNEL__:${channel.id}` });

    for (const index of [2, 0, 3, 1]) {
      transport.deliver({ kind: 'channel', id: channel.id, index, message: { n: index } });
    }
    expect(received).toEqual([0, 1, 2, 3]);
  });

  it('keeps the first copy of a repeated index', () => {
    const { transport, runtime } = setup();
    const received: string[] = [];
    const channel = new Channel<string>((m) => received.push(m), runtime);
    transport.deliver({ kind: 'channel', id: channel.id, index: 1, message: 'b' });
    transport.deliver({ kind: 'channel', id: channel.id, index: 1, message: 'B' });
    transport.deliver({ kind: 'channel', id: channel.id, index: 0, message: 'a' });
    transport.deliver({ kind: 'channel', id: channel.id, index: 0, message: 'A' });
    expect(received).toEqual(['a', 'b']);
  });

  it('is released only after every message up to the end count was handed over', () => {
    const { transport, runtime } = setup();
    const received: string[] = [];
    const channel = new Channel<string>((m) => received.push(m), runtime);
    transport.deliver({ kind: 'channel', id: channel.id, index: 0, message: 'a' });
    transport.deliver({ kind: 'channel-end', id: channel.id, count: 3 });
    expect(channel.released).toBe(false);
    transport.deliver({ kind: 'channel', id: channel.id, index: 2, message: 'c' });
    expect(received).toEqual(['a']);
    transport.deliver({ kind: 'channel', id: channel.id, index: 1, message: 'b' });
    expect(received).toEqual(['a', 'b', 'c']);
    expect(channel.released).toBe(true);
    expect(runtime.openChannelCount).toBe(0);

    transport.deliver({ kind: 'channel', id: channel.id, index: 3, message: 'late' });
    expect(received).toEqual(['a', 'b', 'c']);
  });

  it('is released at once by an end with count 0, and drops messages beyond the count', () => {
    const { transport, runtime } = setup();
    const empty = new Channel<string>(() => {}, runtime);
    transport.deliver({ kind: 'channel-end', id: empty.id, count: 0 });
    expect(empty.released).toBe(true);

    const received: string[] = [];
    const short = new Channel<string>((m) => received.push(m), runtime);
    transport.deliver({ kind: 'channel', id: short.id, index: 1, message: 'beyond' });
    transport.deliver({ kind: 'channel-end', id: short.id, count: 1 });
    transport.deliver({ kind: 'channel', id: short.id, index: 0, message: 'only' });
    expect(received).toEqual(['only']);
    expect(runtime.openChannelCount).toBe(0);
  });

  it('keeps messages until a handler is set', () => {
    const { transport, runtime } = setup();
    const channel = new Channel<number>(undefined, runtime);
    transport.deliver({ kind: 'channel', id: channel.id, index: 1, message: 11 });
    transport.deliver({ kind: 'channel', id: channel.id, index: 0, message: 10 });
    transport.deliver({ kind: 'channel-end', id: channel.id, count: 2 });
    expect(channel.released).toBe(false);
    const received: number[] = [];
    channel.onmessage = (m) => received.push(m);
    expect(received).toEqual([10, 11]);
    expect(channel.released).toBe(true);
  });

  it('goes on after a handler throws', () => {
    const { transport, runtime } = setup();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const received: number[] = [];
    const channel = new Channel<number>((m) => {
      received.push(m);
      if (m === 0) throw new Error('boom');
    }, runtime);
    transport.deliver({ kind: 'channel', id: channel.id, index: 0, message: 0 });
    transport.deliver({ kind: 'channel', id: channel.id, index: 1, message: 1 });
    expect(received).toEqual([0, 1]);
    expect(errors).toHaveBeenCalledOnce();
    errors.mockRestore();
  });

  it('routes each channel its own messages', () => {
    const { transport, runtime } = setup();
    const first: string[] = [];
    const second: string[] = [];
    const a = new Channel<string>((m) => first.push(m), runtime);
    const b = new Channel<string>((m) => second.push(m), runtime);
    expect(a.id).not.toBe(b.id);
    transport.deliver({ kind: 'channel', id: b.id, index: 0, message: 'to b' });
    transport.deliver({ kind: 'channel', id: a.id, index: 0, message: 'to a' });
    expect(first).toEqual(['to a']);
    expect(second).toEqual(['to b']);
  });
});

describe('events', () => {
  it('registers with the backend and delivers events in the order sent', async () => {
    const { transport, runtime } = setup();
    const seen: unknown[] = [];
    await runtime.listen<{ phase: string }>('recording:state', (e) => seen.push(e.payload.phase));
    expect(transport.calls[0]).toMatchObject({ command: 'plugin:event|listen', args: { event: 'recording:state' } });
    expect(transport.calls[0].args).toEqual({ event: 'recording:state' });

    transport.deliver({ kind: 'event', event: 'recording:state', payload: { phase: 'starting' } });
    transport.deliver({ kind: 'event', event: 'other', payload: { phase: 'not mine' } });
    transport.deliver('{"kind":"event","event":"recording:state","payload":{"phase":"recording"}}');
    expect(seen).toEqual(['starting', 'recording']);
  });

  it('stops delivering after unlisten and tells the backend', async () => {
    const { transport, runtime } = setup();
    const first: unknown[] = [];
    const second: unknown[] = [];
    let backendId = 70;
    transport.answer = (command) => ({ status: 200, text: command === 'plugin:event|listen' ? String(++backendId) : 'null' });
    const unlistenFirst = await runtime.listen('tray:join', (e) => first.push(e.payload));
    await runtime.listen('tray:join', (e) => second.push(e.payload));

    transport.deliver({ kind: 'event', event: 'tray:join', payload: 1 });
    unlistenFirst();
    unlistenFirst();
    transport.deliver({ kind: 'event', event: 'tray:join', payload: 2 });

    expect(first).toEqual([1]);
    expect(second).toEqual([1, 2]);
    const unlistens = transport.calls.filter((c) => c.command === 'plugin:event|unlisten');
    expect(unlistens).toHaveLength(1);
    // The backend's own id of the first listener.
    expect(unlistens[0].args).toEqual({ event: 'tray:join', eventId: 71 });
  });

  it('keeps no listener when the registration fails', async () => {
    const { transport, runtime } = setup();
    transport.answer = () => ({ status: 403, text: '"Command plugin:event|listen not allowed by ACL"' });
    const seen: unknown[] = [];
    await expect(runtime.listen('x', (e) => seen.push(e.payload))).rejects.toThrow('not allowed by ACL');
    transport.deliver({ kind: 'event', event: 'x', payload: 1 });
    expect(seen).toEqual([]);
  });

  it('emits through the event module', async () => {
    const { transport, runtime } = setup();
    await runtime.emit('settings:autopilot-changed');
    await runtime.emit('named', { a: 1 });
    expect(transport.calls.map((c) => [c.command, c.args])).toEqual([
      ['plugin:event|emit', { event: 'settings:autopilot-changed', payload: null }],
      ['plugin:event|emit', { event: 'named', payload: { a: 1 } }],
    ]);
  });

  it('drops malformed deliveries and goes on', async () => {
    const { transport, runtime } = setup();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const seen: unknown[] = [];
    await runtime.listen('e', (e) => seen.push(e.payload));
    for (const bad of ['{not json', 42, null, { kind: 'event' }, { kind: 'channel', id: -1, index: 0 }, { kind: 'what' }]) {
      transport.deliver(bad);
    }
    transport.deliver({ kind: 'event', event: 'e', payload: 'fine' });
    expect(seen).toEqual(['fine']);
    expect(warn).toHaveBeenCalledTimes(6);
    warn.mockRestore();
  });
});
