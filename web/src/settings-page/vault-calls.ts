// The vault's and the edge tool server's commands as the settings page calls them, in one place:
// until those services are in the build they answer with their failure, which the cards show.
import type { Invoke } from '../backend/invoke';

export interface OpStatus {
  installed?: boolean;
  accounts?: Array<{ email?: string; url?: string; account_uuid?: string; user_uuid?: string }>;
  [member: string]: unknown;
}

export const vaultCalls = (invoke: Invoke) => ({
  opStatus: () => invoke<OpStatus>('secrets_op_status'),
  listAccounts: () => invoke<unknown[]>('secrets_list_accounts'),
  listVaults: (account: string | null) => invoke<unknown[]>('secrets_list_vaults', { account }),
  listItems: (vault: string, account: string | null) => invoke<unknown[]>('secrets_list_items', { vault, account }),
  listFields: (vault: string, item: string, account: string | null) => invoke<unknown[]>('secrets_list_fields', { vault, item, account }),
  validateCatalog: (aliases: unknown[]) => invoke<unknown>('secrets_validate_catalog', { aliases }),
  validateBrowserConfig: (config: unknown) => invoke<unknown>('secrets_validate_browser_config', { config }),
  nativeRecover: (revision: string) => invoke<unknown>('secrets_native_recover', { revision }),
});

/** The 1Password card's line: connected as an account, installed without one, or not installed. */
export function opStatusLine(status: OpStatus): { key: string; email?: string } {
  const first = status.accounts?.find((account) => typeof account?.email === 'string');
  if (first) return { key: 'settings.op_connected_as', email: first.email };
  if (status.installed) return { key: 'settings.secrets_integration_off' };
  return { key: 'settings.secrets_cli_missing' };
}

/** The screenshot permission of the edge tool server. */
export const setScreenshotConsent = (invoke: Invoke, enabled: boolean) => invoke('edge_set_screenshot_consent', { enabled });
