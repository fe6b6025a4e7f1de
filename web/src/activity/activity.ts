// The automations feed: which activity streams were bumped by the cloud link, and the reads of today's
// items and of one stream that follow the bumps.
import { z } from 'zod';
import { readAnswer } from '../chat/services';

export const ALL_STREAMS = '*';
export const MAX_STREAM_KEYS = 256;

export interface ActivityState {
  tick: number;
  allAt: number;
  streamsAt: ReadonlyMap<string, number>;
}

export const initialActivity: ActivityState = { tick: 0, allAt: 0, streamsAt: new Map() };

/** One bump of the given streams ("*" for all); the least recently bumped keys go beyond 256. */
export function bumpActivity(state: ActivityState, keys: readonly string[]): ActivityState {
  const tick = state.tick + 1;
  let allAt = state.allAt;
  const streamsAt = new Map(state.streamsAt);
  for (const key of keys) {
    if (key === ALL_STREAMS || key === '') {
      allAt = tick;
      continue;
    }
    streamsAt.delete(key);
    streamsAt.set(key, tick);
  }
  while (streamsAt.size > MAX_STREAM_KEYS) streamsAt.delete(streamsAt.keys().next().value!);
  return { tick, allAt, streamsAt };
}

export function lastBump(state: ActivityState, key: string): number {
  return Math.max(state.allAt, state.streamsAt.get(key) ?? 0);
}

/**
 * Reads one at a time: a request while a read runs causes exactly one more read after it, however
 * many requests came meanwhile.
 */
export class SerialReader<T> {
  #running = false;
  #again = false;
  readonly #read: () => Promise<T>;
  readonly #done: (outcome: { value: T } | { error: unknown }) => void;

  constructor(read: () => Promise<T>, done: (outcome: { value: T } | { error: unknown }) => void) {
    this.#read = read;
    this.#done = done;
  }

  request(): void {
    if (this.#running) {
      this.#again = true;
      return;
    }
    void this.#run();
  }

  async #run(): Promise<void> {
    this.#running = true;
    do {
      this.#again = false;
      try {
        this.#done({ value: await this.#read() });
      } catch (error) {
        this.#done({ error });
      }
    } while (this.#again);
    this.#running = false;
  }
}

export type ActivityFilter = 'all' | 'scheduled_task' | 'webhook' | 'workflow';
export const ACTIVITY_FILTERS: ActivityFilter[] = ['all', 'scheduled_task', 'webhook', 'workflow'];

/** The catalogue keys of the feed's labels: a filter, an item's source (workflow unless named) and its status. */
export const activityFilterKey = (filter: ActivityFilter) => `activity.filter.${filter}`;
export const activitySourceKey = (source: string) => `activity.source.${source === 'webhook' || source === 'scheduled_task' ? source : 'workflow'}`;
export const ACTIVITY_STATUSES = ['running', 'completed', 'failed', 'pending', 'cancelled'] as const;
export const activityStatusKey = (status: string) => `activity.status.${(ACTIVITY_STATUSES as readonly string[]).includes(status) ? status : 'unknown'}`;
export const FILTER_KEY = 'zarn.activity.filter';

export function readFilter(storage: Pick<Storage, 'getItem'> | undefined): ActivityFilter {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(FILTER_KEY) ?? null;
  } catch {
    stored = null;
  }
  return (ACTIVITY_FILTERS as string[]).includes(stored ?? '') ? (stored as ActivityFilter) : 'all';
}

export interface ActivityItem {
  key: string;
  sourceType: string;
  title: string;
  preview: string;
  status: string;
  time: string | null;
  unread: boolean;
}

type Json = Record<string, unknown>;
const str = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

/** Today's items: rows with their stream key, the latest title or the stream's name, and the unread mark. */
export function normaliseToday(answer: unknown): ActivityItem[] {
  const list = readAnswer(answer, ['items', 'streams'], "today's automations", z.looseObject({})).list;
  return list.map((raw) => {
    const item = (raw ?? {}) as Json;
    const latest = (item.latest ?? item.latest_run ?? {}) as Json;
    return {
      key: String(item.stream_key ?? item.key ?? item.id ?? ''),
      sourceType: str(item.source_type) ?? 'workflow',
      title: str(latest.title) ?? str(item.latest_title) ?? str(item.name) ?? str(item.stream_name) ?? '',
      preview: str(latest.preview) ?? str(item.preview) ?? '',
      status: str(latest.status) ?? str(item.status) ?? 'unknown',
      time: str(latest.completed_at) ?? str(latest.created_at) ?? str(item.updated_at) ?? null,
      unread: item.unread === true || (typeof item.unread_count === 'number' && item.unread_count > 0),
    };
  });
}

/** When the stream needs marking seen: the latest run's completion (or creation), if `last_seen_at` is absent or earlier. */
export function seenMark(detail: Json): string | null {
  const runs = (Array.isArray(detail.history) ? detail.history : Array.isArray(detail.runs) ? detail.runs : []) as Json[];
  const latest = (detail.latest as Json | undefined) ?? runs[0];
  if (!latest) return null;
  const at = str(latest.completed_at) ?? str(latest.created_at);
  if (!at) return null;
  const seen = str(detail.last_seen_at);
  return seen === null || Date.parse(seen) < Date.parse(at) ? at : null;
}
