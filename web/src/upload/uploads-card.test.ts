import { describe, expect, it } from 'vitest';
import type { UploadEntry } from './upload-driver';
import { nextOpen, uploadRows, uploadStatusLabel, uploadsSummary, type JournalEvent } from './uploads-card';

const entry = (id: string, attempts: number, created: number, extra: Partial<UploadEntry> = {}): UploadEntry => ({
  id,
  wav_path: `/r/${id}.wav`,
  created_at_ms: created,
  status: 'pending',
  attempts,
  ...extra,
});

const entries = [
  entry('a', 0, 1000, { explicit_title: 'Standup' }),
  entry('b', 5, 3000, { detected_title: 'Client call' }),
  entry('c', 2, 2000),
  entry('d', 0, 500, { status: 'uploaded' }),
];
const journal: JournalEvent[] = [
  { ts_ms: 2500, id: 'x', event: 'uploaded', title: 'Review' },
  { ts_ms: 2600, id: 'x', event: 'enqueued', title: 'Review' },
  { ts_ms: new Date(2026, 11, 15, 14, 2).getTime(), id: 'y', event: 'uploaded', title: null },
  { ts_ms: 100, id: 'z', event: 'attempt_failed' },
];

describe('the uploads card', () => {
  it('counts sent events, waiting entries and failed entries', () => {
    expect(uploadsSummary(entries, journal)).toEqual({ sent: 2, pending: 2, failed: 1 });
    expect(uploadsSummary([], [])).toEqual({ sent: 0, pending: 0, failed: 0 });
  });

  it('lists pending entries and sent events newest first, titled with the prefix', () => {
    const rows = uploadRows(entries, journal, 'record-');
    expect(rows.map((row) => [row.kind, row.title, row.kind === 'pending' ? row.failed : null])).toEqual([
      ['sent', 'record-2026-12-15 14:02:00', null],
      ['pending', 'record-Client call', true],
      ['sent', 'record-Review', null],
      ['pending', expect.stringMatching(/^record-\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/), false],
      ['pending', 'record-Standup', false],
    ]);
  });

  it.each<[string, boolean, number | null, number, boolean]>([
    ['opens when failures appear', false, 0, 1, true],
    ['opens at the first load with failures', false, null, 2, true],
    ['opens again when the failed count changes', false, 1, 2, true],
    ['keeps the user closing it while the count stays', false, 2, 2, false],
    ['keeps it open when failures go away', true, 1, 0, true],
    ['stays closed without failures', false, null, 0, false],
  ])('%s', (_name, open, previous, failed, expected) => {
    expect(nextOpen(open, previous, failed)).toBe(expected);
  });

  it.each<[string, number, boolean, string, number | undefined]>([
    ['a first try is uploading, even offline', 0, false, 'recording.uploading', undefined],
    ['five attempts have failed, even offline', 5, false, 'recording.upload_failed', undefined],
    ['a retry offline waits for the network', 2, false, 'recording.upload_offline', undefined],
    ['a retry online counts its attempts', 2, true, 'recording.upload_retrying', 2],
  ])('status label: %s', (_name, attempts, online, key, n) => {
    expect(uploadStatusLabel(entry('e', attempts, 0), online)).toEqual(n === undefined ? { key } : { key, params: { n } });
  });
});
