// The upload driver of the main window: it sends each due recording of the backend's upload queue
// to the cloud, reports the outcome back, then attaches the recording's screenshots and notes.
import type { Invoke } from '../backend/invoke';
import type { EdgeApi } from '../api/edge-api';
import type { MeetingDetail } from '../api/meetings';
import { Listeners } from '../listeners';
import { platformOfDetectorName } from '../recording/platforms';

export interface UploadEntry {
  id: string;
  wav_path: string;
  created_at_ms: number;
  detected_platform?: string | null;
  detected_title?: string | null;
  explicit_title?: string | null;
  status: 'pending' | 'uploaded';
  attempts: number;
  last_error?: string | null;
  last_attempt_at_ms?: number | null;
}

export const uploadLimits = {
  baseDelayMs: 5000,
  delayCapMs: 300_000,
  jitterLow: 0.8,
  jitterHigh: 1.2,
  automaticAttempts: 5,
  pollMs: 15_000,
  manualSizeLimitBytes: 524_288_000,
} as const;

export const isFailed = (entry: UploadEntry) => entry.status === 'pending' && entry.attempts >= uploadLimits.automaticAttempts;

/** Whether an entry is due at `now`; `jitter` is the factor drawn for this check. */
export function isDue(entry: UploadEntry, now: number, jitter: number): boolean {
  if (entry.attempts === 0 || entry.last_attempt_at_ms === null || entry.last_attempt_at_ms === undefined) return true;
  const delay = Math.min(uploadLimits.baseDelayMs * 2 ** entry.attempts, uploadLimits.delayCapMs) * jitter;
  return now - entry.last_attempt_at_ms >= delay;
}

/** The upload title: prefix + explicit or detected title, else prefix + local "YYYY-MM-DD HH:MM". */
export function uploadTitle(entry: Pick<UploadEntry, 'explicit_title' | 'detected_title' | 'created_at_ms'>, prefix: string): string {
  const title = entry.explicit_title || entry.detected_title;
  if (title) return `${prefix}${title}`;
  const when = new Date(entry.created_at_ms);
  const two = (n: number) => String(n).padStart(2, '0');
  // With the seconds: two recordings made in the same minute must not share a title.
  return `${prefix}${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())} ${two(when.getHours())}:${two(when.getMinutes())}:${two(when.getSeconds())}`;
}

export function fileNameOf(path: string, fallback: string): string {
  const last = path.split(/[/\\]/).pop() ?? '';
  return last === '' ? fallback : last;
}

export interface DriverDeps {
  invoke: Invoke;
  api: Pick<EdgeApi, 'uploadMeeting' | 'uploadDocument' | 'attachDocumentToMeeting' | 'createMeetingNote'>;
  signedIn(): boolean;
  titlePrefix(): string;
  readFile(path: string): Promise<Uint8Array>;
  onUploaded(recording: MeetingDetail, createdAtMs: number | null): void;
  now(): number;
  random(): number;
}

export class UploadDriver {
  #running = false;
  #uploading = new Set<string>();
  #pending: UploadEntry[] = [];
  #listeners = new Listeners<UploadEntry[]>();
  readonly #deps: DriverDeps;

  constructor(deps: DriverDeps) {
    this.#deps = deps;
  }

  get pending(): UploadEntry[] {
    return this.#pending;
  }

  subscribe(listener: (pending: UploadEntry[]) => void): () => void {
    return this.#listeners.add(listener);
  }

  #publish(pending: UploadEntry[]): void {
    this.#pending = pending;
    this.#listeners.notify(pending);
  }

  /** Whether the 15-second poll should run: a listed entry still has automatic attempts left. */
  needsPolling(): boolean {
    return this.#pending.some((entry) => entry.attempts < uploadLimits.automaticAttempts);
  }

  clear(): void {
    this.#publish([]);
  }

  /** One pass; a trigger during a pass is dropped. */
  async pass(): Promise<void> {
    if (this.#running || !this.#deps.signedIn()) return;
    this.#running = true;
    const { invoke } = this.#deps;
    try {
      let entries: UploadEntry[];
      try {
        entries = await invoke<UploadEntry[]>('upload_queue_list_pending');
      } catch {
        return;
      }
      this.#publish(entries);
      for (const entry of entries) {
        if (this.#uploading.has(entry.id) || entry.attempts >= uploadLimits.automaticAttempts) continue;
        const jitter = uploadLimits.jitterLow + this.#deps.random() * (uploadLimits.jitterHigh - uploadLimits.jitterLow);
        if (!isDue(entry, this.#deps.now(), jitter)) continue;
        this.#uploading.add(entry.id);
        try {
          await this.#send(entry);
        } catch (error) {
          const message = error instanceof Error ? error.message : String(error);
          await invoke('upload_queue_record_attempt', { id: entry.id, error: message }).catch(() => {});
        } finally {
          this.#uploading.delete(entry.id);
        }
      }
      await invoke('upload_queue_purge').catch(() => {});
    } finally {
      this.#running = false;
      if (this.#deps.signedIn())
        await invoke<UploadEntry[]>('upload_queue_list_pending').then(
          (entries) => this.#publish(entries),
          () => {},
        );
    }
  }

  async #send(entry: UploadEntry): Promise<void> {
    const { api, invoke } = this.#deps;
    const platform = entry.detected_platform ? platformOfDetectorName(entry.detected_platform) : undefined;
    const recording = await api.uploadMeeting({ path: entry.wav_path }, fileNameOf(entry.wav_path, 'recording.wav'), {
      title: uploadTitle(entry, this.#deps.titlePrefix()),
      source: 'desktop',
      meetingPlatform: platform,
      sessionId: entry.id,
    });
    await invoke('upload_queue_mark_uploaded', { id: entry.id, captureId: recording.id });
    this.#publish(this.#pending.filter((item) => item.id !== entry.id));
    this.#deps.onUploaded(recording, entry.created_at_ms);
    void this.#attachScreenshots(recording);
    void this.#flushNotes(recording);
  }

  async #attachScreenshots(recording: MeetingDetail): Promise<void> {
    const { invoke, api } = this.#deps;
    let paths: string[];
    try {
      paths = await invoke<string[]>('recording_take_screenshots');
    } catch {
      return;
    }
    const meetingId = recording.aggregate_id ?? recording.id;
    for (const path of paths) {
      try {
        const bytes = await this.#deps.readFile(path);
        const name = fileNameOf(path, 'screenshot.png');
        const document = await api.uploadDocument(bytes, name, name);
        await api.attachDocumentToMeeting(meetingId, document.id);
      } catch (error) {
        const message = error instanceof Error ? error.message : String(error);
        invoke('detector_log', { msg: `screenshot attach failed for ${path}: ${message}` }).catch(() => {});
      }
    }
  }

  async #flushNotes(recording: MeetingDetail): Promise<void> {
    const { invoke, api } = this.#deps;
    let notes: string[];
    try {
      notes = await invoke<string[]>('recording_take_notes');
    } catch {
      return;
    }
    for (const text of notes) {
      try {
        await api.createMeetingNote(recording, text);
      } catch (error) {
        const message = error instanceof Error ? error.message : String(error);
        invoke('detector_log', { msg: `note flush failed: ${message}` }).catch(() => {});
      }
    }
  }
}

/** "wav" and "m4a" only; the size limit applies to files chosen through the page's file input. */
export function manualUploadProblem(name: string, size?: number): 'extension' | 'size' | null {
  if (!/\.(wav|m4a)$/i.test(name)) return 'extension';
  if (size !== undefined && size > uploadLimits.manualSizeLimitBytes) return 'size';
  return null;
}
