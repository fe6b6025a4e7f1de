import { describe, expect, it } from 'vitest';
import { chosenModel, deviceAgents, fitNote, inferenceCells, lastChars, linkStatusKey, memoryGb, modelGb, transcribeCells, type InferenceLogEntry } from './inference';

const GIB = 1024 ** 3;

describe('fitNote', () => {
  // need = size × 1.5 + 0.5 GiB; 4 GiB of model needs 6.5 GiB.
  const size = 4 * GIB;
  const need = 6.5 * GIB;
  it.each([
    ['well within 85 % of the graphics budget', { gpu_budget_bytes: need / 0.8 }, null],
    ['exactly 85 % fits', { gpu_budget_bytes: need / 0.85 }, null],
    ['just above 85 % is tight', { gpu_budget_bytes: need / 0.86 }, 'settings.edge_fit_tight'],
    ['exactly the budget is tight', { gpu_budget_bytes: need }, 'settings.edge_fit_tight'],
    ['above the budget is risky', { gpu_budget_bytes: need - 1 }, 'settings.edge_fit_risky'],
    ['the graphics budget wins over free memory', { gpu_budget_bytes: need - 1, ram_available_bytes: 100 * GIB }, 'settings.edge_fit_risky'],
    ['free memory without a graphics budget', { gpu_budget_bytes: null, ram_available_bytes: need * 0.95 }, 'settings.edge_fit_risky'],
    ['no figures, no note', {}, null],
  ])('%s', (_name, system, expected) => {
    expect(fitNote(size, system)).toBe(expected);
  });
  it('says nothing without a size or without the system', () => {
    expect(fitNote(0, { gpu_budget_bytes: GIB })).toBeNull();
    expect(fitNote(size, null)).toBeNull();
  });
});

describe('sizes', () => {
  it.each([
    [5_561_614_336, '5.56'],
    [999_999_999, '1.00'],
  ])('model %d bytes is %s GB', (bytes, text) => expect(modelGb(bytes)).toBe(text));
  it.each([
    [16 * GIB, '16.0'],
    [8_300_000_000, '7.7'],
  ])('memory %d bytes is %s GB', (bytes, text) => expect(memoryGb(bytes)).toBe(text));
});

describe('chosenModel', () => {
  const catalog = [
    { id: 'a', label: 'A', size: 1 },
    { id: 'b', label: 'B', size: 2 },
  ];
  it.each([
    ['b', catalog, 'b'],
    ['gone', catalog, 'a'],
    ['gone', [], 'gone'],
  ])('stored %s', (stored, list, expected) => expect(chosenModel(stored, list)).toBe(expected));
});

describe('deviceAgents', () => {
  it('takes only this device agents, one of each channel', () => {
    const agents = [
      { id: 'other-device', edge_device_id: 'dev-2', channel_type: 'edge' },
      { id: 'mine-t', edge_device_id: 'dev-1', channel_type: 'transcription' },
      { id: 'mine-chat', edge_device_id: 'dev-1', channel_type: 'edge' },
      { id: 'cloud', channel_type: 'web' },
    ];
    expect(deviceAgents(agents, 'dev-1')).toEqual({ device: agents[2], transcription: agents[1] });
    expect(deviceAgents({ items: agents }, 'dev-2')).toEqual({ device: agents[0], transcription: null });
    expect(deviceAgents('nonsense', 'dev-1')).toEqual({ device: null, transcription: null });
  });
});

describe('linkStatusKey', () => {
  it.each([
    ['open', 'settings.device_status_connected'],
    ['connecting', 'settings.device_status_connecting'],
    ['closed', 'settings.device_status_offline'],
    ['unauthorized', 'account.session_expired'],
    ['unavailable', 'account.assistant_unavailable'],
  ])('%s', (status, key) => expect(linkStatusKey(status)).toBe(key));
});

describe('lastChars', () => {
  it.each([
    ['short.wav', 'short.wav'],
    ['exactly-18-chars.w', 'exactly-18-chars.w'],
    ['/home/user/recordings/meeting-2026.wav', '…s/meeting-2026.wav'],
    // 20 emoji: a cut by UTF-16 units would leave half a surrogate pair at the front.
    ['🎙'.repeat(20), `…${'🎙'.repeat(18)}`],
    [`a${'😀'.repeat(18)}`, `…${'😀'.repeat(18)}`],
  ])('%s', (text, expected) => {
    const cut = lastChars(text);
    expect(cut).toBe(expected);
    expect(cut).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
  });
});

describe('log rows', () => {
  const t = (key: string, params?: Record<string, string | number>) => (params ? `${key}${JSON.stringify(params)}` : key);
  const base: InferenceLogEntry = { id: '1', startedAt: 0, status: 'ok', source: 'backend', conversationId: 'conv-1234567890', toolCount: 3, ctxSize: 16384, promptTokens: 12, completionTokens: 40 };
  it.each([
    ['a finished backend run', base, { conversation: 'conv-123', tokens: 'settings.edge_log_tokens{"prompt":12,"completion":40}', tools: '3', context: '16384' }],
    ['a test run', { ...base, source: 'test' as const }, { conversation: 'settings.edge_log_source_test' }],
    ['no conversation', { ...base, conversationId: null }, { conversation: '—' }],
    ['running', { ...base, status: 'pending' as const }, { tokens: 'settings.edge_log_running' }],
    ['failed', { ...base, status: 'error' as const }, { tokens: 'settings.edge_log_error' }],
    ['tools called', { ...base, toolsCalled: 2 }, { tools: '3 · 2' }],
  ])('%s', (_name, entry, expected) => {
    expect(inferenceCells(entry, t)).toMatchObject(expected);
  });
  it('writes transcription rows with the file cut and seconds to one decimal', () => {
    expect(transcribeCells({ file: '/very/long/path/to/recording-01.wav', segments: 12, audioSeconds: 61.25, status: 'ok' }, t)).toEqual({
      file: '…o/recording-01.wav',
      segments: '12',
      audio: '61.3s',
      status: '✓',
    });
    expect(transcribeCells({ file: 'x.wav', status: 'error' }, t).status).toBe('settings.edge_log_error');
  });
});
