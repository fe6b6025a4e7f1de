// The shown day of the meetings screen: local dates as "YYYY-MM-DD" and their windows.

const two = (n: number) => String(n).padStart(2, '0');

export function dayKey(date: Date): string {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

export function parseDay(key: string): Date {
  const [year, month, day] = key.split('-').map(Number);
  return new Date(year, month - 1, day);
}

export function addDays(key: string, days: number): string {
  const date = parseDay(key);
  date.setDate(date.getDate() + days);
  return dayKey(date);
}

/** Local midnight to 23:59:59.999 of the day, as ISO texts. */
export function dayWindow(key: string): { start: string; end: string } {
  const start = parseDay(key);
  const end = new Date(start.getFullYear(), start.getMonth(), start.getDate(), 23, 59, 59, 999);
  return { start: start.toISOString(), end: end.toISOString() };
}

export function monthWindow(month: Date): { start: string; end: string } {
  const start = new Date(month.getFullYear(), month.getMonth(), 1);
  const end = new Date(month.getFullYear(), month.getMonth() + 1, 0, 23, 59, 59, 999);
  return { start: start.toISOString(), end: end.toISOString() };
}

export type StatusTone = 'live' | 'progress' | 'done' | 'error' | 'neutral';

export function statusTone(status: string | null | undefined): StatusTone {
  switch (status) {
    case 'recording':
      return 'live';
    case 'starting':
    case 'in_lobby':
    case 'processing':
    case 'summarizing':
    case 'running':
      return 'progress';
    case 'completed':
      return 'done';
    case 'failed':
      return 'error';
    default:
      return 'neutral';
  }
}

export const inProgress = (status: string | null | undefined) =>
  status === 'starting' || status === 'in_lobby' || status === 'recording' || status === 'processing' || status === 'summarizing';
