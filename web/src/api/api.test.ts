import { describe, expect, it } from 'vitest';
import { createBridge, createNativeFetch } from './bridge';
import { createEdgeApi, type TokenSource } from './edge-api';
import { QzxApiError, SaveFromUrlError, ZarnApiError, errorText, firstErrorText, isBridgePolicyError } from './errors';
import { shouldRetryQuery } from './query-client';
import { http, scriptedInvoke } from './test-support';

describe('isBridgePolicyError', () => {
  it.each([
    ['brand_net: host not allowed: evil.example', true],
    ['brand_upload: upload too large', true],
    ['brand_net: private destination refused', true],
    ['brand_net: request failed: connect timed out', false],
    ['brand_net: read body: connection reset', false],
    ['keychain_get: no service', false],
    ['', false],
  ])('%s → %s', (text, expected) => {
    expect(isBridgePolicyError(new Error(text))).toBe(expected);
    expect(isBridgePolicyError(text)).toBe(expected);
  });
});

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['an error object', new Error('boom'), 'boom'],
    ['a string', 'plain', 'plain'],
    ['a number', 42, '42'],
    ['a boolean', false, 'false'],
    ['an object with a message', { message: 'inside' }, 'inside'],
    ['an object with an empty message', { message: '' }, 'Unknown error'],
    ['null', null, 'Unknown error'],
    ['undefined', undefined, 'Unknown error'],
  ])('%s', (_name, thrown, expected) => {
    expect(errorText(thrown)).toBe(expected);
  });

  it('takes the caller fallback', () => {
    expect(errorText({}, 'Network request failed')).toBe('Network request failed');
  });
});

describe('firstErrorText and SaveFromUrlError', () => {
  it.each<[string, string, string | undefined]>([
    ['a string body', '"nope"', 'nope'],
    ['an array of strings', '["first", "second"]', 'first'],
    ['an object whose first member is a string', '{"detail": "bad", "x": "y"}', 'bad'],
    ['an object whose first member is an array of strings', '{"new_password": ["too short", "common"]}', 'too short'],
    ['an object whose first member is a number', '{"code": 3}', undefined],
    ['a body that is not JSON', '<html>', undefined],
  ])('%s', (_name, body, expected) => {
    expect(firstErrorText(new QzxApiError(400, body))).toBe(expected);
  });

  it('recovers the status after the word HTTP', () => {
    expect(new SaveFromUrlError('brand_download_url: HTTP 404 Not Found').status).toBe(404);
    expect(new SaveFromUrlError('brand_download_url: write failed').status).toBeUndefined();
  });
});

describe('nativeFetch', () => {
  const fetchWith = (answer: unknown) => {
    const backend = scriptedInvoke(() => answer);
    return { fetch: createNativeFetch(createBridge(backend.invoke)), calls: backend.calls };
  };

  it.each([
    [204, null],
    [205, null],
    [304, null],
  ])('status %s has no body', async (status) => {
    const { fetch } = fetchWith({ status, content_type: 'text/plain', body_b64: btoa('ignored') });
    const response = await fetch('https://api.zarn.dev/x');
    expect(response.status).toBe(status);
    expect(response.body).toBeNull();
  });

  it.each([700, 0, 199])('status %s is reported as 502', async (status) => {
    const { fetch } = fetchWith({ status, body_b64: '' });
    expect((await fetch('https://api.zarn.dev/x')).status).toBe(502);
  });

  it('hands over bytes with the content type and flattens headers', async () => {
    const { fetch, calls } = fetchWith({ status: 200, content_type: 'application/json', body_b64: btoa('{"a":1}') });
    const response = await fetch('https://api.zarn.dev/x', { method: 'PUT', headers: [['X-One', '1']], body: 'text' });
    expect(await response.json()).toEqual({ a: 1 });
    expect(response.headers.get('content-type')).toBe('application/json');
    expect(calls).toEqual([
      { command: 'brand_http_bytes', args: { req: { method: 'PUT', url: 'https://api.zarn.dev/x', headers: { 'X-One': '1' }, body: 'text' } } },
    ]);
  });

  it('sends form data as an upload of fields and files', async () => {
    const { fetch, calls } = fetchWith({ status: 201, body: 'ok' });
    const form = new FormData();
    form.append('title', 'T');
    form.append('file', new Blob([new Uint8Array([1, 2, 3])], { type: 'audio/wav' }), 'a.wav');
    const response = await fetch('https://api.zarn.dev/up', { method: 'POST', body: form });
    expect(response.status).toBe(201);
    expect(calls[0].command).toBe('brand_upload');
    expect(calls[0].args).toEqual({
      req: {
        url: 'https://api.zarn.dev/up',
        method: 'POST',
        headers: {},
        fields: { title: 'T' },
        files: [{ field: 'file', filename: 'a.wav', content_type: 'audio/wav', content_base64: 'AQID' }],
      },
    });
  });

  it('refuses other bodies and aborted signals before sending', async () => {
    const { fetch, calls } = fetchWith({ status: 200, body_b64: '' });
    await expect(fetch('https://api.zarn.dev/x', { method: 'POST', body: new Uint8Array([1]) })).rejects.toThrow(
      'nativeFetch: unsupported body type — use a string or FormData',
    );
    const controller = new AbortController();
    controller.abort();
    await expect(fetch('https://api.zarn.dev/x', { signal: controller.signal })).rejects.toMatchObject({
      name: 'AbortError',
      message: 'The operation was aborted.',
    });
    expect(calls).toEqual([]);
  });
});

