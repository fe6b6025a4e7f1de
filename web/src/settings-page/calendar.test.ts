import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CalendarConnector, readOAuthStatus, type CalendarDeps } from './calendar';

function connector(statuses: Array<unknown | Error>) {
  const reports: string[] = [];
  const opened: string[] = [];
  let reads = 0;
  const deps: CalendarDeps = {
    status: vi.fn(async () => {
      const next = statuses[Math.min(reads, statuses.length - 1)];
      reads += 1;
      if (next instanceof Error) throw next;
      return next;
    }),
    authorize: vi.fn(async (provider: string) => ({ authorize_url: `https://127.0.0.1/auth/${provider}` })),
    disconnect: vi.fn(async () => undefined),
    openUrl: async (url) => void opened.push(url),
    report: (message) => void reports.push(message),
    timeoutText: 'Timed out',
    setTimer: (handler, ms) => setTimeout(handler, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
  };
  return { calendar: new CalendarConnector(deps), deps, reports, opened, reads: () => reads };
}

const off = { google: { connected: false }, microsoft: { connected: false } };
const googleOn = { google: { connected: true, connected_at: '2026-12-01T10:00:00Z' }, microsoft: { connected: false } };

describe('calendar connect', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it('opens the authorisation address and asks the status every 2 s until connected', async () => {
    const { calendar, opened, reads } = connector([off, off, off, googleOn]);
    await calendar.connect('google');
    expect(opened).toEqual(['https://127.0.0.1/auth/google']);
    expect(calendar.state.pending).toBe('google');
    await vi.advanceTimersByTimeAsync(1999);
    expect(reads()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(4000);
    expect(reads()).toBe(3);
    await vi.advanceTimersByTimeAsync(2000);
    expect(reads()).toBe(4);
    expect(calendar.state.pending).toBeNull();
    expect(calendar.state.status?.google).toEqual({ connected: true, connectedAt: '2026-12-01T10:00:00Z' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(reads()).toBe(4);
  });

  it('gives up at 5 minutes, reports the timeout and stops polling', async () => {
    const { calendar, reports, reads } = connector([off]);
    await calendar.connect('microsoft');
    await vi.advanceTimersByTimeAsync(298_000);
    expect(calendar.state.pending).toBe('microsoft');
    expect(reports).toEqual([]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(calendar.state.pending).toBeNull();
    expect(calendar.state.error).toBe('Timed out');
    expect(reports).toEqual(['Timed out']);
    const after = reads();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reads()).toBe(after);
  });

  it('keeps waiting through a failed status read', async () => {
    const { calendar } = connector([new Error('offline'), googleOn]);
    await calendar.connect('google');
    await vi.advanceTimersByTimeAsync(2000);
    expect(calendar.state.pending).toBe('google');
    await vi.advanceTimersByTimeAsync(2000);
    expect(calendar.state.pending).toBeNull();
  });

  it('a refused authorisation is reported and nothing is pending', async () => {
    const { calendar, deps, reports, opened } = connector([off]);
    (deps.authorize as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error('Request failed (502)'));
    await calendar.connect('google');
    expect(reports).toEqual(['Request failed (502)']);
    expect(opened).toEqual([]);
    expect(calendar.state.pending).toBeNull();
  });

  it('a second connect while one waits is ignored', async () => {
    const { calendar, deps } = connector([off]);
    await calendar.connect('google');
    await calendar.connect('microsoft');
    expect(deps.authorize).toHaveBeenCalledTimes(1);
    expect(calendar.state.pending).toBe('google');
  });

  it('disconnect reads a fresh status; a failed status read keeps the last one', async () => {
    const { calendar, deps, reports } = connector([googleOn, off, new Error('boom')]);
    await calendar.refresh();
    await calendar.disconnect('google');
    expect(deps.disconnect).toHaveBeenCalledWith('google');
    expect(calendar.state.status?.google.connected).toBe(false);
    await calendar.refresh();
    expect(calendar.state.status?.google.connected).toBe(false);
    expect(calendar.state.error).toBe('boom');
    expect(reports).toEqual(['boom']);
  });
});

describe('readOAuthStatus', () => {
  it.each([
    [{ providers: { google: { connected: true } } }, true, false],
    [{ google: true, microsoft: 'yes' }, true, false],
    [null, false, false],
    [{ google: { connected: 'true' }, microsoft: { connected: true } }, false, true],
  ])('%j', (answer, google, microsoft) => {
    const status = readOAuthStatus(answer);
    expect(status.google.connected).toBe(google);
    expect(status.microsoft.connected).toBe(microsoft);
  });
});
