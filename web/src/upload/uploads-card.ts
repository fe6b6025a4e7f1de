// The uploads card of the settings: the queue's entries and the journal's "uploaded" events, counted
// for the summary and listed newest first.
import { isFailed, uploadTitle, type UploadEntry } from './upload-driver';

export interface JournalEvent {
  ts_ms: number;
  id: string;
  event: string;
  title?: string | null;
  capture_id?: string | null;
}

export interface UploadsSummary {
  sent: number;
  pending: number;
  failed: number;
}

export type UploadRow =
  | { kind: 'sent'; key: string; time: number; title: string }
  | { kind: 'pending'; key: string; time: number; title: string; entry: UploadEntry; failed: boolean };

const pendingOf = (entries: UploadEntry[]) => entries.filter((entry) => entry.status === 'pending');

export function uploadsSummary(entries: UploadEntry[], journal: JournalEvent[]): UploadsSummary {
  const pending = pendingOf(entries);
  return {
    sent: journal.filter((event) => event.event === 'uploaded').length,
    pending: pending.filter((entry) => !isFailed(entry)).length,
    failed: pending.filter(isFailed).length,
  };
}

/** The pending entries and the sent events, newest first. A sent event is titled with the prefix and its title, else its time. */
export function uploadRows(entries: UploadEntry[], journal: JournalEvent[], prefix: string): UploadRow[] {
  const rows: UploadRow[] = pendingOf(entries).map((entry) => ({
    kind: 'pending',
    key: `p-${entry.id}`,
    time: entry.created_at_ms,
    title: uploadTitle(entry, prefix),
    entry,
    failed: isFailed(entry),
  }));
  for (const [index, event] of journal.entries())
    if (event.event === 'uploaded')
      rows.push({
        kind: 'sent',
        key: `s-${event.id}-${index}`,
        time: event.ts_ms,
        title: uploadTitle({ explicit_title: event.title ?? null, detected_title: null, created_at_ms: event.ts_ms }, prefix),
      });
  return rows.sort((a, b) => b.time - a.time);
}

/**
 * The table opens by itself whenever the number of failed entries changes to a non-zero value; the
 * user's toggle holds otherwise.
 */
export function nextOpen(open: boolean, previousFailed: number | null, failed: number): boolean {
  return failed !== previousFailed && failed > 0 ? true : open;
}

/** The status label of a pending entry: first try, failed, offline, or the retry with its count. */
export function uploadStatusLabel(entry: UploadEntry, online: boolean): { key: string; params?: { n: number } } {
  if (entry.attempts === 0) return { key: 'recording.uploading' };
  if (isFailed(entry)) return { key: 'recording.upload_failed' };
  if (!online) return { key: 'recording.upload_offline' };
  return { key: 'recording.upload_retrying', params: { n: entry.attempts } };
}
