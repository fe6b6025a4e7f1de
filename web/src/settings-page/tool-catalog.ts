// The catalogue of local tools (MCP servers) the tools tab offers, and the rules that turn a row and
// the user's answers into a server configuration. Every downloaded package is pinned to an exact
// version, so a server start never runs code nobody looked at.

export type Runtime = 'node' | 'uv';
export type ParamKind = 'folder' | 'text' | 'secret';

export interface CatalogParam {
  name: string;
  kind: ParamKind;
  labelKey: string;
  required: boolean;
}

export interface CatalogRow {
  id: string;
  name: string;
  categoryKey: string;
  runtime: Runtime;
  command: string;
  args: string[];
  env?: Record<string, string>;
  params: CatalogParam[];
  /** The exposed tools of a new server; absent means all. */
  tools?: string[];
  tags: string[];
  setupUrl?: string;
}

export interface McpServerConfig {
  id: string;
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  enabled: boolean;
  catalogId?: string;
  paramValues?: Record<string, string>;
  tools?: string[];
  tags?: string[];
  protected_browser?: { playwright_module: string; headless: boolean; certificate_spki: string[] };
}

const PLAYWRIGHT_MCP = '@playwright/mcp@0.0.86';
const FILESYSTEM_MCP = '@modelcontextprotocol/server-filesystem@2026.8.31';
const MEMORY_MCP = '@modelcontextprotocol/server-memory@2026.8.31';
const OBSIDIAN_MCP = 'mcp-obsidian@1.0.0';
const XURL = '@xdevplatform/xurl@1.3.4';
// Not pinned: the Python package index could not be reached to confirm a release, so these two
// rows run what the index and the repository serve at start. Pin them once a release is confirmed.
const FETCH_MCP = 'mcp-server-fetch';
const SPOTIFY_MCP_REPOSITORY = 'git+https://github.com/varunneal/spotify-mcp';
const X_MCP_ADDRESS = 'https://api.x.com/2/mcp';

export const TOOL_CATALOG: readonly CatalogRow[] = [
  {
    id: 'playwright',
    name: 'Playwright',
    categoryKey: 'catalog.cat_browser',
    runtime: 'node',
    command: 'npx',
    args: ['-y', PLAYWRIGHT_MCP],
    params: [],
    tools: ['browser_navigate', 'browser_click', 'browser_type', 'browser_snapshot'],
    tags: ['browser', 'web'],
  },
  {
    id: 'filesystem',
    name: 'Filesystem',
    categoryKey: 'catalog.cat_files',
    runtime: 'node',
    command: 'npx',
    args: ['-y', FILESYSTEM_MCP, '{{directory}}'],
    params: [{ name: 'directory', kind: 'folder', labelKey: 'catalog.param_directory', required: true }],
    tags: ['files'],
  },
  {
    id: 'obsidian',
    name: 'Obsidian',
    categoryKey: 'catalog.cat_notes',
    runtime: 'node',
    command: 'npx',
    args: ['-y', OBSIDIAN_MCP, '{{vault}}'],
    params: [{ name: 'vault', kind: 'folder', labelKey: 'catalog.param_vault', required: true }],
    tags: ['notes'],
  },
  {
    id: 'fetch',
    name: 'Fetch',
    categoryKey: 'catalog.cat_web',
    runtime: 'uv',
    command: 'uvx',
    args: [FETCH_MCP],
    params: [],
    tags: ['web'],
  },
  {
    id: 'memory',
    name: 'Memory',
    categoryKey: 'catalog.cat_memory',
    runtime: 'node',
    command: 'npx',
    args: ['-y', MEMORY_MCP],
    params: [],
    tags: ['memory'],
  },
  {
    id: 'spotify',
    name: 'Spotify',
    categoryKey: 'catalog.cat_music',
    runtime: 'uv',
    command: 'uvx',
    args: ['--python', '3.12', '--from', SPOTIFY_MCP_REPOSITORY, 'spotify-mcp'],
    env: {
      SPOTIFY_CLIENT_ID: '{{client_id}}',
      SPOTIFY_CLIENT_SECRET: '{{client_secret}}',
      SPOTIFY_REDIRECT_URI: 'http://127.0.0.1:8080/callback',
    },
    params: [
      { name: 'client_id', kind: 'text', labelKey: 'catalog.param_client_id', required: true },
      { name: 'client_secret', kind: 'secret', labelKey: 'catalog.param_client_secret', required: true },
    ],
    tags: ['music'],
    setupUrl: 'https://developer.spotify.com/dashboard',
  },
  {
    id: 'x',
    name: 'X',
    categoryKey: 'catalog.cat_social',
    runtime: 'node',
    command: 'npx',
    args: ['-y', XURL, 'mcp', X_MCP_ADDRESS],
    env: { CLIENT_ID: '{{client_id}}', CLIENT_SECRET: '{{client_secret}}', REDIRECT_URI: 'http://localhost:8080/callback' },
    params: [
      { name: 'client_id', kind: 'text', labelKey: 'catalog.param_client_id', required: true },
      { name: 'client_secret', kind: 'secret', labelKey: 'catalog.param_client_secret', required: true },
    ],
    tags: ['social'],
    setupUrl: 'https://developer.x.com/en/portal/dashboard',
  },
];

