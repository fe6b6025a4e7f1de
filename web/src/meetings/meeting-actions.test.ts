import { describe, expect, it } from 'vitest';
import type { CalendarEvent } from '../api/edge-api';
import { canDrop, exportFileName, pastMeetingsWith, shownLocation, isOrgWide, linkByDrop, mergeParticipants, savedFileName, shareMatches, type DragItem, type DropTarget, type LinkApi } from './meeting-actions';

describe('exportFileName', () => {
  it.each([
    ['a decomposed accent is a character to replace like any other', 'Réunion d’équipe', 're-union-d-e-quipe.pdf'],
    ['runs of other characters become one hyphen', 'Q3  review / plan!!', 'q3-review-plan.pdf'],
    ['no hyphen at either end', '  -- Sync --  ', 'sync.pdf'],
    ['compatibility forms are folded', 'ﬁnance Ⅳ', 'finance-iv.pdf'],
    ['nothing usable gives the default', '日本語 ✓', 'compte-rendu.pdf'],
    ['an empty title gives the default', '', 'compte-rendu.pdf'],
  ])('%s', (_name, title, expected) => {
    expect(exportFileName(title)).toBe(expected);
  });
});

describe('savedFileName', () => {
  it.each<[string, string, string | null, string]>([
    ['the type is appended when missing', 'minutes', 'pdf', 'minutes.pdf'],
    ['an extension in another case counts', 'Slides.PDF', 'pdf', 'Slides.PDF'],
    ['a dotted type is read without its dot', 'shot', '.png', 'shot.png'],
    ['another extension is not the type', 'notes.txt', 'pdf', 'notes.txt.pdf'],
    ['no type keeps the name', 'data', null, 'data'],
  ])('%s', (_name, name, type, expected) => {
    expect(savedFileName(name, type)).toBe(expected);
  });
});

describe('linking by drag and drop', () => {
  const event: CalendarEvent = { event_id: 'e1', provider: 'google', title: 'Weekly sync', start: '', end: '' };
  const recording: DragItem = { kind: 'recording', id: 'r1', title: 'record-2026', meetingId: null };
  const meeting: DragItem = { kind: 'meeting', id: 'm1', hasEvent: false };

  function fakeApi() {
    const calls: string[] = [];
    const api: LinkApi = {
      createMeeting: async (title) => (calls.push(`create ${title}`), { id: 'new' }),
      attachNotetaker: async (m, c) => calls.push(`attach ${m} ${c}`),
      linkCalendarEvent: async (m, p, e) => calls.push(`link ${m} ${p} ${e}`),
    };
    return { api, calls };
  }

  it.each<[string, DragItem, DropTarget, string[], string | null | undefined]>([
    ['a recording on a meeting attaches it', recording, { kind: 'meeting', id: 'm2', hasEvent: true, recordingIds: [] }, ['attach m2 r1'], null],
    ['a recording already attached does nothing', recording, { kind: 'meeting', id: 'm2', hasEvent: false, recordingIds: ['r1'] }, [], undefined],
    ['a recording on an event makes a meeting for it', recording, { kind: 'event', event }, ['create Weekly sync', 'attach new r1', 'link new google e1'], 'new'],
    ['a meeting on an event links them', meeting, { kind: 'event', event }, ['link m1 google e1'], null],
    ['a meeting that has an event is not linked again', { kind: 'meeting', id: 'm1', hasEvent: true }, { kind: 'event', event }, [], undefined],
    ['an event on a meeting without one links them', { kind: 'event', event }, { kind: 'meeting', id: 'm3', hasEvent: false, recordingIds: [] }, ['link m3 google e1'], null],
    ['an event on a meeting with one does nothing', { kind: 'event', event }, { kind: 'meeting', id: 'm3', hasEvent: true, recordingIds: [] }, [], undefined],
    ['a recording on the drop zone gets its own meeting', recording, { kind: 'new' }, ['create record-2026', 'attach new r1'], 'new'],
    ['an event on the drop zone gets its own meeting', { kind: 'event', event }, { kind: 'new' }, ['create Weekly sync', 'link new google e1'], 'new'],
    ['an untitled event is named "Meeting"', { kind: 'event', event: { ...event, title: ' ' } }, { kind: 'new' }, ['create Meeting', 'link new google e1'], 'new'],
    ['a meeting on the drop zone does nothing', meeting, { kind: 'new' }, [], undefined],
  ])('%s', async (_name, item, target, expectedCalls, selected) => {
    const { api, calls } = fakeApi();
    expect(canDrop(item, target)).toBe(selected !== undefined);
    await expect(linkByDrop(api, item, target)).resolves.toBe(selected);
    expect(calls).toEqual(expectedCalls);
  });

  it('stops at the first refused step and lets the failure through', async () => {
    const { api, calls } = fakeApi();
    api.attachNotetaker = async () => {
      throw new Error('Meeting not found');
    };
    await expect(linkByDrop(api, recording, { kind: 'event', event })).rejects.toThrow('Meeting not found');
    expect(calls).toEqual(['create Weekly sync']);
  });
});

