import { describe, expect, it } from 'vitest';
import { scriptedInvoke } from '../api/test-support';
import { createPushes } from './pushes';
import { CatalogStore, defaultSettings, loadSettings, readSettings, serialiseSettings, storedTheme } from './settings';

const DIR = '/home/ann/Documents/QZX';

describe('settings read rules', () => {
  it.each<[string, Record<string, unknown>, Partial<ReturnType<typeof defaultSettings>>]>([
    ['a misspelt railMode reads as hover', { railMode: 'icon' }, { railMode: 'hover' }],
    ['railMode icons is kept', { railMode: 'icons' }, { railMode: 'icons' }],
    ['an empty edgeModel reads as the default', { edgeModel: '' }, { edgeModel: 'qwen3.5-9b-q4' }],
    ['an empty transcription model reads as the default', { edgeTranscribeModel: '  ' }, { edgeTranscribeModel: 'parakeet-tdt-0.6b-v3' }],
    ['edgeContextSize 0 stays 0', { edgeContextSize: 0 }, { edgeContextSize: 0 }],
    ['a blank recordingsDir reads as the default folder', { recordingsDir: '   ' }, { recordingsDir: DIR }],
    ['a stored recordingsDir is trimmed', { recordingsDir: ' /data/rec ' }, { recordingsDir: '/data/rec' }],
    ['null reads as the default', { autoRecord: null, showEventNamesInMenuBar: null }, { autoRecord: false, showEventNamesInMenuBar: true }],
    ['false is kept', { showEventNamesInMenuBar: false }, { showEventNamesInMenuBar: false }],
    ['a server list that is not a list reads as empty', { edgeMcpServers: { a: 1 } }, { edgeMcpServers: [] }],
    ['an input device is kept', { inputDeviceId: 'alsa_input.usb' }, { inputDeviceId: 'alsa_input.usb' }],
    ['stored secret aliases are never taken directly', { secretAliases: [{ alias: 'x' }] }, { secretAliases: [] }],
  ])('%s', (_name, stored, expected) => {
    expect(readSettings(stored, DIR, [])).toMatchObject(expected);
  });

  it('gives the defaults without a record or for a record that is not an object', () => {
    expect(readSettings(null, DIR, [])).toEqual(defaultSettings(DIR));
    expect(readSettings([1], DIR, [])).toEqual(defaultSettings(DIR));
  });

  it('writes fields in order and leaves out an empty recordingsDir', () => {
    const text = serialiseSettings({ ...defaultSettings(''), recordingsDir: '  ' });
    expect(Object.keys(JSON.parse(text))[0]).toBe('inputDeviceId');
    expect(Object.keys(JSON.parse(serialiseSettings(defaultSettings(' /x '))))[0]).toBe('recordingsDir');
    expect(JSON.parse(serialiseSettings(defaultSettings(' /x '))).recordingsDir).toBe('/x');
  });

  it('reads the stored theme for the first paint, system when unreadable', () => {
    expect(storedTheme({ getItem: () => '{"theme":"dark"}' })).toBe('dark');
    expect(storedTheme({ getItem: () => '{not json' })).toBe('system');
    expect(storedTheme({ getItem: () => '{"theme":"neon"}' })).toBe('system');
  });

  it('loads the catalog with the stored aliases, usages filled, and takes its answer', async () => {
    const backend = scriptedInvoke(() => ({ revision: 3, aliases: [{ alias: 'gh', usages: [] }] }));
    const settings = await loadSettings({
      storage: { getItem: () => JSON.stringify({ secretAliases: [{ alias: 'gh' }], autoRecord: true }) },
      catalog: new CatalogStore(backend.invoke),
      defaultRecordingsDir: async () => DIR,
    });
    expect(backend.calls).toEqual([{ command: 'secrets_catalog_load', args: { initial: [{ alias: 'gh', usages: [] }] } }]);
    expect(settings).toMatchObject({ autoRecord: true, recordingsDir: DIR, secretAliases: [{ alias: 'gh', usages: [] }] });
  });
});

