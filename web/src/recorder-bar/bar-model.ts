// The recorder bar's own logic: the countdown before a start (VadoDurev or a manual request), the
// automatic stop when another application stopped using the microphone, and the start itself.
// Timers and the backend are injected so that the whole road runs in tests without waiting.
import type { Invoke } from '../backend/invoke';
import { Listeners } from '../listeners';
import type { RecordingState } from '../recording/controller';
import { recordingStartArgs } from '../recording/controller';

export interface BarTimings {
  countdownFrom: number;
  countdownStepMs: number;
  pollMs: number;
  quietPollsToStop: number;
}

export const barTimings: BarTimings = { countdownFrom: 5, countdownStepMs: 1000, pollMs: 2000, quietPollsToStop: 2 };

export interface BarDeps {
  invoke: Invoke;
  /** The stored settings the starts use (reloaded on "settings:autopilot-changed"). */
  settings(): { autoRecord: boolean; recordingsDir: string; inputDeviceId: string | null } | null;
  setRepeating(handler: () => void, ms: number): unknown;
  clearRepeating(timer: unknown): void;
  notifyEnded(): void;
  timings?: BarTimings;
}

export interface BarView {
  state: RecordingState;
  platform: string | null;
  countdown: number | null;
  manualStart: boolean;
  busy: boolean;
}

export class RecorderBarModel {
  #state: RecordingState = { active: false };
  #platform: string | null = null;
  #manual = false;
  #countdown: number | null = null;
  #fired = false;
  #busy = false;
  #countdownTimer: unknown = null;
  #pollTimer: unknown = null;
  #sawOtherInput = false;
  #quietPolls = 0;
  #listeners = new Listeners<BarView>();
  #condition = '';
  readonly #deps: BarDeps;
  readonly #timings: BarTimings;

  constructor(deps: BarDeps) {
    this.#deps = deps;
    this.#timings = deps.timings ?? barTimings;
  }

  #view: BarView | null = null;

  /** The current view; the same object until something changes (what React's store hook needs). */
  view(): BarView {
    this.#view ??= { state: this.#state, platform: this.#platform, countdown: this.#countdown, manualStart: this.#manual, busy: this.#busy };
    return this.#view;
  }

  subscribe(listener: (view: BarView) => void): () => void {
    return this.#listeners.add(listener);
  }

  #publish(): void {
    this.#view = null;
    this.#listeners.notify(this.view());
  }

  #log(msg: string): void {
    this.#deps.invoke('detector_log', { msg }).catch(() => {});
  }

  setState(state: RecordingState): void {
    const wasActive = this.#state.active;
    this.#state = state;
    if (state.active !== wasActive) this.#followActive();
    this.#evaluate();
  }

  setPlatform(platform: string | null): void {
    this.#platform = platform;
    this.#evaluate();
  }

  requestManualStart(): void {
    this.#manual = true;
    this.#evaluate();
  }

  /** Settings were (re)loaded: autoRecord may have changed. */
  settingsChanged(): void {
    this.#evaluate();
  }

  /** Cancel during a countdown: forget the meeting and the request, and hide the bar. */
  cancel(): void {
    this.#platform = null;
    this.#manual = false;
    this.#evaluate();
    this.#deps.invoke('recorder_bar_hide').catch(() => {});
  }

  /** The record and stop button. */
  async toggle(): Promise<void> {
    if (this.#busy) return;
    this.#busy = true;
    this.#publish();
    try {
      if (this.#state.active) await this.#deps.invoke('recording_stop');
      else await this.#start();
    } catch {
      // The backend's "recording:state" stays the truth.
    } finally {
      this.#busy = false;
      this.#publish();
    }
  }

  dispose(): void {
    this.#stopCountdown();
    this.#stopPolling();
  }

  #start(): Promise<unknown> {
    return this.#deps.invoke('recording_start', recordingStartArgs(this.#deps.settings()));
  }

  // Any change of the platform, the active state, autoRecord or the manual flag cancels a running
  // countdown and evaluates again.
  #evaluate(): void {
    const autoRecord = this.#deps.settings()?.autoRecord ?? false;
    const key = JSON.stringify([this.#platform, this.#state.active, autoRecord, this.#manual]);
    if (key === this.#condition) {
      this.#publish();
      return;
    }
    this.#condition = key;
    this.#stopCountdown();
    const armed = !this.#state.active && (this.#manual || (this.#platform !== null && autoRecord));
    if (armed) {
      this.#fired = false;
      this.#log(`autopilot arm (bar) platform=${this.#platform ?? 'manual'}`);
      this.#countdown = this.#timings.countdownFrom;
      this.#countdownTimer = this.#deps.setRepeating(() => this.#tick(), this.#timings.countdownStepMs);
    }
    this.#publish();
  }

  #tick(): void {
    if (this.#countdown === null) return;
    this.#countdown -= 1;
    if (this.#countdown > 0) {
      this.#publish();
      return;
    }
    this.#stopCountdown();
    if (!this.#fired) {
      this.#fired = true;
      this.#log('autopilot fire (bar)');
      this.#start().catch(() => {});
      this.#manual = false;
      this.#evaluate();
    }
    this.#publish();
  }

  #stopCountdown(): void {
    if (this.#countdownTimer !== null) this.#deps.clearRepeating(this.#countdownTimer);
    this.#countdownTimer = null;
    this.#countdown = null;
  }

  #followActive(): void {
    this.#stopPolling();
    if (!this.#state.active) return;
    this.#sawOtherInput = false;
    this.#quietPolls = 0;
    this.#pollTimer = this.#deps.setRepeating(() => void this.#poll(), this.#timings.pollMs);
  }

  #stopPolling(): void {
    if (this.#pollTimer !== null) this.#deps.clearRepeating(this.#pollTimer);
    this.#pollTimer = null;
  }

  async #poll(): Promise<void> {
    let otherActive: boolean;
    try {
      otherActive = await this.#deps.invoke<boolean>('detector_other_input_active');
    } catch {
      return;
    }
    if (this.#pollTimer === null) return;
    if (otherActive) {
      this.#sawOtherInput = true;
      this.#quietPolls = 0;
      return;
    }
    if (!this.#sawOtherInput) return;
    this.#quietPolls += 1;
    if (this.#quietPolls < this.#timings.quietPollsToStop) return;
    this.#stopPolling();
    this.#log('autostop fired (bar)');
    this.#deps.notifyEnded();
    this.#deps.invoke('recording_stop').catch(() => {});
  }
}

/** "mm:ss" of the elapsed time, minutes not capped at 60. */
export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${String(Math.floor(total / 60)).padStart(2, '0')}:${String(total % 60).padStart(2, '0')}`;
}
