// What the meetings screen knows of one day: the three parts of the cloud's answer, each kept at its
// last known value when a later read of the same day fails.
import type { CalendarEvent } from '../api/edge-api';
import type { Meeting } from '../api/meetings';

export interface DayParts {
  events: CalendarEvent[] | null;
  meetings: Meeting[] | null;
  orphans: Meeting[] | null;
}

export const unknownDay: DayParts = { events: null, meetings: null, orphans: null };

/** One answer for a day merged into what was known of it; `failed` when any part of the answer failed. */
export function mergeDay(known: DayParts | undefined, answer: DayParts): { parts: DayParts; failed: boolean } {
  const last = known ?? unknownDay;
  return {
    parts: {
      events: answer.events ?? last.events,
      meetings: answer.meetings ?? last.meetings,
      orphans: answer.orphans ?? last.orphans,
    },
    failed: answer.events === null || answer.meetings === null || answer.orphans === null,
  };
}

export type DayStatus =
  /** No answer yet and nothing known: say so rather than claim the day is empty. */
  | 'loading'
  /** A part failed and was never known: the error, with a retry, instead of an empty day. */
  | 'error'
  /** The latest read failed; what is shown is the last known value. */
  | 'stale'
  | 'ok';

export function dayStatus(parts: DayParts, answered: boolean, failed: boolean): DayStatus {
  const complete = parts.events !== null && parts.meetings !== null && parts.orphans !== null;
  if (!answered) return complete || parts.events || parts.meetings || parts.orphans ? 'ok' : 'loading';
  if (!failed) return 'ok';
  return complete ? 'stale' : 'error';
}

/** The days read in this window, per signed-in user, so that a failed read has something to fall back on. */
export class DayCache {
  #owner = '';
  #days = new Map<string, DayParts>();

  get(owner: string, day: string): DayParts | undefined {
    return owner === this.#owner ? this.#days.get(day) : undefined;
  }

  set(owner: string, day: string, parts: DayParts): void {
    if (owner !== this.#owner) {
      this.#owner = owner;
      this.#days = new Map();
    }
    this.#days.set(day, parts);
  }
}