describe('mergeParticipants', () => {
  it('merges by e-mail ignoring case and combines the flags; entries without address stay apart', () => {
    expect(
      mergeParticipants([
        { email: 'Ann@x.test', name: 'Ann', organizer: true },
        { email: 'bob@x.test', name: null },
        { email: 'ann@x.test', self: true },
        { email: null, name: 'Room 4' },
        { email: '', name: 'Phone' },
        { email: 'BOB@x.test', name: 'Bob' },
      ]),
    ).toEqual([
      { name: 'Ann', email: 'Ann@x.test', organizer: true, self: true },
      { name: 'Bob', email: 'bob@x.test', organizer: false, self: false },
      { name: 'Room 4', email: null, organizer: false, self: false },
      { name: 'Phone', email: null, organizer: false, self: false },
    ]);
  });
});

describe('sharing', () => {
  const people = Array.from({ length: 9 }, (_, i) => ({ id: `p${i}`, name: `Alex ${i}`, email: `alex${i}@x.test` }));
  const teams = Array.from({ length: 6 }, (_, i) => ({ id: `t${i}`, name: `Sales ${i}` }));

  it('is org-wide only with a tenant grant', () => {
    expect(isOrgWide([{ kind: 'user', principal: 'p1' }])).toBe(false);
    expect(isOrgWide([{ kind: 'user', principal: 'p1' }, { kind: 'tenant', principal: 'org', permission: 'read' }])).toBe(true);
  });

  it('finds at most 6 people and 4 teams by name or e-mail, leaving out those already granted', () => {
    const found = shareMatches('ALEX', people, teams, [{ kind: 'user', principal: 'p0' }]);
    expect(found.people.map((p) => p.id)).toEqual(['p1', 'p2', 'p3', 'p4', 'p5', 'p6']);
    expect(found.teams).toEqual([]);
    expect(shareMatches('sales', people, teams, [{ kind: 'team', principal: 't1' }]).teams.map((t) => t.id)).toEqual(['t0', 't2', 't3', 't4']);
    expect(shareMatches('alex3@', people, teams, []).people.map((p) => p.id)).toEqual(['p3']);
    expect(shareMatches('   ', people, teams, [])).toEqual({ people: [], teams: [] });
  });
});

describe('shownLocation', () => {
  it.each<[string | null, string | null, string | null]>([
    ['Room 4', 'Teams', 'Room 4'],
    ['Microsoft Teams Meeting', 'Teams', null],
    ['  zoom meeting ', 'Zoom', null],
    ['Google Meet', null, null],
    ['Webex Meeting', 'Webex', null],
    ['teams', 'Teams', null],
    ['Zoom', 'Teams', 'Zoom'],
    ['', 'Teams', null],
    [null, null, null],
  ])('%s with %s → %s', (location, platform, expected) => {
    expect(shownLocation(location, platform)).toBe(expected);
  });
});

describe('pastMeetingsWith', () => {
  const event: CalendarEvent = { event_id: 'e', provider: 'google', title: 'Review', start: '2026-12-17T15:00:00Z', end: '2026-12-17T16:00:00Z', attendees: [{ email: 'Bob@x.test' }, { email: null }] };
  const meeting = (id: string, start: string | null, created: string | null, emails: string[]) => ({
    id,
    created_at: created,
    calendar_event: start === null && emails.length === 0 ? null : { start, attendees: emails.map((email) => ({ email })) },
  });

  it('keeps earlier meetings sharing an address, newest first, at most the limit', () => {
    const meetings = [
      meeting('old', '2026-12-17T08:00:00Z', null, ['bob@x.test']),
      meeting('later', '2026-12-17T17:00:00Z', null, ['bob@x.test']),
      meeting('stranger', '2026-12-17T09:00:00Z', null, ['eve@x.test']),
      meeting('recent', '2026-12-17T14:00:00Z', null, ['ann@x.test', ' BOB@x.test ']),
      meeting('no-event', null, '2026-12-17T10:00:00Z', []),
      meeting('by-creation', null, '2026-12-17T11:00:00Z', ['bob@x.test']),
    ];
    expect(pastMeetingsWith(event, meetings).map((m) => m.id)).toEqual(['recent', 'by-creation', 'old']);
    expect(pastMeetingsWith(event, meetings, 2).map((m) => m.id)).toEqual(['recent', 'by-creation']);
    expect(pastMeetingsWith({ ...event, attendees: [] }, meetings)).toEqual([]);
  });
});
