import { describe, expect, it, vi } from 'vitest';
import {
  addCatalogTool,
  customServer,
  editCatalogParams,
  installGuide,
  normaliseTags,
  removeServer,
  TOOL_CATALOG,
  toggleExposed,
  type AddDeps,
  type CatalogRow,
} from './tool-catalog';

const row = (id: string) => TOOL_CATALOG.find((r) => r.id === id)!;

function deps(overrides: Partial<AddDeps> = {}) {
  const stored = new Map<string, string>();
  const all: AddDeps = {
    pickFolder: vi.fn(async () => '/home/u/Projects'),
    askForm: vi.fn(async () => ({ client_id: ' my-client ', client_secret: 's3cret value' })),
    keychainSet: vi.fn(async (key: string, value: string) => void stored.set(key, value)),
    newId: () => 'srv-1',
    ...overrides,
  };
  return { deps: all, stored };
}

describe('the catalogue rows', () => {
  it('pins every npm package to an exact version and keeps -y', () => {
    for (const r of TOOL_CATALOG.filter((r) => r.command === 'npx')) {
      expect(r.args[0], r.id).toBe('-y');
      expect(r.args[1], r.id).toMatch(/^(@[a-z0-9-]+\/)?[a-z0-9.-]+@\d+\.\d+\.\d+$/);
    }
  });
  it('names no floating tag anywhere', () => {
    for (const r of TOOL_CATALOG) expect(r.args.join(' '), r.id).not.toMatch(/@latest|@next/);
  });
  it('has the runtime each command needs', () => {
    for (const r of TOOL_CATALOG) expect(r.runtime, r.id).toBe(r.command === 'npx' ? 'node' : 'uv');
  });
});

describe('adding a catalogue tool', () => {
  it('asks for the folder and writes it in place of the placeholder', async () => {
    const { deps: d } = deps();
    const server = await addCatalogTool(row('filesystem'), d);
    expect(d.pickFolder).toHaveBeenCalledWith(expect.objectContaining({ name: 'directory' }));
    expect(d.askForm).not.toHaveBeenCalled();
    expect(server).toMatchObject({
      id: 'srv-1',
      name: 'Filesystem',
      command: 'npx',
      args: ['-y', '@modelcontextprotocol/server-filesystem@2026.8.31', '/home/u/Projects'],
      enabled: true,
      catalogId: 'filesystem',
      paramValues: { directory: '/home/u/Projects' },
      tags: ['files'],
    });
    expect(server!.tools).toBeUndefined();
  });

  it('adds nothing when the required folder dialog is cancelled', async () => {
    const { deps: d } = deps({ pickFolder: vi.fn(async () => null) });
    expect(await addCatalogTool(row('obsidian'), d)).toBeNull();
  });

  it('keeps a secret in the keyring and refers to it, never writing it into the configuration', async () => {
    const { deps: d, stored } = deps();
    const server = await addCatalogTool(row('spotify'), d);
    expect(stored).toEqual(new Map([['tool_secret.srv-1.client_secret', 's3cret value']]));
    expect(server!.env).toEqual({
      SPOTIFY_CLIENT_ID: 'my-client',
      SPOTIFY_CLIENT_SECRET: 'keyring://tool_secret.srv-1.client_secret',
      SPOTIFY_REDIRECT_URI: 'http://127.0.0.1:8080/callback',
    });
    expect(server!.paramValues).toEqual({ client_id: 'my-client' });
    expect(JSON.stringify(server)).not.toContain('s3cret');
  });

  it.each([
    ['a cancelled form', async () => null],
    ['an empty required secret', async () => ({ client_id: 'id', client_secret: '' })],
    ['a blank required text', async () => ({ client_id: '  ', client_secret: 'x' })],
  ])('adds nothing and stores nothing after %s', async (_name, askForm) => {
    const { deps: d, stored } = deps({ askForm: vi.fn(askForm) });
    expect(await addCatalogTool(row('x'), d)).toBeNull();
    expect(stored.size).toBe(0);
  });

  it('gives the row default exposed tools', async () => {
    const { deps: d } = deps();
    expect((await addCatalogTool(row('playwright'), d))!.tools).toEqual(['browser_navigate', 'browser_click', 'browser_type', 'browser_snapshot']);
  });
});