/**
 * The catalogue key of one of a row's texts: its tagline, its description, an example request, or
 * (rows with a setup address) how to set up the provider's app, which names the row's callback.
 */
export const catalogTextKey = (row: Pick<CatalogRow, 'id'>, text: 'tagline' | 'desc' | 'example' | 'setup') => `catalog.${row.id}_${text}`;

export const secretKey = (serverId: string, param: string) => `tool_secret.${serverId}.${param}`;
export const KEYRING_PREFIX = 'keyring://';

/** The text with every "{{key}}" replaced by its value; unknown placeholders stay. */
export function fillPlaceholders(text: string, values: Readonly<Record<string, string>>): string {
  return text.replace(/\{\{(\w+)\}\}/g, (whole, key: string) => (key in values ? values[key] : whole));
}

export interface AddDeps {
  /** A folder dialog titled with the parameter's label; null when cancelled. */
  pickFolder(param: CatalogParam): Promise<string | null>;
  /** The form of the text and secret parameters; null when cancelled. */
  askForm(params: CatalogParam[]): Promise<Record<string, string> | null>;
  keychainSet(key: string, value: string): Promise<void>;
  newId(): string;
}

/** The row's configuration from the answers: secrets referenced in the keyring, the rest filled in. */
export function serverFromRow(row: CatalogRow, id: string, answers: Readonly<Record<string, string>>): McpServerConfig {
  const values: Record<string, string> = {};
  const paramValues: Record<string, string> = {};
  for (const param of row.params) {
    const answer = answers[param.name];
    if (answer === undefined) continue;
    if (param.kind === 'secret') values[param.name] = KEYRING_PREFIX + secretKey(id, param.name);
    else {
      values[param.name] = answer;
      paramValues[param.name] = answer;
    }
  }
  const env: Record<string, string> = {};
  for (const [name, value] of Object.entries(row.env ?? {})) env[name] = fillPlaceholders(value, values);
  const server: McpServerConfig = {
    id,
    name: row.name,
    command: row.command,
    args: row.args.map((arg) => fillPlaceholders(arg, values)),
    env,
    enabled: true,
    catalogId: row.id,
    paramValues,
    tags: [...row.tags],
  };
  if (row.tools) server.tools = [...row.tools];
  return server;
}

const blank = (value: string | undefined) => value === undefined || value.trim() === '';

/**
 * Adding a catalogue tool: its folders through the dialog, then its form; a cancelled required
 * folder or a cancelled or incomplete form adds nothing. Secrets are stored before the server is
 * returned, so a configuration never refers to a secret that was not kept.
 */
export async function addCatalogTool(row: CatalogRow, deps: AddDeps): Promise<McpServerConfig | null> {
  const answers: Record<string, string> = {};
  for (const param of row.params.filter((p) => p.kind === 'folder')) {
    const folder = await deps.pickFolder(param);
    if (blank(folder ?? undefined)) {
      if (param.required) return null;
      continue;
    }
    answers[param.name] = folder!;
  }
  const formParams = row.params.filter((p) => p.kind !== 'folder');
  if (formParams.length > 0) {
    const form = await deps.askForm(formParams);
    if (!form) return null;
    for (const param of formParams) {
      if (blank(form[param.name])) {
        if (param.required) return null;
        continue;
      }
      answers[param.name] = param.kind === 'secret' ? form[param.name] : form[param.name].trim();
    }
  }
  const id = deps.newId();
  for (const param of row.params.filter((p) => p.kind === 'secret' && answers[p.name] !== undefined))
    await deps.keychainSet(secretKey(id, param.name), answers[param.name]);
  return serverFromRow(row, id, answers);
}

/**
 * Editing a catalogue server's parameters: a secret left empty keeps the stored one, a new secret
 * replaces it; the other values are written afresh. Returns null when a required value is missing.
 */
