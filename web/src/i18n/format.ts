// Date, time, age and duration texts of the current language.
import type { Language } from './catalogue';

const FORMATS = {
  clock: { hour: 'numeric', minute: '2-digit' },
  clock2: { hour: '2-digit', minute: '2-digit' },
  clockSec: { hour: '2-digit', minute: '2-digit', second: '2-digit' },
  dayShort: { day: 'numeric', month: 'short' },
  dayNum: { day: '2-digit', month: '2-digit' },
  dateShort: { day: 'numeric', month: 'short', year: 'numeric' },
  date: {},
  weekdayShort: { weekday: 'short', month: 'short', day: 'numeric' },
  weekdayLong: { weekday: 'long', month: 'long', day: 'numeric' },
  monthLong: { month: 'long', year: 'numeric' },
  dayTime: { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' },
} satisfies Record<string, Intl.DateTimeFormatOptions>;

export type DateFormatName = keyof typeof FORMATS;

const cache = new Map<string, Intl.DateTimeFormat>();

export function formatDate(language: Language, format: DateFormatName, when: Date | number): string {
  const cacheKey = `${language}:${format}`;
  let formatter = cache.get(cacheKey);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(language, FORMATS[format]);
    cache.set(cacheKey, formatter);
  }
  return formatter.format(when);
}

export function timeRange(language: Language, start: Date | number, end: Date | number): string {
  return `${formatDate(language, 'clock', start)} – ${formatDate(language, 'clock', end)}`;
}

/** "now" under a minute, then 5m, 3h, 2d (or the short date once `dayLimit` days are reached). */
export function relativeAge(
  language: Language,
  nowText: string,
  then: number,
  now: number,
  dayLimit?: number,
): string {
  const seconds = (now - then) / 1000;
  if (seconds < 60) return nowText;
  const minutes = seconds / 60;
  if (minutes < 60) return `${Math.round(minutes)}m`;
  const hours = minutes / 60;
  if (hours < 24) return `${Math.round(hours)}h`;
  const days = Math.round(hours / 24);
  if (dayLimit !== undefined && days >= dayLimit) return formatDate(language, 'dayShort', then);
  return `${days}d`;
}

/** 3m 07s (compact) or 3 min 07 s (long); seconds alone under a minute. */
export function duration(totalSeconds: number, form: 'compact' | 'long' = 'compact'): string {
  const whole = Math.max(0, Math.floor(totalSeconds));
  const minutes = Math.floor(whole / 60);
  const seconds = whole % 60;
  if (form === 'compact') return minutes > 0 ? `${minutes}m ${String(seconds).padStart(2, '0')}s` : `${seconds}s`;
  return minutes > 0 ? `${minutes} min ${String(seconds).padStart(2, '0')} s` : `${seconds} s`;
}