describe('editing and removing', () => {
  const spotify: CatalogRow = row('spotify');
  async function added() {
    const { deps: d, stored } = deps();
    return { server: (await addCatalogTool(spotify, d))!, stored };
  }

  it('keeps the stored secret when its field is left empty', async () => {
    const { server, stored } = await added();
    const set = vi.fn(async (key: string, value: string) => void stored.set(key, value));
    const edited = await editCatalogParams(server, spotify, { client_id: 'new-id', client_secret: '' }, set);
    expect(set).not.toHaveBeenCalled();
    expect(edited!.env.SPOTIFY_CLIENT_SECRET).toBe('keyring://tool_secret.srv-1.client_secret');
    expect(edited!.env.SPOTIFY_CLIENT_ID).toBe('new-id');
    expect(stored.get('tool_secret.srv-1.client_secret')).toBe('s3cret value');
  });

  it('replaces the secret when a new one is typed', async () => {
    const { server, stored } = await added();
    const set = vi.fn(async (key: string, value: string) => void stored.set(key, value));
    await editCatalogParams(server, spotify, { client_id: 'id', client_secret: 'other' }, set);
    expect(stored.get('tool_secret.srv-1.client_secret')).toBe('other');
  });

  it('refuses an edit that empties a required text', async () => {
    const { server } = await added();
    expect(await editCatalogParams(server, spotify, { client_id: '', client_secret: '' }, async () => {})).toBeNull();
  });

  it('deletes the stored secrets with the server, ignoring failures', async () => {
    const { server } = await added();
    const other = { ...server, id: 'srv-2' };
    const deleted: string[] = [];
    const remaining = await removeServer([server, other], 'srv-1', async (key) => {
      deleted.push(key);
      throw new Error('no such secret');
    });
    expect(deleted).toEqual(['tool_secret.srv-1.client_secret']);
    expect(remaining.map((s) => s.id)).toEqual(['srv-2']);
  });
});

describe('tools list rules', () => {
  it.each([
    [' Web, files ,WEB,, notes ', ['web', 'files', 'notes']],
    ['', []],
  ])('tags %j', (text, expected) => expect(normaliseTags(text)).toEqual(expected));

  const listed = ['read', 'write', 'list'];
  it.each([
    ['unchecking one of all lists the others', undefined, 'write', false, ['read', 'list']],
    ['checking while all are exposed keeps all', undefined, 'write', true, undefined],
    ['checking adds to the list', ['read'], 'list', true, ['read', 'list']],
    ['checking twice adds once', ['read'], 'read', true, ['read']],
    ['unchecking removes from the list', ['read', 'list'], 'read', false, ['list']],
  ])('%s', (_name, current, tool, checked, expected) => {
    expect(toggleExposed(current, listed, tool, checked)).toEqual(expected);
  });

  it.each([
    [{ name: '', command: ' node ', args: ' server.js   --port  0 ' }, { name: 'node', command: 'node', args: ['server.js', '--port', '0'] }],
    [{ name: 'Mine', command: 'uvx', args: '' }, { name: 'Mine', command: 'uvx', args: [] }],
  ])('custom server %j', (form, expected) => {
    expect(customServer(form, 'id')).toMatchObject({ ...expected, enabled: true, env: {} });
  });
  it('refuses a custom server without a command', () => {
    expect(customServer({ name: 'x', command: '  ', args: '' }, 'id')).toBeNull();
  });
});

describe('installGuide', () => {
  it.each([
    ['node', 'linux', 'sudo apt install -y nodejs npm'],
    ['node', 'mac', 'brew install node'],
    ['node', 'windows', 'winget install OpenJS.NodeJS.LTS'],
    ['uv', 'linux', 'curl -LsSf https://astral.sh/uv/install.sh | sh'],
    ['uv', 'mac', 'brew install uv'],
  ] as const)('%s on %s starts with the user own system', (runtime, os, first) => {
    const guide = installGuide(runtime, os);
    expect(guide[0]).toEqual({ os, command: first });
    expect(guide).toHaveLength(3);
  });
});
