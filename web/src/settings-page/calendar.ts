// The calendar connector: status, connect through the browser with a status poll, disconnect.
export const CALENDAR_PROVIDERS = [
  { id: 'google', name: 'Google Calendar' },
  { id: 'microsoft', name: 'Microsoft 365 Calendar' },
] as const;

export const POLL_EVERY_MS = 2000;
export const CONNECT_TIMEOUT_MS = 300_000;

export interface ProviderStatus {
  connected: boolean;
  connectedAt: string | null;
}

export type OAuthStatus = Record<string, ProviderStatus>;

/** The cloud's status answer read leniently: a provider is connected only when it says so. */
export function readOAuthStatus(answer: unknown): OAuthStatus {
  const out: OAuthStatus = {};
  const record = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const providers = record.providers && typeof record.providers === 'object' ? (record.providers as Record<string, unknown>) : record;
  for (const { id } of CALENDAR_PROVIDERS) {
    const entry = providers[id];
    if (typeof entry === 'boolean') out[id] = { connected: entry, connectedAt: null };
    else if (entry && typeof entry === 'object') {
      const e = entry as Record<string, unknown>;
      const at = e.connected_at ?? e.connected_since ?? e.created_at;
      out[id] = { connected: e.connected === true, connectedAt: typeof at === 'string' ? at : null };
    } else out[id] = { connected: false, connectedAt: null };
  }
  return out;
}

export interface CalendarDeps {
  status(): Promise<unknown>;
  authorize(provider: string): Promise<{ authorize_url?: string }>;
  disconnect(provider: string): Promise<unknown>;
  openUrl(url: string): Promise<void>;
  /** The page's error reporter. */
  report(message: string): void;
  timeoutText: string;
  setTimer(handler: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  now(): number;
}

export interface CalendarState {
  status: OAuthStatus | null;
  pending: string | null;
  error: string | null;
}

const text = (error: unknown) => (error instanceof Error ? error.message : String(error));

export class CalendarConnector {
  state: CalendarState = { status: null, pending: null, error: null };
  #listeners = new Set<() => void>();
  #timer: unknown = null;
  #deadline = 0;
  readonly #deps: CalendarDeps;

  constructor(deps: CalendarDeps) {
    this.#deps = deps;
  }

  subscribe = (listener: () => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #set(change: Partial<CalendarState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.#listeners) listener();
  }

  #fail(error: unknown): void {
    const message = text(error);
    this.#set({ error: message });
    this.#deps.report(message);
  }

  /** Reads the status; a failed read keeps the last one. */
  async refresh(): Promise<OAuthStatus | null> {
    try {
      const status = readOAuthStatus(await this.#deps.status());
      this.#set({ status, error: null });
      return status;
    } catch (error) {
      this.#fail(error);
      return null;
    }
  }

  async connect(provider: string): Promise<void> {
    if (this.state.pending) return;
    try {
      const answer = await this.#deps.authorize(provider);
      if (!answer?.authorize_url) throw new Error('No authorization address in the answer');
      await this.#deps.openUrl(answer.authorize_url);
    } catch (error) {
      this.#fail(error);
      return;
    }
    this.#deadline = this.#deps.now() + CONNECT_TIMEOUT_MS;
    this.#set({ pending: provider, error: null });
    this.#schedule();
  }

  #schedule(): void {
    this.#timer = this.#deps.setTimer(() => void this.#poll(), POLL_EVERY_MS);
  }

  async #poll(): Promise<void> {
    const provider = this.state.pending;
    if (!provider) return;
    let status: OAuthStatus | null = null;
    try {
      status = readOAuthStatus(await this.#deps.status());
    } catch {
      status = null; // one failed read does not end the wait
    }
    if (this.state.pending !== provider) return;
    if (status) this.#set({ status });
    if (status?.[provider]?.connected) {
      this.#set({ pending: null });
      return;
    }
    if (this.#deps.now() >= this.#deadline) {
      this.#set({ pending: null, error: this.#deps.timeoutText });
      this.#deps.report(this.#deps.timeoutText);
      return;
    }
    this.#schedule();
  }

  async disconnect(provider: string): Promise<void> {
    try {
      await this.#deps.disconnect(provider);
    } catch (error) {
      this.#fail(error);
      return;
    }
    await this.refresh();
  }

  stop(): void {
    if (this.#timer !== null) this.#deps.clearTimer(this.#timer);
    this.#timer = null;
    this.state = { ...this.state, pending: null };
  }
}
