// The three edge journals (tool calls, inference, transcription) the desktop settings show: the 50
// newest records, newest first, live records in front, history behind.

export interface JournalRecord {
  ts: number;
  entry: unknown;
}

export class EdgeJournal {
  #records: JournalRecord[] = [];
  readonly #limit: number;

  constructor(limit = 50) {
    this.#limit = limit;
  }

  get records(): readonly JournalRecord[] {
    return this.#records;
  }

  /** A live record, stamped with its arrival time. */
  addLive(entry: unknown, now: number): void {
    this.#records = [{ ts: now, entry }, ...this.#records].slice(0, this.#limit);
  }

  /** The user's clear: the log starts empty again. */
  clear(): void {
    this.#records = [];
  }

  /** History lines go behind the kept records, only when older than the oldest kept one. */
  addHistory(lines: readonly JournalRecord[]): void {
    const sorted = [...lines].sort((a, b) => b.ts - a.ts);
    for (const line of sorted) {
      if (this.#records.length >= this.#limit) break;
      const oldest = this.#records.at(-1);
      if (oldest && line.ts >= oldest.ts) continue;
      this.#records.push(line);
    }
  }
}

/** Running transcriptions: one up per "zarn://transcribe-start", one down per record, never below 0. */
export class RunningCount {
  value = 0;
  started(): void {
    this.value += 1;
  }
  finished(): void {
    this.value = Math.max(0, this.value - 1);
  }
}

export interface CoalescerDeps<K> {
  apply(keys: Set<K>): Promise<void> | void;
  visible(): boolean;
  now(): number;
  setTimer(handler: () => void, ms: number): unknown;
  intervalMs?: number;
}

/**
 * Applies collected keys at most once per second, only while the window shows; a request during a
 * run causes exactly one more run after it.
 */
export class Coalescer<K> {
  #keys = new Set<K>();
  #lastRun = -Infinity;
  #running = false;
  #again = false;
  #timer: unknown = null;
  readonly #deps: CoalescerDeps<K>;

  constructor(deps: CoalescerDeps<K>) {
    this.#deps = deps;
  }

  request(key: K): void {
    this.#keys.add(key);
    void this.#maybeRun();
  }

  /** The window became visible or gained the focus: run what waited. */
  shown(): void {
    void this.#maybeRun();
  }

  async #maybeRun(): Promise<void> {
    if (this.#running) {
      this.#again = true;
      return;
    }
    if (this.#keys.size === 0 || this.#timer !== null || !this.#deps.visible()) return;
    const wait = this.#lastRun + (this.#deps.intervalMs ?? 1000) - this.#deps.now();
    if (wait > 0) {
      this.#timer = this.#deps.setTimer(() => {
        this.#timer = null;
        void this.#maybeRun();
      }, wait);
      return;
    }
    const keys = this.#keys;
    this.#keys = new Set();
    this.#running = true;
    this.#lastRun = this.#deps.now();
    try {
      await this.#deps.apply(keys);
    } finally {
      this.#running = false;
      if (this.#again) {
        this.#again = false;
        void this.#maybeRun();
      }
    }
  }
}
