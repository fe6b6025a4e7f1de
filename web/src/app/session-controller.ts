// The main window's application state and session controller: restore at start, session start
// (user record, device description, the cloud link), status handling and sign-out.
import type { DeviceDescription } from '../api/edge-api';
import { ZarnApiError, errorText } from '../api/errors';
import type { CalendarEvent } from '../api/edge-api';
import type { Meeting } from '../api/meetings';
import type { LinkStatus } from '../link/cloud-link';
import { Listeners } from '../listeners';
import type { SignedInUser } from './identity';

export type AppState =
  | { kind: 'booting' }
  /** `ended`: a session the user had was refused by the cloud, and the sign-in screen says so. */
  | { kind: 'signed-out'; ended?: boolean }
  | { kind: 'offline' }
  | { kind: 'error'; message: string }
  | {
      kind: 'signed-in';
      me: SignedInUser;
      meetings: Meeting[];
      events: CalendarEvent[];
      orphans: Meeting[];
      inputDevices: unknown[] | null;
      device: DeviceDescription;
      wsStatus: LinkStatus;
    };

export interface SessionControllerDeps {
  restore(): Promise<string | null>;
  refresh(): Promise<string | null>;
  installToken(token: string | null): void;
  accessToken(): string | null;
  identity(token: string, onLater: (me: SignedInUser) => void): Promise<SignedInUser>;
  describeDevice(): Promise<DeviceDescription>;
  connectLink(device: DeviceDescription): Promise<void>;
  disconnectLink(): void;
  listInputDevices(): Promise<unknown[]>;
  signOutAdapter(): Promise<void>;
  setAuthenticated(authed: boolean): void;
  log: { warn(message: string): void };
}

export class SessionController {
  #state: AppState = { kind: 'booting' };
  #listeners = new Listeners<AppState>();
  readonly #deps: SessionControllerDeps;

  constructor(deps: SessionControllerDeps) {
    this.#deps = deps;
  }

  get state(): AppState {
    return this.#state;
  }

  subscribe(listener: (state: AppState) => void): () => void {
    return this.#listeners.add(listener);
  }

  set(state: AppState): void {
    const wasSignedIn = this.#state.kind === 'signed-in';
    this.#state = state;
    if (wasSignedIn !== (state.kind === 'signed-in')) this.#deps.setAuthenticated(state.kind === 'signed-in');
    this.#listeners.notify(state);
  }

  /** Changes the signed-in state in place (link status, meetings, …); nothing otherwise. */
  update(change: (state: Extract<AppState, { kind: 'signed-in' }>) => Partial<Extract<AppState, { kind: 'signed-in' }>>): void {
    if (this.#state.kind !== 'signed-in') return;
    this.set({ ...this.#state, ...change(this.#state) });
  }

  async boot(): Promise<void> {
    this.set({ kind: 'booting' });
    const token = await this.#deps.restore().catch(() => null);
    if (!token) {
      this.set({ kind: 'signed-out' });
      return;
    }
    await this.start(token, true, true);
  }

  /** The sign-in screen handed over a token. */
  onAuthenticated(token: string): Promise<void> {
    return this.start(token, true);
  }

  async start(token: string, refreshAllowed: boolean, restored = false): Promise<void> {
    const deps = this.#deps;
    let me: SignedInUser;
    let device: DeviceDescription;
    try {
      deps.installToken(token);
      me = await deps.identity(token, (later) => this.update((state) => (state.me.organization_id === later.organization_id ? { me: later } : {})));
      device = await deps.describeDevice();
    } catch (error) {
      if (error instanceof ZarnApiError && error.status === 401) {
        const fresh = refreshAllowed ? await deps.refresh().catch(() => null) : null;
        if (fresh) return this.start(fresh, false, restored);
        deps.installToken(null);
        await deps.signOutAdapter().catch(() => {});
        deps.disconnectLink();
        this.set(restored ? { kind: 'signed-out', ended: true } : { kind: 'signed-out' });
        return;
      }
      if (error instanceof ZarnApiError && error.status === 0) this.set({ kind: 'offline' });
      else this.set({ kind: 'error', message: errorText(error) });
      return;
    }
    this.set({ kind: 'signed-in', me, meetings: [], events: [], orphans: [], inputDevices: null, device, wsStatus: 'connecting' });
    deps.connectLink(device).catch(() => deps.log.warn('Zarn WS: connect failed'));
    deps.listInputDevices().then(
      (devices) => this.update(() => ({ inputDevices: devices })),
      () => deps.log.warn('input device prefetch failed'),
    );
  }

  /**
   * The user record again, for a start whose read of it failed (no organization known): when the
   * read now succeeds the frame gets the organization and what depends on it.
   */
  async readIdentityAgain(): Promise<void> {
    const token = this.#deps.accessToken();
    if (this.#state.kind !== 'signed-in' || this.#state.me.organization_id !== '' || !token) return;
    const me = await this.#deps.identity(token, () => {}).catch(() => null);
    if (me && me.organization_id !== '') this.update(() => ({ me }));
  }

  async signOut(): Promise<void> {
    this.#deps.disconnectLink();
    this.#deps.installToken(null);
    await this.#deps.signOutAdapter().catch(() => {});
    this.set({ kind: 'signed-out' });
  }

  /** "zarn:session-dead": sign out through the adapter, errors ignored. */
  async sessionDead(): Promise<void> {
    await this.#deps.signOutAdapter().catch(() => {});
    this.set({ kind: 'signed-out', ended: true });
  }
}
