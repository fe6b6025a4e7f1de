// What the meeting screen's actions compute before they call the cloud: file names of exports and
// saved files, linking by drag and drop, merged participants, and the sharing picker's matches.
import type { CalendarEvent } from '../api/edge-api';

/**
 * The file name of a meeting's PDF export: compatibility-decomposed, every run of characters other
 * than ASCII letters and digits made one "-", no "-" at either end, lower case.
 */
export function exportFileName(title: string): string {
  const stem = title
    .normalize('NFKD')
    .replace(/[^A-Za-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .toLowerCase();
  return `${stem || 'compte-rendu'}.pdf`;
}

/** A saved file keeps its name, with "." and its file type appended when the name lacks them. */
export function savedFileName(name: string, fileType: string | null): string {
  if (!fileType) return name;
  const extension = fileType.replace(/^\./, '').toLowerCase();
  if (extension === '' || name.toLowerCase().endsWith(`.${extension}`)) return name;
  return `${name}.${extension}`;
}

// ---- Linking by drag and drop

export type DragItem =
  | { kind: 'recording'; id: string; title: string; meetingId: string | null }
  | { kind: 'meeting'; id: string; hasEvent: boolean }
  | { kind: 'event'; event: CalendarEvent };

export type DropTarget =
  | { kind: 'meeting'; id: string; hasEvent: boolean; recordingIds: string[] }
  | { kind: 'event'; event: CalendarEvent }
  | { kind: 'new' };

/** The cloud operations linking needs (of the edge API client). */
export interface LinkApi {
  createMeeting(title: string): Promise<{ id: string }>;
  attachNotetaker(meeting: string, capture: string): Promise<unknown>;
  linkCalendarEvent(meeting: string, provider: string, eventId: string): Promise<unknown>;
}

/** Whether dropping `item` on `target` does anything (the drop zone is marked only then). */
export function canDrop(item: DragItem, target: DropTarget): boolean {
  switch (target.kind) {
    case 'meeting':
      if (item.kind === 'recording') return !target.recordingIds.includes(item.id);
      if (item.kind === 'event') return !target.hasEvent;
      return false;
    case 'event':
      if (item.kind === 'meeting') return !item.hasEvent;
      return item.kind === 'recording';
    case 'new':
      return item.kind === 'recording' || item.kind === 'event';
  }
}

/**
 * Carries out a drop. Returns the id of a meeting it created (the screen selects it), null when it
 * only linked, undefined when the drop does nothing.
 */
export async function linkByDrop(api: LinkApi, item: DragItem, target: DropTarget): Promise<string | null | undefined> {
  if (!canDrop(item, target)) return undefined;
  const create = async (title: string) => (await api.createMeeting(title.trim() || 'Meeting')).id;
  if (target.kind === 'meeting') {
    if (item.kind === 'recording') await api.attachNotetaker(target.id, item.id);
    else if (item.kind === 'event') await api.linkCalendarEvent(target.id, item.event.provider, item.event.event_id);
    return null;
  }
  if (target.kind === 'event') {
    const { event } = target;
    if (item.kind === 'meeting') {
      await api.linkCalendarEvent(item.id, event.provider, event.event_id);
      return null;
    }
    const meeting = await create(event.title);
    if (item.kind === 'recording') await api.attachNotetaker(meeting, item.id);
    await api.linkCalendarEvent(meeting, event.provider, event.event_id);
    return meeting;
  }
  if (item.kind === 'recording') {
    const meeting = await create(item.title);
    await api.attachNotetaker(meeting, item.id);
    return meeting;
  }
  if (item.kind === 'event') {
    const meeting = await create(item.event.title);
    await api.linkCalendarEvent(meeting, item.event.provider, item.event.event_id);
    return meeting;
  }
  return undefined;
}

// ---- Participants

export interface Participant {
  name: string | null;
  email: string | null;
  organizer: boolean;
  self: boolean;
}

/** Attendees merged by e-mail (case-insensitive), their organizer and self flags combined. */
export function mergeParticipants(attendees: CalendarEvent['attendees']): Participant[] {
  const merged: Participant[] = [];
  const byEmail = new Map<string, Participant>();
  for (const attendee of attendees ?? []) {
    const email = attendee.email?.trim() || null;
    const key = email?.toLowerCase();
    const known = key ? byEmail.get(key) : undefined;
    if (known) {
      known.organizer ||= !!attendee.organizer;
      known.self ||= !!attendee.self;
      known.name ??= attendee.name?.trim() || null;
      continue;
    }
    const entry = { name: attendee.name?.trim() || null, email, organizer: !!attendee.organizer, self: !!attendee.self };
    merged.push(entry);
    if (key) byEmail.set(key, entry);
  }
  return merged;
}

// ---- Sharing

export interface ShareGrant {
  kind: string;
  principal: string;
  permission?: string;
}

export interface Person {
  id: string;
  name: string;
  email: string;
}

export interface Team {
  id: string;
  name: string;
}

/** Org-wide while a grant of kind "tenant" exists. */
export const isOrgWide = (grants: ShareGrant[]) => grants.some((grant) => grant.kind === 'tenant');

export const SHARE_LIMITS = { people: 6, teams: 4 } as const;

/** People and teams matching the text by name or e-mail, at most 6 people and 4 teams, leaving out those already granted. */
export function shareMatches(text: string, people: Person[], teams: Team[], grants: ShareGrant[]): { people: Person[]; teams: Team[] } {
  const needle = text.trim().toLowerCase();
  if (needle === '') return { people: [], teams: [] };
  const granted = new Set(grants.map((grant) => `${grant.kind}:${grant.principal}`));
  return {
    people: people
      .filter((person) => !granted.has(`user:${person.id}`))
      .filter((person) => person.name.toLowerCase().includes(needle) || person.email.toLowerCase().includes(needle))
      .slice(0, SHARE_LIMITS.people),
    teams: teams
      .filter((team) => !granted.has(`team:${team.id}`))
      .filter((team) => team.name.toLowerCase().includes(needle))
      .slice(0, SHARE_LIMITS.teams),
  };
}

// ---- Event cards

const PLATFORM_LOCATIONS = ['microsoft teams meeting', 'teams meeting', 'zoom meeting', 'google meet', 'webex meeting'];

/** The event's location, unless it only repeats the meeting platform. */
export function shownLocation(location: string | null | undefined, platformName: string | null): string | null {
  const text = location?.trim();
  if (!text) return null;
  const lower = text.toLowerCase();
  if (PLATFORM_LOCATIONS.includes(lower) || (platformName !== null && lower === platformName.toLowerCase())) return null;
  return text;
}

// ---- Past meetings with the same people

/** The e-mail addresses of a meeting's calendar event, lower-cased. */
function meetingEmails(meeting: { calendar_event: Record<string, unknown> | null }): Set<string> {
  const attendees = (meeting.calendar_event?.attendees ?? []) as CalendarEvent['attendees'];
  return new Set((attendees ?? []).map((a) => a.email?.trim().toLowerCase()).filter((email): email is string => !!email));
}

/**
 * Up to 10 meetings that started before the event and share an attendee's e-mail with it, newest first.
 * The candidates are the meetings the screen holds.
 */
export function pastMeetingsWith<M extends { id: string; created_at: string | null; calendar_event: Record<string, unknown> | null }>(event: CalendarEvent, meetings: M[], limit = 10): M[] {
  const emails = new Set((event.attendees ?? []).map((a) => a.email?.trim().toLowerCase()).filter((email): email is string => !!email));
  const start = Date.parse(event.start);
  const startOf = (meeting: M) => Date.parse(String(meeting.calendar_event?.start ?? meeting.created_at ?? ''));
  return meetings
    .filter((meeting) => startOf(meeting) < start && [...meetingEmails(meeting)].some((email) => emails.has(email)))
    .sort((a, b) => startOf(b) - startOf(a))
    .slice(0, limit);
}
