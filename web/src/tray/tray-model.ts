// The tray's content, computed by the main window from the signed-in state, today's calendar
// events, the recording phase and the settings.
import type { CalendarEvent } from '../api/edge-api';
import { platformNames, platformOfUrl } from '../recording/platforms';

export interface NextMeeting {
  title: string;
  timeLabel: string;
  joinUrl: string | null;
  joinPlatform: 'zoom' | 'teams' | 'meet' | 'other' | null;
  joinLabel: string | null;
}

export interface TrayModel {
  authenticated: boolean;
  recording: boolean;
  showEventNames: boolean;
  menubarTitle: string | null;
  nextMeeting: NextMeeting | null;
  upcoming: string[];
  people: string[];
  emptyLabel: string | null;
  pendingLink: boolean;
  autopilot: boolean | null;
}

export interface TrayInputs {
  signedIn: boolean;
  events: CalendarEvent[];
  recording: boolean;
  showEventNames: boolean | null;
  autoRecord: boolean | null;
  linkDialogOpen: boolean;
  /** macOS and Linux carry the VadoDurev entry. */
  hasAutopilotEntry: boolean;
  now: Date;
}

export interface TrayTexts {
  t(key: string, params?: Record<string, string | number>): string;
  clock2(when: Date): string;
}

const sameLocalDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** A title of more than `max` code points becomes its first max-1 and "…" (surrogate pairs stay whole). */
export function cutTitle(title: string, max = 22): string {
  const points = Array.from(title);
  return points.length > max ? `${points.slice(0, max - 1).join('')}…` : title;
}

/** The last `max` code points of a text after "…" when it is longer (a file name in a log table). */
export function cutTail(text: string, max = 18): string {
  const points = Array.from(text);
  return points.length > max ? `…${points.slice(-max).join('')}` : text;
}

export function todaysEvents(events: CalendarEvent[], now: Date): CalendarEvent[] {
  return events.filter((event) => sameLocalDay(new Date(event.start), now));
}

export function remainingEvents(events: CalendarEvent[], now: Date): CalendarEvent[] {
  return todaysEvents(events, now)
    .filter((event) => new Date(event.end).getTime() > now.getTime())
    .sort((a, b) => new Date(a.start).getTime() - new Date(b.start).getTime());
}

/** "Title | in 5 minutes" for the earliest event of today that has not ended, or null. */
export function menubarTitle(inputs: Pick<TrayInputs, 'signedIn' | 'events' | 'showEventNames' | 'now'>, texts: TrayTexts): string | null {
  if (!inputs.signedIn || inputs.showEventNames === false) return null;
  const next = remainingEvents(inputs.events, inputs.now)[0];
  if (!next) return null;
  const minutes = Math.round((new Date(next.start).getTime() - inputs.now.getTime()) / 60_000);
  let when: string;
  if (minutes <= 0) when = texts.t('tray.now');
  else {
    const minuteText = (n: number) => (n === 1 ? texts.t('tray.minute') : texts.t('tray.minutes', { count: n }));
    let time: string;
    if (minutes < 60) time = minuteText(minutes);
    else {
      const hours = Math.floor(minutes / 60);
      const rest = minutes % 60;
      time = rest > 0 ? `${hours}h ${minuteText(rest)}` : `${hours}h`;
    }
    when = texts.t('tray.in', { time });
  }
  return `${cutTitle(next.title)} | ${when}`;
}

function nextMeetingOf(event: CalendarEvent, texts: TrayTexts): NextMeeting {
  const joinUrl = event.meeting_url || event.teams_url || null;
  let joinPlatform: NextMeeting['joinPlatform'] = null;
  let joinLabel: string | null = null;
  if (joinUrl) {
    const platform = platformOfUrl(joinUrl);
    joinPlatform = platform === 'zoom' || platform === 'teams' || platform === 'meet' ? platform : 'other';
    const joinName = platformNames[joinPlatform].joinName;
    joinLabel = joinName ? texts.t('tray.join_with', { name: joinName }) : texts.t('tray.join');
  }
  return {
    title: event.title,
    timeLabel: `${texts.clock2(new Date(event.start))} - ${texts.clock2(new Date(event.end))}`,
    joinUrl,
    joinPlatform,
    joinLabel,
  };
}

export function buildTrayModel(inputs: TrayInputs, texts: TrayTexts): TrayModel {
  const events = inputs.signedIn ? inputs.events : [];
  const remaining = remainingEvents(events, inputs.now);
  const people: string[] = [];
  for (const event of remaining)
    for (const attendee of event.attendees ?? []) {
      const email = attendee.email?.trim();
      if (!email || attendee.self || people.includes(email)) continue;
      if (people.length < 12) people.push(email);
    }
  let emptyLabel: string | null = null;
  if (inputs.signedIn && remaining.length === 0)
    emptyLabel = todaysEvents(events, inputs.now).length > 0 ? texts.t('tray.no_more_meetings_today') : texts.t('tray.no_meetings_today');
  return {
    authenticated: inputs.signedIn,
    recording: inputs.recording,
    showEventNames: inputs.showEventNames ?? true,
    menubarTitle: menubarTitle({ ...inputs, events }, texts),
    nextMeeting: remaining[0] ? nextMeetingOf(remaining[0], texts) : null,
    upcoming: remaining.slice(1, 9).map((event) => `${texts.clock2(new Date(event.start))} • ${event.title}`),
    people,
    emptyLabel,
    pendingLink: inputs.linkDialogOpen,
    autopilot: inputs.hasAutopilotEntry ? (inputs.autoRecord ?? false) : null,
  };
}
