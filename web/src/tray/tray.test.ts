import { describe, expect, it } from 'vitest';
import type { CalendarEvent } from '../api/edge-api';
import { buildTrayModel, cutTail, cutTitle, menubarTitle, type TrayInputs } from './tray-model';
import { Updater, type UpdaterDeps, type UpdaterState } from './updater-state';

const texts = {
  t: (key: string, params?: Record<string, string | number>) => (params ? `${key}(${Object.entries(params).map(([k, v]) => `${k}=${v}`).join(',')})` : key),
  clock2: (when: Date) => `${String(when.getHours()).padStart(2, '0')}:${String(when.getMinutes()).padStart(2, '0')}`,
};
const now = new Date(2026, 11, 17, 10, 0, 0);
const at = (minutes: number) => new Date(now.getTime() + minutes * 60_000).toISOString();
const event = (title: string, start: number, end: number, over: Partial<CalendarEvent> = {}): CalendarEvent => ({
  event_id: title,
  provider: 'google',
  title,
  start: at(start),
  end: at(end),
  ...over,
});
const inputs = (over: Partial<TrayInputs>): TrayInputs => ({
  signedIn: true,
  events: [],
  recording: false,
  showEventNames: true,
  autoRecord: false,
  linkDialogOpen: false,
  hasAutopilotEntry: true,
  now,
  ...over,
});

describe('tray title', () => {
  it.each<[string, CalendarEvent[], string | null]>([
    ['a 30-character title is cut to 21 and an ellipsis', [event('abcdefghijklmnopqrstuvwxyz1234', 10, 40)], 'abcdefghijklmnopqrstu… | tray.in(time=tray.minutes(count=10))'],
    ['a title of 22 stays whole', [event('abcdefghijklmnopqrstuv', 1, 40)], 'abcdefghijklmnopqrstuv | tray.in(time=tray.minute)'],
    ['an event that started 2 minutes ago is now', [event('Standup', -2, 20)], 'Standup | tray.now'],
    ['65 minutes is 1h and 5 minutes', [event('Board', 65, 90)], 'Board | tray.in(time=1h tray.minutes(count=5))'],
    ['120 minutes is 2h', [event('Board', 120, 150)], 'Board | tray.in(time=2h)'],
    ['an ended event gives no title', [event('Past', -60, -30)], null],
  ])('%s', (_name, events, expected) => {
    expect(menubarTitle({ signedIn: true, events, showEventNames: true, now }, texts)).toBe(expected);
  });

  it('cuts by code points: an emoji at the cut is never split', () => {
    const title = `${'a'.repeat(20)}😀😀xyz`;
    const cut = cutTitle(title);
    expect(cut).toBe(`${'a'.repeat(20)}😀…`);
    // A lone surrogate would make the backend's strict JSON reader refuse the title.
    expect([...cut].every((point) => point.length === 1 || point.codePointAt(0)! > 0xffff)).toBe(true);
    expect(() => encodeURIComponent(cut)).not.toThrow();
  });

  it.each([
    ['a short name stays whole', 'call.wav', 'call.wav'],
    ['exactly 18 stays whole', 'abcdefghijklmnopqr', 'abcdefghijklmnopqr'],
    ['a longer name keeps its last 18 after "…"', '/home/ann/recordings/2026-12-17.wav', '…ngs/2026-12-17.wav'],
    ['an emoji at the cut stays whole', `x😀${'b'.repeat(17)}`, `…😀${'b'.repeat(17)}`],
  ])('a log file name: %s', (_name, text, expected) => {
    expect(cutTail(text)).toBe(expected);
    expect(() => encodeURIComponent(cutTail(text))).not.toThrow();
  });
});

describe('tray model', () => {
  it.each<[string, Partial<TrayInputs>, Partial<ReturnType<typeof buildTrayModel>>]>([
    ['signed out has no meetings, no empty label and no title', { signedIn: false, events: [event('A', 10, 20)] }, { authenticated: false, nextMeeting: null, upcoming: [], people: [], emptyLabel: null, menubarTitle: null }],
    ['no events today', { events: [] }, { emptyLabel: 'tray.no_meetings_today' }],
    ['only ended events today', { events: [event('Past', -60, -30)] }, { emptyLabel: 'tray.no_more_meetings_today' }],
    ['Linux carries autopilot from the setting', { autoRecord: true }, { autopilot: true }],
    ['autopilot is false while settings load', { autoRecord: null }, { autopilot: false }],
    ['a platform without the entry sends null', { hasAutopilotEntry: false, autoRecord: true }, { autopilot: null }],
    ['show event names is true while settings load', { showEventNames: null }, { showEventNames: true }],
    ['the link dialog and the recording pass through', { linkDialogOpen: true, recording: true }, { pendingLink: true, recording: true }],
  ])('%s', (_name, over, expected) => {
    expect(buildTrayModel(inputs(over), texts)).toMatchObject(expected);
  });

  it('names the next meeting with its join label and lists the rest and the people', () => {
    const model = buildTrayModel(
      inputs({
        events: [
          event('Later', 120, 150, { attendees: [{ email: 'c@x.org' }, { email: 'me@x.org', self: true }] }),
          event('Zoom call', 15, 45, { meeting_url: 'https://us02web.zoom.us/j/1', attendees: [{ email: 'b@x.org' }, { name: 'no mail' }] }),
          event('Ad hoc', 60, 70, { teams_url: 'https://example.org/room' }),
          event('Tomorrow', 24 * 60, 24 * 60 + 30),
        ],
      }),
      texts,
    );
    expect(model.nextMeeting).toEqual({
      title: 'Zoom call',
      timeLabel: `${texts.clock2(new Date(at(15)))} - ${texts.clock2(new Date(at(45)))}`,
      joinUrl: 'https://us02web.zoom.us/j/1',
      joinPlatform: 'zoom',
      joinLabel: 'tray.join_with(name=Zoom)',
    });
    expect(model.upcoming).toEqual([`${texts.clock2(new Date(at(60)))} • Ad hoc`, `${texts.clock2(new Date(at(120)))} • Later`]);
    expect(model.people).toEqual(['b@x.org', 'c@x.org']);
    expect(Object.keys(model)).toEqual([
      'authenticated', 'recording', 'showEventNames', 'menubarTitle', 'nextMeeting', 'upcoming', 'people', 'emptyLabel', 'pendingLink', 'autopilot',
    ]);
  });
});

