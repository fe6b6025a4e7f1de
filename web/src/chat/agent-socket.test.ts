import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AgentSocket, createTokenProvider, reconnectDelay, type SocketError, type SocketStatus, type WebSocketLike } from './agent-socket';

class FakeWebSocket implements WebSocketLike {
  sent: Array<Record<string, unknown>> = [];
  readyState = 0;
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {}
  send(data: string) {
    this.sent.push(JSON.parse(data) as Record<string, unknown>);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
  receive(frame: unknown) {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
}

function harness(random = () => 0.5) {
  const sockets: FakeWebSocket[] = [];
  const statuses: Array<[SocketStatus, SocketError | null]> = [];
  const frames: unknown[] = [];
  let ids = 0;
  const socket = new AgentSocket({
    url: 'wss://api.zarn.dev/ws',
    token: async () => 'tok',
    open: (url, protocols) => {
      const one = new FakeWebSocket(url, protocols);
      sockets.push(one);
      return one;
    },
    timers: { setTimeout: (h, ms) => setTimeout(h, ms), clearTimeout: (t) => clearTimeout(t as number) },
    setRepeating: (h, ms) => setInterval(h, ms),
    clearRepeating: (t) => clearInterval(t as number),
    random,
    newId: () => `submit-${++ids}`,
    onFrame: (frame) => frames.push(frame),
    onStatus: (status, error) => statuses.push([status, error]),
    warn: () => {},
  });
  const latest = () => sockets[sockets.length - 1]!;
  return { socket, sockets, statuses, frames, latest };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('reconnectDelay', () => {
  it.each([
    [0, 0, 750],
    [0, 1, 1000],
    [3, 0.5, 7000],
    [4, 1, 16_000],
    [5, 1, 30_000],
    [9, 0, 22_500],
  ])('attempt %s, random %s → %s ms', (attempt, random, expected) => {
    expect(reconnectDelay(attempt, () => random)).toBe(expected);
  });
});

describe('the agent chat socket', () => {
  it('opens with the token subprotocol pair and subscribes the wanted rooms on every open', async () => {
    const { socket, latest } = harness();
    socket.want('r1');
    socket.connect();
    socket.connect();
    await vi.advanceTimersByTimeAsync(0);
    expect(latest().protocols).toEqual(['zarn-token', 'tok']);
    latest().open();
    expect(latest().sent).toEqual([{ action: 'subscribe', room_id: 'r1' }]);
    socket.want('r1');
    expect(latest().sent).toHaveLength(1);
    latest().drop();
    await vi.advanceTimersByTimeAsync(1000);
    latest().open();
    expect(latest().sent).toEqual([{ action: 'subscribe', room_id: 'r1' }]);
  });

  it('pings every 30 seconds while open', async () => {
    const { socket, latest } = harness();
    socket.connect();
    await vi.advanceTimersByTimeAsync(0);
    latest().open();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(latest().sent).toEqual([{ action: 'ping' }, { action: 'ping' }]);
  });

  it('tries ten reconnections with a growing wait, then stays in error until reconnected by hand', async () => {
    const { socket, sockets, statuses, latest } = harness(() => 1);
    socket.connect();
    await vi.advanceTimersByTimeAsync(0);
    latest().open();
    latest().drop();
    const waits = [1000, 2000, 4000, 8000, 16_000, 30_000, 30_000, 30_000, 30_000, 30_000];
    for (const wait of waits) {
      const before = sockets.length;
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(sockets).toHaveLength(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(sockets).toHaveLength(before + 1);
      latest().drop();
    }
    expect(statuses.at(-1)).toEqual(['error', { code: 'reconnect_exhausted', message: 'Could not reconnect.' }]);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(sockets).toHaveLength(11);
    socket.reconnect();
    await vi.advanceTimersByTimeAsync(0);
    expect(sockets).toHaveLength(12);
    latest().open();
    expect(statuses.at(-1)).toEqual(['connected', null]);
  });

  it('an open resets the attempts; a disconnect by the user does not retry', async () => {
    const { socket, sockets, latest } = harness(() => 1);
    socket.connect();
    await vi.advanceTimersByTimeAsync(0);
    latest().drop();
    await vi.advanceTimersByTimeAsync(1000);
    latest().drop();
    await vi.advanceTimersByTimeAsync(2000);
    latest().open();
    latest().drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets).toHaveLength(4);
    socket.disconnect();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sockets).toHaveLength(4);
  });

  it('resubscribes a room the server unsubscribed while it is still wanted', async () => {
    const { socket, latest } = harness();
    socket.want('r1');
    socket.want('r2');
    socket.connect();
    await vi.advanceTimersByTimeAsync(0);
    latest().open();
    latest().receive({ type: 'subscribed', room_id: 'r1' });
    latest().receive({ type: 'subscribed', room_id: 'r2' });
    socket.release('r2');
    latest().receive({ type: 'unsubscribed', room_id: 'r1' });
    latest().receive({ type: 'unsubscribed', room_id: 'r2' });
    expect(latest().sent.slice(2)).toEqual([
      { action: 'unsubscribe', room_id: 'r2' },
      { action: 'subscribe', room_id: 'r1' },
    ]);
  });

  it.each([
    ['an acknowledgement', (s: FakeWebSocket) => s.receive({ type: 'steering_ack', submit_id: 'submit-1', success: true, revision: 4 }), 0, { outcome: 'ok', revision: 4, value: undefined }],
    ['a refusal', (s: FakeWebSocket) => s.receive({ type: 'steering_ack', submit_id: 'submit-1', success: false, code: 'stale' }), 0, { outcome: 'rejected', code: 'stale', error: 'Command rejected' }],
    ['silence', () => {}, 20_000, { outcome: 'outcome_unknown', message: 'No acknowledgement received. Refresh before trying again.' }],
    ['a lost connection', (s: FakeWebSocket) => s.drop(), 0, { outcome: 'outcome_unknown', message: 'Connection lost. Refresh before trying again.' }],
  ])('a card submission answered by %s', async (_name, answer, wait, expected) => {
    const { socket, latest } = harness();
    socket.want('r1');
    socket.connect();
    await vi.advanceTimersByTimeAsync(0);
    latest().open();
    latest().receive({ type: 'subscribed', room_id: 'r1' });
    const outcome = socket.submit('r1', { action: 'card_action', card_id: 'c1' });
    expect(latest().sent.at(-1)).toEqual({ action: 'card_action', card_id: 'c1', room_id: 'r1', submit_id: 'submit-1' });
    answer(latest());
    await vi.advanceTimersByTimeAsync(wait);
    expect(await outcome).toEqual(expected);
  });

  it('refuses a submission for a room that is not subscribed', async () => {
    const { socket, latest } = harness();
    socket.connect();
    await vi.advanceTimersByTimeAsync(0);
    latest().open();
    expect(await socket.submit('r9', { action: 'form_submit' })).toEqual({ outcome: 'not_connected' });
  });
});

describe('the token provider', () => {
  const jwt = (exp: number) => `h.${btoa(JSON.stringify({ exp })).replace(/=+$/, '')}.s`;
  const NOW = 1_700_000_000_000;

  it.each<[string, string | null, string | null, string[]]>([
    ['a token living long enough is handed out, then refreshed for the next connection', jwt(NOW / 1000 + 600), 'new', ['current', 'new']],
    ['a token expiring within 60 s is refreshed at once', jwt(NOW / 1000 + 30), 'new', ['new', 'new']],
    ['a failed refresh falls back to the current token', jwt(NOW / 1000 + 30), null, ['current', 'current']],
  ])('%s', async (_name, current, refreshed, expected) => {
    const provider = createTokenProvider({ accessToken: () => current, refresh: async () => refreshed }, () => NOW);
    const got = [await provider(), await provider()];
    expect(got.map((token) => (token === current ? 'current' : token))).toEqual(expected);
  });
});
