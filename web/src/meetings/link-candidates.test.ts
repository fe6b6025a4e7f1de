import { describe, expect, it } from 'vitest';
import type { CalendarEvent } from '../api/edge-api';
import { normaliseMeeting } from '../api/meetings';
import { linkCandidates } from './link-candidates';

const t0 = Date.parse('2026-12-17T10:00:00Z');
const iso = (minutes: number) => new Date(t0 + minutes * 60_000).toISOString();
const event = (id: string, start: number, end: number): CalendarEvent => ({ event_id: id, provider: 'google', title: id, start: iso(start), end: iso(end) });

describe('link candidates after an upload', () => {
  const recording = { id: 'cap', duration_secs: 30 * 60 };

  it.each<[string, CalendarEvent[], string[]]>([
    ['an event inside the recording', [event('inside', 5, 20)], ['inside']],
    ['an event overlapping its start', [event('before', -30, 1)], ['before']],
    ['an event ending as the recording starts does not overlap', [event('touching', -30, 0)], []],
    ['an event starting as it ends does not overlap', [event('after', 30, 60)], []],
  ])('%s', (_name, events, expected) => {
    expect(linkCandidates(recording, t0, [], events).events.map((e) => e.event_id)).toEqual(expected);
  });

  it('uses a linked meeting’s event span and leaves its event out of the event list', () => {
    const linked = normaliseMeeting({ id: 'm1', title: 'Board', started_at: iso(-120), calendar_event_id: 'ev', calendar_event: { start: iso(10), end: iso(40) } });
    const far = normaliseMeeting({ id: 'm2', title: 'Old', started_at: iso(-300) });
    const result = linkCandidates(recording, t0, [linked, far], [event('ev', 10, 40)]);
    expect(result.meetings.map((m) => m.id)).toEqual(['m1']);
    expect(result.events).toEqual([]);
  });

  it('a recording overlapping nothing has no candidates', () => {
    expect(linkCandidates(recording, t0, [], [event('late', 90, 120)])).toEqual({ meetings: [], events: [] });
  });
});