describe('edge API retries', () => {
  function setUp(script: Array<unknown>, refreshed: Array<string | null>) {
    const backend = scriptedInvoke((_command, _args, call) => script[call] ?? http(500));
    let token: string | null = 'old';
    let refreshes = 0;
    const tokens: TokenSource = {
      accessToken: () => token,
      refresh: async () => {
        refreshes++;
        token = refreshed.shift() ?? null;
        return token;
      },
    };
    const api = createEdgeApi({ base: 'https://api.zarn.dev/zarn', bridge: createBridge(backend.invoke), tokens });
    const sentTokens = () => backend.calls.map((call) => ((call.args?.req as { headers: Record<string, string> }).headers.Authorization ?? 'none'));
    return { api, calls: backend.calls, sentTokens, refreshes: () => refreshes };
  }

  it('repeats a 401 once with the refreshed token', async () => {
    const { api, sentTokens, refreshes } = setUp([http(401), http(200, { user_id: 'u1' })], ['new']);
    await expect(api.me()).resolves.toEqual({ user_id: 'u1' });
    expect(sentTokens()).toEqual(['Bearer old', 'Bearer new']);
    expect(refreshes()).toBe(1);
  });

  it('returns a 401 unchanged when the refresh fails, as ZarnApiError 401', async () => {
    const { api, sentTokens } = setUp([http(401, { detail: 'token expired' })], [null]);
    await expect(api.me()).rejects.toMatchObject({ name: 'ZarnApiError', status: 401, message: 'token expired' });
    expect(sentTokens()).toEqual(['Bearer old']);
  });

  it('repeats a transport failure once and raises status 0 with the bridge text when it persists', async () => {
    const failed = new Error('brand_net: request failed: connection refused');
    const { api, calls } = setUp([failed, failed], ['new']);
    const error = await api.me().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ZarnApiError);
    expect(error).toMatchObject({ status: 0, message: 'brand_net: request failed: connection refused' });
    expect(calls).toHaveLength(2);
  });

  it('never repeats a bridge refusal and keeps its text', async () => {
    const { api, calls, refreshes } = setUp([new Error('brand_net: host not allowed: x')], ['new']);
    await expect(api.me()).rejects.toMatchObject({ status: 0, message: 'brand_net: host not allowed: x' });
    expect(calls).toHaveLength(1);
    expect(refreshes()).toBe(0);
  });

  it.each<[string, unknown, number, string]>([
    ['the detail text', { detail: 'Meeting not found' }, 404, 'Meeting not found'],
    ['the error text', { error: 'bad input' }, 422, 'bad input'],
    ['the catalogue text of ai_not_enabled', { detail: 'ai_not_enabled' }, 403, 'AI is not enabled for this team.'],
    ['a fallback with the status', '<html>', 500, 'Request failed (500)'],
  ])('a failed answer carries %s', async (_name, body, status, message) => {
    const { api } = setUp([http(status, body)], []);
    await expect(api.me()).rejects.toMatchObject({ status, message });
  });

  it.each([
    ['call.M4A', 'audio/mp4'],
    ['call.m4a', 'audio/mp4'],
    ['call.wav', 'audio/wav'],
    ['call', 'audio/wav'],
  ])('uploads a picked %s as %s with the given fields only', async (filename, type) => {
    const { api, calls } = setUp([{ status: 201, body: JSON.stringify({ id: 'c1', meeting_id: 'm1', source: 'desktop' }) }], []);
    const capture = await api.uploadMeeting({ path: '/rec/a.wav' }, filename, { title: 'T', source: 'desktop', sessionId: 's1' });
    expect(capture).toMatchObject({ id: 'c1', aggregate_id: 'm1' });
    expect(calls[0].args).toEqual({
      req: {
        url: 'https://api.zarn.dev/zarn/notetakers/upload',
        method: 'POST',
        headers: { Authorization: 'Bearer old' },
        fields: { title: 'T', source: 'desktop', session_id: 's1' },
        files: [{ field: 'file', filename, content_type: type, path: '/rec/a.wav' }],
      },
    });
  });

  it('returns an upload answer as it is after a repeat caused by a transport failure', async () => {
    const { api, calls } = setUp([new Error('brand_net: request failed: reset'), http(401, { detail: 'expired' })], ['new', 'newer']);
    await expect(api.uploadMeeting({ path: '/a.wav' }, 'a.wav', { title: 'T' })).rejects.toMatchObject({ status: 401 });
    expect(calls).toHaveLength(2);
  });

  it('builds the link address with the query in its order and the models only when set', () => {
    const { api } = setUp([], []);
    const device = {
      device_id: 'd 1',
      device_name: 'Ann’s laptop',
      os: 'linux',
      app_version: '0.5.1',
      inference_capable: false,
      inference_model: null,
      tools_capable: true,
      transcribe_capable: true,
      transcribe_model: 'parakeet-tdt-0.6b-v3',
    };
    expect(api.buildWebSocketUrl(device)).toBe(
      'wss://api.zarn.dev/zarn/ws?client_type=desktop&device_id=d+1&device_name=Ann%E2%80%99s+laptop&app_version=0.5.1&os=linux' +
        '&inference_capable=false&tools_capable=true&transcribe_capable=true&close_codes=v2&transcribe_model=parakeet-tdt-0.6b-v3',
    );
  });
});

