// The update banner's state machine and its checks, explicit (the user asked) or silent (on show,
// on focus and every 6 hours, at most once per 30 minutes).
import { Listeners } from '../listeners';

export type UpdatePhase = 'hidden' | 'checking' | 'uptodate' | 'available' | 'downloading' | 'error';

export interface UpdaterState {
  phase: UpdatePhase;
  version: string;
  error: string;
  needsManualRestart: boolean;
  hasUpdate: boolean;
  inPlace: boolean;
}

export const initialUpdaterState: UpdaterState = {
  phase: 'hidden',
  version: '',
  error: '',
  needsManualRestart: false,
  hasUpdate: false,
  inPlace: true,
};

export const updaterTimings = { silentIntervalMs: 21_600_000, silentMinimumGapMs: 1_800_000, upToDateHideMs: 5000 };

export interface FoundUpdate {
  version: string;
}

export interface UpdaterDeps {
  check(): Promise<FoundUpdate | null>;
  inPlaceSupported(): Promise<boolean>;
  appVersion(): Promise<string>;
  downloadAndInstall(update: FoundUpdate): Promise<void>;
  restart(): Promise<void>;
  openDownloadPage(): Promise<void>;
  now(): number;
  setTimer(handler: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  log(message: string): void;
  texts: { checkFailed: string; failed: string };
}

export class Updater {
  #state: UpdaterState = initialUpdaterState;
  #found: FoundUpdate | null = null;
  #running = false;
  #lastSilent: number | null = null;
  #hideTimer: unknown = null;
  #listeners = new Listeners<UpdaterState>();
  readonly #deps: UpdaterDeps;

  constructor(deps: UpdaterDeps) {
    this.#deps = deps;
  }

  get state(): UpdaterState {
    return this.#state;
  }

  subscribe(listener: (state: UpdaterState) => void): () => void {
    return this.#listeners.add(listener);
  }

  #set(change: Partial<UpdaterState>): void {
    this.#state = { ...this.#state, ...change };
    this.#listeners.notify(this.#state);
  }

  /** A silent check, unless one ran less than 30 minutes ago. */
  async silentCheck(): Promise<void> {
    const now = this.#deps.now();
    if (this.#lastSilent !== null && now - this.#lastSilent < updaterTimings.silentMinimumGapMs) return;
    this.#lastSilent = now;
    await this.check(false);
  }

  async check(explicit: boolean): Promise<void> {
    if (this.#running) return;
    if (this.#found) {
      if (explicit && this.#state.phase !== 'downloading') this.#set({ phase: 'available', version: this.#found.version, hasUpdate: true });
      return;
    }
    this.#running = true;
    if (explicit) this.#set({ phase: 'checking', error: '' });
    try {
      const update = await this.#deps.check();
      if (update) {
        this.#found = update;
        const inPlace = await this.#deps.inPlaceSupported().catch(() => true);
        this.#set({ phase: 'available', version: update.version, hasUpdate: true, inPlace });
      } else if (explicit) {
        const version = await this.#deps.appVersion().catch(() => '');
        this.#set({ phase: 'uptodate', version });
        if (this.#hideTimer !== null) this.#deps.clearTimer(this.#hideTimer);
        this.#hideTimer = this.#deps.setTimer(() => {
          this.#hideTimer = null;
          if (this.#state.phase === 'uptodate') this.#set({ phase: 'hidden' });
        }, updaterTimings.upToDateHideMs);
      } else {
        this.#set({ phase: 'hidden' });
      }
    } catch (error) {
      const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
      if (explicit) this.#set({ phase: 'error', error: text || this.#deps.texts.checkFailed });
      else this.#deps.log('update check failed');
    } finally {
      this.#running = false;
    }
  }

  /** The banner's action: install in place, or open the manual download page. */
  async act(): Promise<void> {
    if (!this.#found) return;
    if (!this.#state.inPlace) {
      await this.#deps.openDownloadPage();
      return;
    }
    this.#set({ phase: 'downloading' });
    try {
      await this.#deps.downloadAndInstall(this.#found);
      await this.#deps.restart();
      // Still here: the restart did not happen.
      this.#set({ phase: 'available', needsManualRestart: true });
    } catch (error) {
      const text = error instanceof Error ? error.message : '';
      this.#set({ phase: 'error', error: text || this.#deps.texts.failed });
    }
  }

  close(): void {
    this.#set({ phase: 'hidden' });
  }
}
