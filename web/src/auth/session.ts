// The sign-in session of one window: tokens in memory, copies in the credential store, and the one
// refresh that concurrent callers share. The access token is written to the store but never read
// back: a restart always obtains a fresh one.
import type { SecureStore } from './secure-store';

export interface SessionLog {
  info(message: string): void;
  warn(message: string): void;
  error(message: string): void;
}

/** What refresh needs of the identity service and the product API. */
export interface RefreshPeers {
  /** Whether this build signs in through the identity service. */
  identityConfigured: boolean;
  /** The identity session's JSON web token; throws a TokenizeError. */
  tokenize(sessionToken: string): Promise<{ jwt: string }>;
  /** POST "/accounts/token/refresh/" without a token. */
  refreshTokens(refresh: string): Promise<{ status: number; body: unknown }>;
}

/** Thrown by tokenize: `rejected` (401/403) clears the session; anything else is transient. */
export class TokenizeError extends Error {
  readonly kind: 'rejected' | 'aal2' | 'other';
  constructor(kind: 'rejected' | 'aal2' | 'other', message: string) {
    super(message);
    this.name = 'TokenizeError';
    this.kind = kind;
  }
}

export interface SessionTimings {
  /** Waits between the three reads of an entry (a keyring may be slow to unlock). */
  readRetryWaitsMs: readonly number[];
}

export const defaultSessionTimings: SessionTimings = { readRetryWaitsMs: [250, 500] };

interface Memory {
  access: string | null;
  refresh: string | null;
  identitySession: string | null;
  userId: string | null;
}

const emptyMemory = (): Memory => ({ access: null, refresh: null, identitySession: null, userId: null });

export class Session {
  #memory: Memory = emptyMemory();
  #pending: Promise<string | null> | null = null;
  #generation = 0;
  readonly #store: SecureStore;
  readonly #peers: RefreshPeers;
  readonly #log: SessionLog;
  readonly #sleep: (ms: number) => Promise<void>;
  readonly #timings: SessionTimings;
  readonly #onDead: () => void;

  constructor(options: {
    store: SecureStore;
    peers: RefreshPeers;
    log: SessionLog;
    onDead: () => void;
    sleep?: (ms: number) => Promise<void>;
    timings?: SessionTimings;
  }) {
    this.#store = options.store;
    this.#peers = options.peers;
    this.#log = options.log;
    this.#onDead = options.onDead;
    this.#sleep = options.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    this.#timings = options.timings ?? defaultSessionTimings;
  }

  accessToken(): string | null {
    return this.#memory.access;
  }

  userId(): string | null {
    return this.#memory.userId;
  }

  setAccessToken(token: string | null): void {
    this.#memory.access = token;
  }

  async storeTokens(access: string, refresh: string | null): Promise<void> {
    this.#memory.access = access;
    this.#memory.refresh = refresh;
    try {
      if (refresh !== null) await this.#store.set('refresh', refresh);
      await this.#store.set('access', access);
    } catch {
      this.#log.warn('keychain persist failed — session is memory-only until re-login');
    }
  }

  /** Keeps the identity session, tokenizes it and returns the access token. */
  async storeIdentitySession(sessionToken: string): Promise<string> {
    this.#generation++;
    this.#memory.identitySession = sessionToken;
    try {
      await this.#store.set('kratos_session', sessionToken);
    } catch {
      this.#log.warn('keychain persist failed — session is memory-only until re-login');
    }
    const { jwt } = await this.#peers.tokenize(sessionToken);
    this.#memory.access = jwt;
    await this.#store.set('access', jwt).catch(() => {});
    return jwt;
  }

  async rememberUserId(userId: string): Promise<void> {
    this.#memory.userId = userId;
    try {
      await this.#store.set('user_id', userId);
    } catch {
      this.#log.warn('keychain user_id persist failed');
    }
  }

