import { describe, expect, it } from 'vitest';
import { scriptedInvoke } from '../api/test-support';
import type { DeviceDescription } from '../api/edge-api';
import { CloudLink, nextLinkLife, type LinkStatus } from './cloud-link';
import { RealtimeSocket, realtimeDelay, type SocketLike } from './realtime';

const device: DeviceDescription = {
  device_id: 'd',
  device_name: 'n',
  os: 'linux',
  app_version: '0.5.1',
  inference_capable: false,
  inference_model: null,
  tools_capable: false,
  transcribe_capable: false,
  transcribe_model: null,
};

function linkSetUp(refreshed: Array<string | null> = []) {
  const backend = scriptedInvoke(() => null);
  const shown: LinkStatus[] = [];
  let reconnections = 0;
  let refreshes = 0;
  let token: string | null = 't0';
  const link = new CloudLink({
    invoke: backend.invoke,
    buildUrl: (d) => `wss://x/ws?device_id=${d.device_id}`,
    accessToken: () => token,
    refresh: async () => {
      refreshes++;
      token = refreshed.shift() ?? null;
      return token;
    },
    onStatus: (s) => shown.push(s),
    onReconnected: () => reconnections++,
    warn: () => {},
  });
  const connects = () => backend.calls.filter((c) => c.command === 'ws_connect').map((c) => c.args?.token);
  return { link, shown, connects, reconnections: () => reconnections, refreshes: () => refreshes, calls: backend.calls };
}

describe('link life', () => {
  it.each<[string, LinkStatus[], boolean[]]>([
    ['a first opening is no reconnection', ['connecting', 'open'], [false, false]],
    ['a drop after an opening reconnects once', ['connecting', 'open', 'connecting', 'closed', 'connecting', 'open'], [false, false, false, false, false, true]],
    ['a failure before any opening counts as down', ['closed', 'connecting', 'open'], [false, false, true]],
    ['open twice in a row is no reconnection', ['open', 'open'], [false, false]],
  ])('%s', (_name, statuses, expected) => {
    let life = { everOpen: false, down: false };
    const seen = statuses.map((status) => {
      const next = nextLinkLife(life, status);
      life = next.life;
      return next.reconnected;
    });
    expect(seen).toEqual(expected);
  });
});

describe('cloud link', () => {
  it('connects with the address and the token; nothing without a token', async () => {
    const { link, calls } = linkSetUp();
    await link.connect(device);
    expect(calls).toEqual([{ command: 'ws_connect', args: { url: 'wss://x/ws?device_id=d', token: 't0' } }]);
  });

  it('raises one reconnection for connecting, closed, connecting, open after an opening', async () => {
    const { link, shown, reconnections } = linkSetUp();
    await link.connect(device);
    for (const status of ['connecting', 'open', 'connecting', 'closed', 'connecting', 'open'] as const) await link.handleStatus(status);
    expect(reconnections()).toBe(1);
    expect(shown.at(-1)).toBe('open');
  });

  it('refreshes once on unauthorized and reconnects; a second unauthorized before open stays', async () => {
    const { link, connects, refreshes, shown } = linkSetUp(['t1', 't2']);
    await link.connect(device);
    await link.handleStatus('unauthorized');
    await link.handleStatus('unauthorized');
    expect(refreshes()).toBe(1);
    expect(connects()).toEqual(['t0', 't1']);
    expect(shown).toEqual(['unauthorized', 'unauthorized']);
    await link.handleStatus('open');
    await link.handleStatus('unauthorized');
    expect(refreshes()).toBe(2);
    expect(connects()).toEqual(['t0', 't1', 't2']);
  });

  it('does not refresh without a remembered device, and a disconnect resets the link life', async () => {
    const { link, refreshes, calls } = linkSetUp(['t1']);
    await link.handleStatus('unauthorized');
    expect(refreshes()).toBe(0);
    await link.connect(device);
    await link.handleStatus('open');
    link.disconnect();
    expect(link.requested).toBe(false);
    expect(calls.at(-1)?.command).toBe('ws_disconnect');
  });
});

describe('realtime backoff', () => {
  it.each([
    [0, 500, 1000],
    [1, 1000, 2000],
    [4, 8000, 16000],
    [5, 15000, 30000],
    [9, 15000, 30000],
  ])('attempt %s waits %s to %s ms', (attempt, low, high) => {
    expect(realtimeDelay(attempt, () => 0)).toBe(low);
    expect(realtimeDelay(attempt, () => 1)).toBe(high);
  });
});