describe('query retry', () => {
  it.each<[string, unknown, number, boolean]>([
    ['a product 404 is never retried', new QzxApiError(404, ''), 0, false],
    ['a product 499 is never retried', new QzxApiError(499, ''), 0, false],
    ['a product 503 is retried after one failure', new QzxApiError(503, ''), 1, true],
    ['a product 503 stops after two failures', new QzxApiError(503, ''), 2, false],
    ['an edge error below 500 is retried', new ZarnApiError(404, 'x'), 0, true],
    ['a transport error is retried once more', new Error('x'), 1, true],
  ])('%s', (_name, error, failures, expected) => {
    expect(shouldRetryQuery(failures, error)).toBe(expected);
  });
});

describe('edge API reads of bytes and shares', () => {
  const bytesAnswer = (status: number, contentType: string | null, text = 'RIFF') => ({ status, content_type: contentType, body_b64: btoa(text) });
  function setUp(answer: (url: string, call: number) => unknown, refreshed: string | null = 'new') {
    const backend = scriptedInvoke((_command, args, call) => answer((args?.req as { url: string }).url, call));
    const tokens: TokenSource = { accessToken: () => 'old', refresh: async () => refreshed };
    return { api: createEdgeApi({ base: 'https://api.zarn.dev/zarn', bridge: createBridge(backend.invoke), tokens }), calls: backend.calls };
  }

  it.each<[string, string | null, string]>([
    ['an audio type is kept', 'audio/mpeg', 'audio/mpeg'],
    ['another type reads as WAV', 'application/octet-stream', 'audio/wav'],
    ['no type reads as WAV', null, 'audio/wav'],
  ])('attachment audio: %s', async (_name, contentType, expected) => {
    const { api } = setUp(() => bytesAnswer(200, contentType));
    await expect(api.attachmentAudio('a 1')).resolves.toEqual({ bytes: new TextEncoder().encode('RIFF'), type: expected });
  });

  it('refreshes once on a 401 and names the status of a failed read', async () => {
    const { api, calls } = setUp((_url, call) => bytesAnswer(call === 0 ? 401 : 404, null));
    await expect(api.attachmentAudio('a1')).rejects.toMatchObject({ name: 'ZarnApiError', status: 404, message: 'Failed to fetch attachment (404)' });
    expect(calls.map((c) => (c.args?.req as { headers: Record<string, string> }).headers.Authorization)).toEqual(['Bearer old', 'Bearer new']);
    const report = setUp(() => bytesAnswer(500, null)).api;
    await expect(report.getMeetingReportPdf('m1')).rejects.toThrow('Report export failed (500)');
    await expect(setUp(() => bytesAnswer(403, null)).api.fetchDocumentBlob('d1')).rejects.toThrow('Document download failed (403)');
  });

  it('encodes the share principal in the removal path', async () => {
    const { api, calls } = setUp(() => http(204));
    await api.removeShare('meeting', 'm/1', 'user', 'bob+x@example.test');
    expect((calls[0].args?.req as { url: string; method: string })).toMatchObject({
      method: 'DELETE',
      url: 'https://api.zarn.dev/zarn/resources/meeting/m%2F1/shares/user/bob%2Bx%40example.test',
    });
  });
});