  /** Empties memory, then deletes the four entries. */
  async clear(): Promise<void> {
    this.#generation++;
    this.#memory = emptyMemory();
    try {
      await Promise.all((['access', 'refresh', 'kratos_session', 'user_id'] as const).map((name) => this.#store.delete(name)));
    } catch {
      this.#log.warn('keychain clear failed — stale tokens may persist on disk');
    }
  }

  /** The identity session token: memory, else the store. */
  async identitySessionToken(): Promise<string | null> {
    return this.#memory.identitySession ?? (await this.#store.get('kratos_session'));
  }

  /** A fresh access token, or null. Concurrent callers share one refresh. */
  refresh(): Promise<string | null> {
    if (!this.#pending) {
      this.#pending = this.#refreshOnce().finally(() => {
        this.#pending = null;
      });
    }
    return this.#pending;
  }

  async #readWithRetries(name: 'kratos_session' | 'refresh'): Promise<string | null> {
    const waits = this.#timings.readRetryWaitsMs;
    for (let attempt = 0; ; attempt++) {
      const value = await this.#store.get(name);
      if (value !== null || attempt >= waits.length) return value;
      await this.#sleep(waits[attempt]);
    }
  }

  async #refreshOnce(): Promise<string | null> {
    if (this.#peers.identityConfigured) {
      let sessionToken = this.#memory.identitySession;
      if (sessionToken === null && this.#memory.refresh === null) sessionToken = await this.#readWithRetries('kratos_session');
      if (sessionToken !== null) return this.#retokenize(sessionToken);
    }
    const refresh = this.#memory.refresh ?? (await this.#readWithRetries('refresh'));
    if (refresh === null) {
      this.#onDead();
      return null;
    }
    let answer;
    try {
      answer = await this.#peers.refreshTokens(refresh);
    } catch (error) {
      this.#log.warn(`token refresh failed transiently (${error instanceof Error ? error.message : String(error)}); keeping session`);
      return null;
    }
    if (answer.status === 400 || answer.status === 401) {
      this.#log.warn(`refresh token rejected (${answer.status}); clearing session`);
      await this.clear();
      this.#onDead();
      return null;
    }
    if (answer.status < 200 || answer.status > 299) {
      this.#log.warn(`token refresh failed transiently (${answer.status}); keeping session`);
      return null;
    }
    const body = (answer.body ?? {}) as { access?: unknown; refresh?: unknown };
    if (typeof body.access !== 'string') return null;
    await this.storeTokens(body.access, typeof body.refresh === 'string' ? body.refresh : refresh);
    return body.access;
  }

  async #retokenize(sessionToken: string): Promise<string | null> {
    this.#memory.identitySession = sessionToken;
    const generation = this.#generation;
    if (this.#memory.userId === null) this.#memory.userId = await this.#store.get('user_id');
    try {
      const { jwt } = await this.#peers.tokenize(sessionToken);
      // A sign-out or a new sign-in during a slow tokenize wins.
      if (generation !== this.#generation || this.#memory.identitySession !== sessionToken) return null;
      this.#memory.access = jwt;
      await this.#store.set('access', jwt).catch(() => {});
      return jwt;
    } catch (error) {
      if (error instanceof TokenizeError && error.kind === 'rejected') {
        if (generation === this.#generation) await this.clear();
        this.#log.warn('kratos session rejected; clearing session');
        this.#onDead();
        return null;
      }
      this.#log.warn(`kratos re-tokenize failed transiently: ${error instanceof Error ? error.message : String(error)}`);
      return null;
    }
  }
}

/** The payload of a JSON web token (not verified: the page only reads its own tokens), or null. */
export function tokenPayload(token: string | null): Record<string, unknown> | null {
  if (!token) return null;
  const part = token.split('.')[1];
  if (!part) return null;
  try {
    const json = atob(part.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(part.length / 4) * 4, '='));
    const payload = JSON.parse(json) as unknown;
    return payload && typeof payload === 'object' && !Array.isArray(payload) ? (payload as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** The payload member `user_id` of a JSON web token, or null. */
export function tokenUserId(token: string | null): string | null {
  const userId = tokenPayload(token)?.user_id;
  return typeof userId === 'string' || typeof userId === 'number' ? String(userId) : null;
}