describe('updater state machine', () => {
  function setUp(over: Partial<UpdaterDeps> = {}) {
    let clock = 0;
    const timers: Array<() => void> = [];
    const calls: string[] = [];
    const deps: UpdaterDeps = {
      check: async () => (calls.push('check'), { version: '0.6.0' }),
      inPlaceSupported: async () => false,
      appVersion: async () => '0.5.1',
      downloadAndInstall: async () => void calls.push('install'),
      restart: async () => void calls.push('restart'),
      openDownloadPage: async () => void calls.push('open-download-page'),
      now: () => clock,
      setTimer: (handler) => timers.push(handler),
      clearTimer: () => {},
      log: (m) => calls.push(m),
      texts: { checkFailed: 'update.check_failed', failed: 'update.failed' },
      ...over,
    };
    const updater = new Updater(deps);
    const phases: UpdaterState['phase'][] = [];
    updater.subscribe((s) => phases.push(s.phase));
    return { updater, calls, phases, timers, advance: (ms: number) => (clock += ms) };
  }

  it('explicit: checking then available, not in place on Linux, and the action opens the download page', async () => {
    const { updater, calls, phases } = setUp();
    await updater.check(true);
    expect(phases).toEqual(['checking', 'available']);
    expect(updater.state).toMatchObject({ version: '0.6.0', hasUpdate: true, inPlace: false });
    await updater.act();
    expect(calls).toEqual(['check', 'open-download-page']);
  });

  it('an explicit check after a found update shows it again without asking the updater', async () => {
    const { updater, calls, phases } = setUp();
    await updater.silentCheck();
    updater.close();
    await updater.check(true);
    expect(calls).toEqual(['check']);
    expect(phases).toEqual(['available', 'hidden', 'available']);
  });

  it('up to date: shows the version and hides after 5 s; a silent check hides', async () => {
    const { updater, phases, timers } = setUp({ check: async () => null });
    await updater.check(true);
    expect(updater.state).toMatchObject({ phase: 'uptodate', version: '0.5.1' });
    timers.forEach((fire) => fire());
    expect(phases).toEqual(['checking', 'uptodate', 'hidden']);
  });

  it.each<[string, boolean, unknown, UpdaterState['phase'][], string]>([
    ['an explicit failure shows its text', true, new Error('manifest: HTTP 500'), ['checking', 'error'], 'manifest: HTTP 500'],
    ['an explicit failure without text shows the default', true, {}, ['checking', 'error'], 'update.check_failed'],
    ['a silent failure only logs', false, new Error('x'), [], ''],
  ])('%s', async (_name, explicit, failure, phases, error) => {
    const setup = setUp({ check: async () => Promise.reject(failure) });
    await setup.updater.check(explicit);
    expect(setup.phases).toEqual(phases);
    expect(setup.updater.state.error).toBe(error);
    if (!explicit) expect(setup.calls).toEqual(['update check failed']);
  });

  it('two silent checks within 30 minutes ask once; after 30 minutes again', async () => {
    const { updater, calls, advance } = setUp({ check: async () => (calls.push('check'), null) });
    await updater.silentCheck();
    advance(29 * 60_000);
    await updater.silentCheck();
    advance(60_000);
    await updater.silentCheck();
    expect(calls).toEqual(['check', 'check']);
  });

  it('in place: downloading, then a returned restart asks for a manual one; a failure shows the default text', async () => {
    const ok = setUp({ inPlaceSupported: async () => true });
    await ok.updater.check(true);
    await ok.updater.act();
    expect(ok.calls).toEqual(['check', 'install', 'restart']);
    expect(ok.updater.state).toMatchObject({ phase: 'available', needsManualRestart: true });
    expect(ok.phases).toContain('downloading');

    const failing = setUp({ inPlaceSupported: async () => Promise.reject(new Error('x')), downloadAndInstall: async () => Promise.reject('nope') });
    await failing.updater.check(true);
    expect(failing.updater.state.inPlace).toBe(true);
    await failing.updater.act();
    expect(failing.updater.state).toMatchObject({ phase: 'error', error: 'update.failed' });
  });
});