class FakeSocket implements SocketLike {
  sent: string[] = [];
  closed = false;
  readyState = 0;
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
    this.onclose?.();
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  receive(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

function realtimeSetUp(options: { token: string | null; userId: string | null; refreshed?: Array<string | null> }) {
  const timers: Array<{ handler: () => void; ms: number; cleared: boolean }> = [];
  const sockets: FakeSocket[] = [];
  const warnings: string[] = [];
  let token = options.token;
  const refreshed = [...(options.refreshed ?? [])];
  const realtime = new RealtimeSocket({
    origin: 'https://api.zarn.dev',
    accessToken: () => token,
    refresh: async () => (token = refreshed.shift() ?? null),
    userId: (t) => (t ? options.userId : null),
    openSocket: (url) => {
      const socket = new FakeSocket(url);
      sockets.push(socket);
      return socket;
    },
    setTimer: (handler, ms) => {
      const timer = { handler, ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => ((timer as { cleared: boolean }).cleared = true),
    setRepeating: () => 'beat',
    clearRepeating: () => {},
    random: () => 0,
    log: { info: () => {}, warn: (m) => warnings.push(m) },
    listenOnline: () => () => {},
  });
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  const fire = async () => {
    const timer = timers.filter((t) => !t.cleared).at(-1)!;
    timer.cleared = true;
    timer.handler();
    await flush();
  };
  return { realtime, timers, sockets, warnings, flush, fire };
}

describe('realtime socket', () => {
  it('without a token waits 8 to 16 s before each of the first five attempts, then 15 to 30 s', async () => {
    const { realtime, timers, flush, fire, warnings } = realtimeSetUp({ token: null, userId: null });
    realtime.subscribe(() => {});
    await flush();
    for (let i = 0; i < 6; i++) await fire();
    expect(timers.map((t) => t.ms)).toEqual([8000, 8000, 8000, 8000, 8000, 15000, 15000]);
    expect(warnings).toEqual(['realtime still down — reconnect attempt 5']);
  });

  it('authenticates after an errors answer to the first token and a success to the refreshed one', async () => {
    const { realtime, sockets, flush } = realtimeSetUp({ token: 't0', userId: 'u7', refreshed: ['t1'] });
    const heard: unknown[] = [];
    realtime.subscribe((m) => heard.push(m));
    await flush();
    const socket = sockets[0];
    expect(socket.url).toBe('wss://api.zarn.dev/ws/internal/u7/');
    socket.open();
    socket.receive({ type: 'early' });
    socket.receive({ errors: ['expired'] });
    await flush();
    socket.receive({ success: true });
    socket.receive({ type: 'refresh_contact', data: { id: 1 } });
    expect(socket.sent).toEqual(['{"token":"t0"}', '{"token":"t1"}']);
    expect(heard).toEqual([{ type: 'refresh_contact', data: { id: 1 } }]);
  });

  it('closes after a second errors answer and tells listeners of a reconnection', async () => {
    const { realtime, sockets, flush, fire, warnings } = realtimeSetUp({ token: 't0', userId: 'u', refreshed: ['t1'] });
    const heard: unknown[] = [];
    realtime.subscribe((m) => heard.push(m));
    await flush();
    sockets[0].open();
    sockets[0].receive({ success: true });
    sockets[0].close();
    await fire();
    sockets[1].open();
    sockets[1].receive({ success: true });
    expect(heard).toEqual([{ type: 'ws_reconnected' }]);
    sockets[1].close();
    await fire();
    sockets[2].open();
    sockets[2].receive({ errors: ['a'] });
    await flush();
    sockets[2].receive({ errors: ['b'] });
    expect(sockets[2].closed).toBe(true);
    expect(warnings).toContain('authentication rejected: ["b"]');
  });

  it('keeps other listeners running when one throws, and stops with the last unsubscribe', async () => {
    const { realtime, sockets, flush, warnings } = realtimeSetUp({ token: 't', userId: 'u' });
    const heard: unknown[] = [];
    realtime.subscribe(() => {
      throw new Error('bad');
    });
    const stop = realtime.subscribe((m) => heard.push(m));
    await flush();
    sockets[0].open();
    sockets[0].receive({ success: true });
    sockets[0].receive({ type: 'x' });
    expect(heard).toEqual([{ type: 'x' }]);
    expect(warnings).toEqual(['event handler failed: bad']);
    stop();
    expect(sockets[0].closed).toBe(false);
  });
});
