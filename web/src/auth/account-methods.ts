// The account's sign-in methods as the identity service's settings flow describes them: connected
// provider accounts, passkeys, and what a refused change asks for.
import type { FlowNode, LoginFlow } from './identity-client';

export const PROVIDERS = ['microsoft', 'google'] as const;
export type Provider = (typeof PROVIDERS)[number];

/** linked (may be unlinked), linkable, last (linked, the account's last sign-in method) or not offered. */
export type ProviderState = 'linked' | 'linkable' | 'last' | 'absent';

export interface Passkey {
  id: string;
  label: string;
  removeDisabled: boolean;
}

export interface AccountMethods {
  flowId: string;
  providers: Record<Provider, ProviderState>;
  passkeys: Passkey[];
  /** The creation options (JSON text) for a new passkey, or null where none can be added. */
  passkeyCreate: string | null;
}

const oidcNodes = (nodes: FlowNode[]) => nodes.filter((node) => node.group === 'oidc' && (node.attributes.name === 'link' || node.attributes.name === 'unlink'));

function labelOf(node: FlowNode): string {
  const meta = node.meta as { label?: { text?: unknown } } | undefined;
  return typeof meta?.label?.text === 'string' ? meta.label.text : String(node.attributes.value ?? '');
}

/** What the settings flow offers for each provider and passkey. */
export function readAccountMethods(flow: LoginFlow): AccountMethods {
  const oidc = oidcNodes(flow.ui.nodes);
  const providers = Object.fromEntries(
    PROVIDERS.map((provider) => {
      const node = oidc.find((n) => n.attributes.value === provider);
      if (node) return [provider, node.attributes.name === 'unlink' ? 'linked' : 'linkable'];
      // A flow that lists other providers but not this one leaves it linked as the last method.
      return [provider, oidc.length > 0 ? 'last' : 'absent'];
    }),
  ) as Record<Provider, ProviderState>;
  const passkeys = flow.ui.nodes
    .filter((node) => node.attributes.name === 'passkey_remove' && typeof node.attributes.value === 'string')
    .map((node) => ({ id: node.attributes.value as string, label: labelOf(node), removeDisabled: node.attributes.disabled === true }));
  const create = flow.ui.nodes.find((node) => node.attributes.name === 'passkey_create_data')?.attributes.value;
  return { flowId: flow.id, providers, passkeys, passkeyCreate: typeof create === 'string' && create !== '' ? create : null };
}

/** Whether a provider shows as linked yet (the link is finished in the browser). */
export const providerLinked = (state: ProviderState) => state === 'linked' || state === 'last';

/** Re-reads `read` every `everyMs` until `done`, at most `forMs`; false when the time ran out or `stopped`. */
export async function pollUntil<T>(read: () => Promise<T>, done: (value: T) => boolean, opts: { everyMs: number; forMs: number; now: () => number; sleep: (ms: number) => Promise<void>; stopped: () => boolean }): Promise<boolean> {
  const end = opts.now() + opts.forMs;
  while (!opts.stopped() && opts.now() < end) {
    await opts.sleep(opts.everyMs);
    if (opts.stopped()) return false;
    try {
      if (done(await read())) return true;
    } catch {
      // A failed read is tried again at the next turn.
    }
  }
  return false;
}

export type TwoFactorStep = 'password' | 'code';

/** The text of a refused step of the older text-message second factor. */
export function twoFactorErrorKey(status: number | undefined, step: TwoFactorStep): string {
  if (status === 429) return 'settings_error_throttled';
  if (status === 400) return step === 'code' ? 'settings_error_invalid_code' : 'settings_error_wrong_password';
  return 'settings_error_generic';
}
