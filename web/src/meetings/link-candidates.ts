// After an upload: the meetings and calendar events of the shown day whose time span overlaps the
// new recording, offered in the link dialog.
import type { CalendarEvent } from '../api/edge-api';
import type { Meeting } from '../api/meetings';

export interface Span {
  start: number;
  end: number;
}

/** Two spans overlap when each starts before the other ends. */
export const overlaps = (a: Span, b: Span) => a.start < b.end && b.start < a.end;

function meetingSpan(meeting: Meeting): Span | null {
  const event = meeting.calendar_event as { start?: string; end?: string } | null;
  if (event?.start && event.end) return { start: Date.parse(event.start), end: Date.parse(event.end) };
  if (!meeting.created_at) return null;
  const start = Date.parse(meeting.created_at);
  return { start, end: start + (meeting.duration_secs ?? 0) * 1000 };
}

export function linkCandidates(
  recording: { id: string; duration_secs: number | null },
  createdAtMs: number,
  meetings: Meeting[],
  events: CalendarEvent[],
): { meetings: Meeting[]; events: CalendarEvent[] } {
  const span = { start: createdAtMs, end: createdAtMs + (recording.duration_secs ?? 0) * 1000 };
  const linked = new Set(meetings.map((m) => m.calendar_event_id).filter(Boolean));
  return {
    meetings: meetings.filter((meeting) => {
      if (meeting.notetakers.some((capture) => capture.id === recording.id)) return false;
      const other = meetingSpan(meeting);
      return other !== null && overlaps(span, other);
    }),
    events: events.filter((event) => !linked.has(event.event_id) && overlaps(span, { start: Date.parse(event.start), end: Date.parse(event.end) })),
  };
}