describe('edge API requests of the chat, automations and to-dos', () => {
  const backend = () => scriptedInvoke(() => http(200, {}));
  const make = (base = 'https://api.zarn.dev/zarn') => {
    const b = backend();
    return { api: createEdgeApi({ base, bridge: createBridge(b.invoke), tokens: { accessToken: () => 't', refresh: async () => null } }), calls: b.calls };
  };
  type Api = ReturnType<typeof make>['api'];

  it.each<[string, (api: Api) => Promise<unknown>, string, string, unknown]>([
    ['today without the excluded sources', (api) => api.listWorkspaceToday(), 'GET', '/workspace/today?limit=50&offset=0&exclude_source_types=notetaker&exclude_source_types=outbound_call&exclude_source_types=dm&exclude_source_types=channel&exclude_source_types=agent_task', undefined],
    ['a stream with an encoded key', (api) => api.getStreamDetail('workflow:a/b'), 'GET', '/workspace/streams/workflow%3Aa%2Fb?history_limit=20', undefined],
    ['a stream seen', (api) => api.markStreamSeen('k 1', '2026-12-17T10:00:00Z'), 'POST', '/workspace/streams/k%201/seen', { seen_at: '2026-12-17T10:00:00Z' }],
    ['a retried run', (api) => api.retryExecution('e/1'), 'POST', '/executions/e%2F1/retry', undefined],
    ['the to-dos', (api) => api.listTodos(), 'GET', '/todos?limit=200', undefined],
    ['a to-do change', (api) => api.updateTodo('t1', { completed: true }), 'PATCH', '/todos/t1', { completed: true }],
    ['a new agent conversation', (api) => api.createAgentConversation('c-1', 'a-1'), 'POST', '/conversations/agent', { conversation_id: 'c-1', agent_id: 'a-1' }],
    ['a device agent removed', (api) => api.deleteMyAgent('a 1'), 'DELETE', '/me/agents/a%201', undefined],
    ['a provider disconnected', (api) => api.oauthDisconnect('google'), 'DELETE', '/oauth/google', undefined],
  ])('%s', async (_name, call, method, path, body) => {
    const { api, calls } = make();
    await call(api);
    const req = calls[0]!.args!.req as { method: string; url: string; body?: string };
    expect(req.method).toBe(method);
    expect(req.url).toBe(`https://api.zarn.dev/zarn${path}`);
    expect(req.body === undefined ? undefined : JSON.parse(req.body)).toEqual(body);
  });

  it.each([
    ['https://api.zarn.dev/zarn', 'wss://api.zarn.dev/zarn/ws'],
    ['https://api.zarn.dev/api', 'wss://api.zarn.dev/ws'],
    ['http://127.0.0.1:8080/api/', 'ws://127.0.0.1:8080/ws'],
  ])('the agent socket of %s is %s', (base, expected) => {
    expect(make(base).api.agentWebSocketUrl()).toBe(expected);
  });
});
