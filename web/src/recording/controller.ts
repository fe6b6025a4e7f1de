// The recording controller of the main window: it decides when the backend records, and follows
// the backend's "recording:state" as the truth.
import type { Invoke } from '../backend/invoke';
import { Listeners } from '../listeners';

export interface RecordingState {
  active: boolean;
  phase?: 'idle' | 'recording' | 'finalizing' | string;
  started_at_ms?: number | null;
  session_id?: string | null;
  wav_path?: string | null;
  platform?: string | null;
  title?: string | null;
}

export type RecordingPhase =
  | { kind: 'idle' }
  | { kind: 'starting' }
  | { kind: 'recording'; session: { session_id: string; wav_path: string; sample_rate: 16000; channels: 2 }; startedAt: number }
  | { kind: 'uploading' }
  /** `action`: a meeting action failed, not the recording; the dialog says which. */
  | { kind: 'error'; message: string; action?: true };

/** The phase after the backend reported `state`. */
export function applyRecordingState(phase: RecordingPhase, state: RecordingState, now: number): RecordingPhase {
  if (state.active && state.session_id && state.wav_path) {
    if (phase.kind === 'recording' && phase.session.session_id === state.session_id) return phase;
    return {
      kind: 'recording',
      session: { session_id: state.session_id, wav_path: state.wav_path, sample_rate: 16000, channels: 2 },
      startedAt: state.started_at_ms ?? now,
    };
  }
  if (state.phase === 'finalizing') return { kind: 'uploading' };
  return phase.kind === 'error' ? phase : { kind: 'idle' };
}

export interface ControllerDeps {
  invoke: Invoke;
  settings(): { recordingsDir: string; inputDeviceId: string | null } | null;
  now(): number;
}

export class RecordingController {
  #phase: RecordingPhase = { kind: 'idle' };
  #listeners = new Listeners<RecordingPhase>();
  readonly #deps: ControllerDeps;

  constructor(deps: ControllerDeps) {
    this.#deps = deps;
  }

  get phase(): RecordingPhase {
    return this.#phase;
  }

  subscribe(listener: (phase: RecordingPhase) => void): () => void {
    return this.#listeners.add(listener);
  }

  #set(phase: RecordingPhase): void {
    if (phase === this.#phase) return;
    this.#phase = phase;
    this.#listeners.notify(phase);
  }

  /** Accepted in idle or error only; sends the stored folder and microphone. */
  async record(title?: string | null, platform?: string | null): Promise<void> {
    if (this.#phase.kind !== 'idle' && this.#phase.kind !== 'error') return;
    const { invoke } = this.#deps;
    invoke('detector_log', { msg: `record() kind=${this.#phase.kind} platform=${platform ?? ''}` }).catch(() => {});
    this.#set({ kind: 'starting' });
    const settings = this.#deps.settings();
    try {
      await invoke('recording_start', recordingStartArgs(settings, title));
    } catch (error) {
      this.#set({ kind: 'error', message: error instanceof Error ? error.message : String(error) });
    }
  }

  async stop(): Promise<void> {
    if (this.#phase.kind !== 'recording') return;
    try {
      await this.#deps.invoke('recording_stop');
    } catch (error) {
      this.#set({ kind: 'error', message: error instanceof Error ? error.message : String(error) });
    }
  }

  apply(state: RecordingState): void {
    this.#set(applyRecordingState(this.#phase, state, this.#deps.now()));
  }

  /** A failed meeting action (rename, link, delete, …), shown in the same dialog under its own title. */
  reportError(message: string): void {
    this.#set({ kind: 'error', message, action: true });
  }

  dismissError(): void {
    if (this.#phase.kind === 'error') this.#set({ kind: 'idle' });
  }

  reset(): void {
    this.#set({ kind: 'idle' });
  }
}

/**
 * The arguments of `recording_start` from the stored settings: the folder and the microphone chosen
 * there (the microphone left out when none is chosen), and the title when there is one.
 */
export function recordingStartArgs(
  settings: { recordingsDir: string; inputDeviceId: string | null } | null,
  title?: string | null,
): Record<string, unknown> {
  const args: Record<string, unknown> = { outputDir: settings?.recordingsDir ?? null };
  if (settings?.inputDeviceId) args.inputDevice = settings.inputDeviceId;
  if (title) args.title = title;
  return args;
}

/** Blocked-reason store: a trimmed text or null, sent to the backend when it changes. */
export class BlockedReason {
  #reason: string | null = null;
  #listeners = new Listeners<string | null>();
  readonly #invoke: Invoke;

  constructor(invoke: Invoke) {
    this.#invoke = invoke;
  }

  get reason(): string | null {
    return this.#reason;
  }

  subscribe(listener: (reason: string | null) => void): () => void {
    return this.#listeners.add(listener);
  }

  set(reason: string | null): void {
    const trimmed = reason?.trim() || null;
    if (trimmed === this.#reason) return;
    this.#reason = trimmed;
    this.#listeners.notify(trimmed);
    this.#invoke('recording_set_blocked', { reason: trimmed }).catch(() => {});
  }
}
