// The native cloud link (the backend's authenticated websocket, opened with `ws_connect`): its
// address, its status as the backend reports it, and the one token refresh on "unauthorized".
import type { Invoke } from '../backend/invoke';
import type { DeviceDescription } from '../api/edge-api';

export type LinkStatus = 'connecting' | 'open' | 'closed' | 'unavailable' | 'unauthorized';

export interface LinkLife {
  everOpen: boolean;
  down: boolean;
}

/** The link's life after `status`, and whether this "open" is a reconnection. */
export function nextLinkLife(life: LinkLife, status: LinkStatus): { life: LinkLife; reconnected: boolean } {
  if (status === 'open') return { life: { everOpen: true, down: false }, reconnected: life.down };
  const down = life.down || life.everOpen || status !== 'connecting';
  return { life: { ...life, down }, reconnected: false };
}

export interface CloudLinkDeps {
  invoke: Invoke;
  buildUrl(device: DeviceDescription): string;
  accessToken(): string | null;
  refresh(): Promise<string | null>;
  /** The status goes into the signed-in state. */
  onStatus(status: LinkStatus): void;
  /** A reconnection: refresh the meeting lists, bump the activity streams, tell the page. */
  onReconnected(): void;
  warn(message: string): void;
}

export class CloudLink {
  #requested = false;
  #device: DeviceDescription | null = null;
  #life: LinkLife = { everOpen: false, down: false };
  #refreshedSinceOpen = false;
  readonly #deps: CloudLinkDeps;

  constructor(deps: CloudLinkDeps) {
    this.#deps = deps;
  }

  get requested(): boolean {
    return this.#requested;
  }

  get device(): DeviceDescription | null {
    return this.#device;
  }

  /** Opens the link with `device` (nothing without a token); a new connect replaces the old link. */
  async connect(device: DeviceDescription): Promise<void> {
    const token = this.#deps.accessToken();
    if (!token) return;
    this.#device = device;
    this.#requested = true;
    await this.#deps.invoke('ws_connect', { url: this.#deps.buildUrl(device), token });
  }

  disconnect(): void {
    this.#requested = false;
    this.#life = { everOpen: false, down: false };
    this.#refreshedSinceOpen = false;
    this.#deps.invoke('ws_disconnect').catch(() => {});
  }

  /** One "zarn://ws-status" payload. */
  async handleStatus(status: LinkStatus): Promise<void> {
    this.#deps.onStatus(status);
    const { life, reconnected } = nextLinkLife(this.#life, status);
    this.#life = life;
    if (status === 'open') {
      this.#refreshedSinceOpen = false;
      if (reconnected) this.#deps.onReconnected();
      return;
    }
    if (status !== 'unauthorized' || this.#refreshedSinceOpen || !this.#device) return;
    // Once until the next "open": a second refusal stays shown as the expired-session hint.
    this.#refreshedSinceOpen = true;
    const token = await this.#deps.refresh();
    if (!token) return;
    try {
      await this.connect(this.#device);
    } catch {
      this.#deps.warn('Zarn WS: connect failed');
    }
  }
}