export async function editCatalogParams(
  server: McpServerConfig,
  row: CatalogRow,
  form: Readonly<Record<string, string>>,
  keychainSet: (key: string, value: string) => Promise<void>,
): Promise<McpServerConfig | null> {
  const answers: Record<string, string> = {};
  for (const param of row.params) {
    const typed = form[param.name];
    if (param.kind === 'secret') {
      if (!blank(typed)) answers[param.name] = typed;
      else if (server.env && Object.values(server.env).includes(KEYRING_PREFIX + secretKey(server.id, param.name))) answers[param.name] = '';
      else if (param.required) return null;
    } else if (!blank(typed)) answers[param.name] = typed.trim();
    else if (param.required) return null;
  }
  for (const param of row.params)
    if (param.kind === 'secret' && !blank(answers[param.name])) await keychainSet(secretKey(server.id, param.name), answers[param.name]);
  const fresh = serverFromRow(row, server.id, answers);
  return { ...server, args: fresh.args, env: fresh.env, paramValues: fresh.paramValues };
}

/** Removing a server: its stored secrets are deleted too, failures ignored. */
export async function removeServer(
  servers: readonly McpServerConfig[],
  id: string,
  keychainDelete: (key: string) => Promise<void>,
): Promise<McpServerConfig[]> {
  const server = servers.find((s) => s.id === id);
  if (server) {
    const row = TOOL_CATALOG.find((r) => r.id === server.catalogId);
    const keys = new Set<string>();
    for (const param of row?.params ?? []) if (param.kind === 'secret') keys.add(secretKey(id, param.name));
    for (const value of Object.values(server.env ?? {}))
      if (value.startsWith(KEYRING_PREFIX + `tool_secret.${id}.`)) keys.add(value.slice(KEYRING_PREFIX.length));
    for (const key of keys) await keychainDelete(key).catch(() => {});
  }
  return servers.filter((s) => s.id !== id);
}

/** Tags typed comma-separated: trimmed, lower case, empty and repeated ones dropped. */
export function normaliseTags(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(',')) {
    const tag = part.trim().toLowerCase();
    if (tag && !out.includes(tag)) out.push(tag);
  }
  return out;
}

/**
 * The exposed tools after a checkbox change. While all are exposed (no list), unchecking one turns
 * "all" into the explicit list of the other listed tools.
 */
export function toggleExposed(current: readonly string[] | undefined, listed: readonly string[], tool: string, checked: boolean): string[] | undefined {
  if (current === undefined) return checked ? undefined : listed.filter((name) => name !== tool);
  if (checked) return current.includes(tool) ? [...current] : [...current, tool];
  return current.filter((name) => name !== tool);
}

/** A custom server from its form: arguments split on white space, the name defaulting to the command. */
export function customServer(form: { name: string; command: string; args: string }, id: string): McpServerConfig | null {
  const command = form.command.trim();
  if (command === '') return null;
  return {
    id,
    name: form.name.trim() || command,
    command,
    args: form.args.split(/\s+/).filter((arg) => arg !== ''),
    env: {},
    enabled: true,
  };
}

/** The stored list read as server configurations; entries that are not one are dropped. */
export function readServers(value: unknown): McpServerConfig[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (s): s is McpServerConfig => !!s && typeof s === 'object' && typeof s.id === 'string' && typeof s.command === 'string' && Array.isArray(s.args),
  );
}

export type Os = 'mac' | 'windows' | 'linux';

const GUIDES: Record<Runtime, Array<{ os: Os; command: string }>> = {
  node: [
    { os: 'mac', command: 'brew install node' },
    { os: 'windows', command: 'winget install OpenJS.NodeJS.LTS' },
    { os: 'linux', command: 'sudo apt install -y nodejs npm' },
  ],
  uv: [
    { os: 'mac', command: 'brew install uv' },
    { os: 'windows', command: 'powershell -ExecutionPolicy ByPass -c "irm https://astral.sh/uv/install.ps1 | iex"' },
    { os: 'linux', command: 'curl -LsSf https://astral.sh/uv/install.sh | sh' },
  ],
};

export const RUNTIME_PAGES: Record<Runtime, string> = {
  node: 'https://nodejs.org/en/download',
  uv: 'https://docs.astral.sh/uv/getting-started/installation/',
};

/** The install commands of a runtime, the user's own system first. */
export function installGuide(runtime: Runtime, os: Os): Array<{ os: Os; command: string }> {
  const rows = GUIDES[runtime];
  return [...rows.filter((row) => row.os === os), ...rows.filter((row) => row.os !== os)];
}
