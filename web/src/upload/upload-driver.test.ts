import { describe, expect, it } from 'vitest';
import { scriptedInvoke } from '../api/test-support';
import type { MeetingDetail } from '../api/meetings';
import { UploadDriver, isDue, manualUploadProblem, uploadTitle, type UploadEntry } from './upload-driver';

const entry = (over: Partial<UploadEntry>): UploadEntry => ({
  id: 'e1',
  wav_path: '/home/ann/Documents/QZX/rec-1.wav',
  created_at_ms: new Date(2026, 11, 15, 14, 2).getTime(),
  status: 'pending',
  attempts: 0,
  ...over,
});

describe('upload due time', () => {
  const now = 1_000_000;
  it.each<[string, Partial<UploadEntry>, number, boolean]>([
    ['a fresh entry is due at once', { attempts: 0, last_attempt_at_ms: now }, 1, true],
    ['no last attempt time is due', { attempts: 3, last_attempt_at_ms: null }, 1, true],
    ['3 attempts, 30 s ago, jitter 0.8 (32 s) is not due', { attempts: 3, last_attempt_at_ms: now - 30_000 }, 0.8, false],
    ['3 attempts, 30 s ago, jitter 1.2 (48 s) is not due', { attempts: 3, last_attempt_at_ms: now - 30_000 }, 1.2, false],
    ['3 attempts, 50 s ago, jitter 1.2 (48 s) is due', { attempts: 3, last_attempt_at_ms: now - 50_000 }, 1.2, true],
    ['1 attempt after 10 s is due', { attempts: 1, last_attempt_at_ms: now - 10_000 }, 1, true],
    ['1 attempt after 9.9 s is not due', { attempts: 1, last_attempt_at_ms: now - 9_900 }, 1, false],
    ['the delay is capped at 300 s', { attempts: 9, last_attempt_at_ms: now - 300_000 }, 1, true],
  ])('%s', (_name, over, jitter, due) => {
    expect(isDue(entry(over), now, jitter)).toBe(due);
  });
});

describe('upload title', () => {
  it.each<[string, Partial<UploadEntry>, string]>([
    ['the explicit title first', { explicit_title: 'Board', detected_title: 'Zoom call' }, 'record-Board'],
    ['then the detected title', { detected_title: 'Zoom call' }, 'record-Zoom call'],
    ['else the local creation time, to the second', {}, 'record-2026-12-15 14:02:00'],
    ['two recordings of the same minute differ', { created_at_ms: new Date(2026, 11, 15, 14, 2, 37).getTime() }, 'record-2026-12-15 14:02:37'],
  ])('%s', (_name, over, expected) => {
    expect(uploadTitle(entry(over), 'record-')).toBe(expected);
  });

  it('refuses other formats and files over 500 MB', () => {
    expect(manualUploadProblem('talk.MP3')).toBe('extension');
    expect(manualUploadProblem('talk.M4A', 524_288_001)).toBe('size');
    expect(manualUploadProblem('talk.wav', 524_288_000)).toBeNull();
  });
});

describe('upload pass', () => {
  function setUp(queue: UploadEntry[], options: { failUpload?: string; failMark?: boolean } = {}) {
    const backend = scriptedInvoke((command) => {
      if (command === 'upload_queue_list_pending') return queue;
      if (command === 'upload_queue_mark_uploaded' && options.failMark) return new Error('upload_queue_mark_uploaded: write failed');
      if (command === 'recording_take_screenshots') return ['/shots/a.png', '/shots/'];
      if (command === 'recording_take_notes') return ['first note'];
      return null;
    });
    const sent: Array<{ path: string; name: string; options: unknown }> = [];
    const documents: string[] = [];
    const notes: string[] = [];
    const uploaded: Array<[string, number | null]> = [];
    const driver = new UploadDriver({
      invoke: backend.invoke,
      api: {
        uploadMeeting: async (file, name, opts) => {
          if (options.failUpload) throw new Error(options.failUpload);
          sent.push({ path: (file as { path: string }).path, name, options: opts });
          return { id: `cap-${sent.length}`, aggregate_id: null } as MeetingDetail;
        },
        uploadDocument: async (_bytes, name) => (documents.push(name), { id: `doc-${documents.length}` }),
        attachDocumentToMeeting: async () => null,
        createMeetingNote: async (_rec, text) => (notes.push(text), null),
      },
      signedIn: () => true,
      titlePrefix: () => 'record-',
      readFile: async () => new Uint8Array([137, 80]),
      onUploaded: (rec, created) => uploaded.push([rec.id, created]),
      now: () => 2_000_000,
      random: () => 0.5,
    });
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    return { driver, backend, sent, documents, notes, uploaded, settle };
  }

  it('sends two recordings in the queue order, marks them and attaches screenshots and notes', async () => {
    const { driver, backend, sent, documents, notes, uploaded, settle } = setUp([
      entry({ id: 'e1', detected_platform: 'Microsoft Teams', detected_title: 'Weekly' }),
      entry({ id: 'e2', wav_path: 'C:\\rec\\b.wav' }),
    ]);
    await driver.pass();
    await settle();
    expect(sent).toEqual([
      { path: '/home/ann/Documents/QZX/rec-1.wav', name: 'rec-1.wav', options: { title: 'record-Weekly', source: 'desktop', meetingPlatform: 'teams', sessionId: 'e1' } },
      { path: 'C:\\rec\\b.wav', name: 'b.wav', options: { title: 'record-2026-12-15 14:02:00', source: 'desktop', meetingPlatform: undefined, sessionId: 'e2' } },
    ]);
    const marks = backend.calls.filter((c) => c.command === 'upload_queue_mark_uploaded').map((c) => c.args);
    expect(marks).toEqual([{ id: 'e1', captureId: 'cap-1' }, { id: 'e2', captureId: 'cap-2' }]);
    expect(uploaded.map(([id]) => id)).toEqual(['cap-1', 'cap-2']);
    expect(documents).toEqual(['a.png', 'screenshot.png', 'a.png', 'screenshot.png']);
    expect(notes).toEqual(['first note', 'first note']);
    expect(backend.calls.some((c) => c.command === 'upload_queue_purge' && c.args === undefined)).toBe(true);
  });

  it('skips entries with 5 attempts and records a failure as an attempt', async () => {
    const { driver, backend, sent } = setUp([entry({ id: 'tired', attempts: 5, last_attempt_at_ms: 0 }), entry({ id: 'e2' })], {
      failUpload: 'brand_net: request failed: timeout',
    });
    await driver.pass();
    expect(sent).toEqual([]);
    expect(backend.calls.filter((c) => c.command === 'upload_queue_record_attempt').map((c) => c.args)).toEqual([
      { id: 'e2', error: 'brand_net: request failed: timeout' },
    ]);
  });

  it('records a failure after the cloud accepted the file as an attempt', async () => {
    const { driver, backend } = setUp([entry({ id: 'e1' })], { failMark: true });
    await driver.pass();
    expect(backend.calls.filter((c) => c.command === 'upload_queue_record_attempt').map((c) => c.args)).toEqual([
      { id: 'e1', error: 'upload_queue_mark_uploaded: write failed' },
    ]);
  });
});
