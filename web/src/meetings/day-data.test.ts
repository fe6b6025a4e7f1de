import { describe, expect, it } from 'vitest';
import type { CalendarEvent } from '../api/edge-api';
import type { Meeting } from '../api/meetings';
import { DayCache, dayStatus, mergeDay, unknownDay, type DayParts } from './day-data';

const event = { event_id: 'e1', title: 'Standup' } as CalendarEvent;
const meeting = { id: 'm1', title: 'Review', notetakers: [] } as unknown as Meeting;
const full: DayParts = { events: [event], meetings: [meeting], orphans: [] };

describe('day data', () => {
  it('keeps the last known value of each part that failed, and says the read failed', () => {
    const merged = mergeDay(full, { events: null, meetings: [], orphans: null });
    expect(merged.parts).toEqual({ events: [event], meetings: [], orphans: [] });
    expect(merged.failed).toBe(true);
    expect(dayStatus(merged.parts, true, merged.failed)).toBe('stale');
  });

  it.each<[string, DayParts, boolean, boolean, string]>([
    ['nothing known before the first answer', unknownDay, false, false, 'loading'],
    ['a known day before the answer', full, false, false, 'ok'],
    ['an empty day that was read', { events: [], meetings: [], orphans: [] }, true, false, 'ok'],
    ['every part failed, nothing known', unknownDay, true, true, 'error'],
    ['one part failed that was never known', { events: [event], meetings: [], orphans: null }, true, true, 'error'],
    ['failed, all parts known from before', full, true, true, 'stale'],
  ])('%s', (_name, parts, answered, failed, status) => {
    expect(dayStatus(parts, answered, failed)).toBe(status);
  });

  it('forgets the days of another user', () => {
    const cache = new DayCache();
    cache.set('u1|org', '2026-12-15', full);
    expect(cache.get('u1|org', '2026-12-15')).toBe(full);
    expect(cache.get('u2|org', '2026-12-15')).toBeUndefined();
    cache.set('u2|org', '2026-12-16', full);
    expect(cache.get('u1|org', '2026-12-15')).toBeUndefined();
  });
});