describe('catalog store', () => {
  it('stores only the later of two loads in flight', async () => {
    const releases: Array<(value: unknown) => void> = [];
    const catalog = new CatalogStore(async <T,>() => new Promise<T>((resolve) => releases.push(resolve as (value: unknown) => void)));
    const first = catalog.load([]);
    const second = catalog.load([]);
    releases[1]({ revision: 2, aliases: [{ alias: 'new', usages: [] }] });
    await second;
    releases[0]({ revision: 1, aliases: [{ alias: 'old', usages: [] }] });
    expect(await first).toEqual([{ alias: 'new', usages: [] }]);
    expect(catalog.snapshot?.revision).toBe(2);
  });

  it('refuses a mutation with a stale alias list and sends nothing', async () => {
    const backend = scriptedInvoke(() => ({ revision: 1, aliases: [{ alias: 'a', usages: [] }] }));
    const catalog = new CatalogStore(backend.invoke);
    await catalog.load([]);
    await expect(catalog.mutate('secrets_catalog_save', { aliases: [] }, [])).rejects.toThrow('catalog must be reloaded');
    expect(backend.calls.map((call) => call.command)).toEqual(['secrets_catalog_load']);
    await catalog.mutate('secrets_catalog_save', { aliases: [] }, [{ alias: 'a', usages: [] }]);
    expect(backend.calls[1]).toEqual({ command: 'secrets_catalog_save', args: { aliases: [], revision: 1 } });
  });
});

describe('pushes', () => {
  function setUp(answer: (command: string) => unknown = () => null) {
    const backend = scriptedInvoke((command) => answer(command));
    const notes: string[] = [];
    const apply = createPushes({ invoke: backend.invoke, isDesktop: true, catalog: new CatalogStore(backend.invoke), notifyWarmupFailed: (m) => notes.push(m) });
    const sent = () => backend.calls.splice(0).map((call) => [call.command, call.args ?? null]);
    return { apply, sent, notes };
  }

  it('sends the off state first, then the loaded values', async () => {
    const { apply, sent } = setUp((command) => (command === 'system_info' ? { gpu_name: 'GPU' } : null));
    await apply(null);
    expect(sent()).toEqual([
      ['inference_unload', null],
      ['edge_transcription_stop', null],
      ['mcp_sync_servers', { servers: [] }],
      ['secrets_set_catalog', { enabled: false }],
      ['edge_set_screenshot_consent', { enabled: false }],
    ]);
    const loaded = {
      ...defaultSettings(DIR),
      edgeInferenceEnabled: true,
      edgeTranscriptionEnabled: true,
      edgeToolsEnabled: true,
      edgeScreenshotEnabled: true,
      edgeMcpServers: [{ id: 'fs' }],
    };
    await apply(loaded);
    const opts = { ctxSize: 16384, flashAttn: 'auto', kvCacheType: 'f16' };
    expect(sent()).toEqual([
      ['edge_inference_set_config', { model: 'qwen3.5-9b-q4', opts }],
      ['edge_transcription_start', { model: 'parakeet-tdt-0.6b-v3' }],
      ['mcp_sync_servers', { servers: [{ id: 'fs' }] }],
      ['secrets_set_catalog', { enabled: true }],
      ['edge_set_screenshot_consent', { enabled: true }],
      ['system_info', null],
      ['inference_warmup', { id: 'qwen3.5-9b-q4', opts }],
    ]);
    // Switching tools off sends the empty list, the catalog off and the consent off.
    await apply({ ...loaded, edgeToolsEnabled: false });
    expect(sent().filter(([command]) => command !== 'edge_inference_set_config' && command !== 'system_info' && command !== 'inference_warmup')).toEqual([
      ['mcp_sync_servers', { servers: [] }],
      ['secrets_set_catalog', { enabled: false }],
      ['edge_set_screenshot_consent', { enabled: false }],
    ]);
  });

  it('notifies a warm-up failure once per distinct text, again after a success', async () => {
    let fail = true;
    const { apply, notes } = setUp((command) => {
      if (command === 'system_info') return { gpu_name: 'GPU' };
      if (command === 'inference_warmup') return fail ? new Error('out of memory') : null;
      return null;
    });
    const on = { ...defaultSettings(DIR), edgeInferenceEnabled: true };
    await apply(on);
    await apply({ ...on, autoRecord: true });
    expect(notes).toEqual(['out of memory']);
    fail = false;
    await apply({ ...on, autoRecord: false });
    fail = true;
    await apply({ ...on, autoRecord: true });
    expect(notes).toEqual(['out of memory', 'out of memory']);
  });
});
