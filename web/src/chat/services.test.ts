import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBridge } from '../api/bridge';
import { http, scriptedInvoke } from '../api/test-support';
import { createChatServices, httpErrorMessage, operationAllowed, ZarnHttpError, type ChatOperation } from './services';

const BASE = 'https://api.zarn.dev/zarn';

function services(answer: (url: string, req: Record<string, unknown>, call: number) => unknown, refresh = async () => 'fresh' as string | null) {
  const backend = scriptedInvoke((_command, args, call) => {
    const req = (args?.req ?? {}) as Record<string, unknown>;
    return answer(String(req.url), req, call);
  });
  const tokens = { accessToken: () => 'old', refresh: vi.fn(refresh) };
  const client = createChatServices({ base: BASE, bridge: createBridge(backend.invoke), tokens, newId: () => 'uuid-1' });
  return { client, calls: backend.calls, tokens };
}

const header = (call: { args: Record<string, unknown> | undefined }) =>
  ((call.args?.req as Record<string, unknown>).headers as Record<string, string>).Authorization;

afterEach(() => {
  vi.useRealTimers();
});

describe('the message of a failed answer', () => {
  it.each<[string, unknown, string]>([
    ['a text detail', { detail: 'No such room' }, 'No such room'],
    ['a detail with a message', { detail: { message: 'Quota reached', code: 'quota' } }, 'Quota reached'],
    ['a detail list', { detail: [{ msg: 'title too long' }, { loc: ['x'] }, { msg: 'agent missing' }] }, 'title too long; agent missing'],
    ['an empty text detail', { detail: '' }, 'Request failed (422)'],
    ['no detail', { error: 'x' }, 'Request failed (422)'],
    ['not JSON', '<html>', 'Request failed (422)'],
  ])('%s', (_name, body, expected) => {
    expect(httpErrorMessage(422, body)).toBe(expected);
  });

  it('is thrown as a ZarnHttpError with status and body', async () => {
    const { client } = services(() => http(404, { detail: 'Not found.' }));
    const error = await client.getConversation('c 1').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ZarnHttpError);
    expect(error).toMatchObject({ name: 'ZarnHttpError', status: 404, message: 'Not found.' });
  });
});

describe('the chat services client', () => {
  it('refreshes once for every request that met a 401 together, then repeats each', async () => {
    let release!: (token: string) => void;
    const refresh = () => new Promise<string | null>((resolve) => (release = resolve));
    const { client, calls, tokens } = services((_url, req) => {
      const auth = (req.headers as Record<string, string>).Authorization;
      return auth === 'Bearer fresh' ? http(200, { id: 'x' }) : http(401, { detail: 'expired' });
    }, refresh);
    const both = Promise.all([client.getConversation('a'), client.getConversation('b')]);
    await vi.waitFor(() => expect(tokens.refresh).toHaveBeenCalled());
    await new Promise((resolve) => setTimeout(resolve, 0));
    release('fresh');
    await both;
    expect(tokens.refresh).toHaveBeenCalledTimes(1);
    expect(calls.map(header)).toEqual(['Bearer old', 'Bearer old', 'Bearer fresh', 'Bearer fresh']);
  });

  it('gives up after 30 seconds with "Request timed out"', async () => {
    vi.useFakeTimers();
    const { client } = services(() => new Promise(() => {}));
    const pending = client.getConversation('slow').catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(29_999);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toMatchObject({ message: 'Request timed out' });
  });

  it('encodes ids and trims a new title to 255 characters', async () => {
    const { client, calls } = services(() => http(200, {}));
    await client.renameConversation('a/b c', `  ${'x'.repeat(300)}  `);
    const req = calls[0]!.args!.req as Record<string, unknown>;
    expect(req.url).toBe(`${BASE}/conversations/a%2Fb%20c`);
    expect(JSON.parse(String(req.body)).title).toHaveLength(255);
  });

  it('reads pages of 100 until an empty page or the total', async () => {
    const pages: Record<string, unknown> = {
      0: { items: Array.from({ length: 100 }, (_, i) => ({ id: `c${i}` })), total: 150 },
      100: { items: Array.from({ length: 50 }, (_, i) => ({ id: `d${i}` })), total: 150 },
    };
    const { client, calls } = services((url) => http(200, pages[new URL(url).searchParams.get('offset')!] ?? { items: [] }));
    expect(await client.listConversations()).toHaveLength(150);
    expect(calls.map((c) => (c.args!.req as { url: string }).url)).toEqual([
      `${BASE}/conversations/?conversation_type=session&limit=100&offset=0`,
      `${BASE}/conversations/?conversation_type=session&limit=100&offset=100`,
    ]);
  });

  it('asks history pages of 50 before the oldest loaded message', async () => {
    const { client, calls } = services(() => http(200, { messages: [{ id: 'm1' }], has_more: true }));
    expect(await client.history('r1', 'm 9')).toEqual({ messages: [{ id: 'm1' }], hasMore: true });
    expect((calls[0]!.args!.req as { url: string }).url).toBe(`${BASE}/conversations/r1/messages?limit=50&before=m%209`);
  });

  it('reads pending tasks while has_more and keeps the first pending count', async () => {
    const { client, calls } = services((url) => {
      const offset = Number(new URL(url).searchParams.get('offset'));
      return offset === 0
        ? http(200, { tasks: [{ id: 't1' }, { id: 't2' }], has_more: true, pending_count: 3 })
        : http(200, { tasks: [{ id: 't3' }], has_more: false, pending_count: 99 });
    });
    const answer = await client.pendingTasks();
    expect(answer.tasks.map((t) => t.id)).toEqual(['t1', 't2', 't3']);
    expect(answer.pendingCount).toBe(3);
    expect((calls[1]!.args!.req as { url: string }).url).toBe(`${BASE}/human-tasks?status=pending&limit=200&offset=2`);
  });

  it.each<[string, unknown, unknown, string[] | 'error', boolean[]]>([
    ['both answer: the first lists, the second makes selectable', [{ id: 'a', provider: 'openai' }, { id: 'b', provider: 'edge_acp' }], [{ id: 'b' }], ['OpenAI', 'CLI'], [false, true]],
    ['the first fails: the second lists', 'fail', [{ id: 'b', provider: 'mistral' }], ['Mistral'], [true]],
    ['the second fails: nothing is selectable', [{ id: 'a', provider: 'groq', provider_display_name: 'Groq Cloud' }], 'fail', ['Groq Cloud'], [false]],
    ['both fail', 'fail', 'fail', 'error', []],
  ])('agents: %s', async (_name, text, conversation, labels, selectable) => {
    const { client } = services((url) => {
      const value = url.includes('channel_type=text') ? text : conversation;
      return value === 'fail' ? http(500, { detail: 'down' }) : http(200, value);
    });
    if (labels === 'error') {
      await expect(client.agents()).rejects.toThrow('down');
      return;
    }
    const agents = await client.agents();
    expect(agents.map((a) => a.providerLabel)).toEqual(labels);
    expect(agents.map((a) => a.selectable)).toEqual(selectable);
  });

  it('uploads one part "files" and fails without an attachment in the answer', async () => {
    const progress: number[] = [];
    const good = services(() => http(201, { attachments: [{ id: 'att-1' }] }));
    expect(await good.client.uploadAttachment('r1', { field: 'x', filename: 'a.txt', bytes: new Uint8Array([1]) }, (p) => progress.push(p))).toEqual({ id: 'att-1' });
    expect(progress).toEqual([0, 1]);
    expect((good.calls[0]!.args!.req as { files: Array<{ field: string }> }).files[0]!.field).toBe('files');
    const empty = services(() => http(201, { attachments: [] }));
    await expect(empty.client.uploadAttachment('r1', { field: 'files', filename: 'a.txt', bytes: new Uint8Array([1]) })).rejects.toThrow('Upload returned no attachment.');
  });
});

describe('what the signed-in user may do', () => {
  it.each<[string, { capabilities?: string[]; interactivePrincipal?: boolean }, ChatOperation, boolean]>([
    ['no capability list offers everything', {}, 'invite', true],
    ['a list without the capability withdraws it', { capabilities: ['agent.use'] }, 'send', false],
    ['a list with the capability offers it', { capabilities: ['chat.send'] }, 'send', true],
    ['reactions need their own capability', { capabilities: ['chat.send'] }, 'reactions', false],
    ['answering needs an interactive principal', { interactivePrincipal: false }, 'taskAnswer', false],
    ['answering a question too', { interactivePrincipal: false, capabilities: ['chat.send'] }, 'answerQuestion', false],
    ['reading tasks does not', { interactivePrincipal: false }, 'tasks', true],
  ])('%s', (_name, principal, operation, expected) => {
    expect(operationAllowed(principal, operation)).toBe(expected);
  });
});

describe('images under the edge API base', () => {
  it.each([
    ['https://api.zarn.dev/zarn/attachments/a1/download', true],
    ['https://api.zarn.dev/zarnish/x.png', false],
    ['https://api.zarn.dev/other/x.png', false],
    ['https://cdn.example/zarn/x.png', false],
    ['http://api.zarn.dev/zarn/x.png', false],
    ['not an address', false],
  ])('%s → %s', async (url, expected) => {
    const { isUnderBase } = await import('./session');
    expect(isUnderBase(url, BASE)).toBe(expected);
  });
});

describe('answers read through their shape', () => {
  it.each<[string, unknown, number | 'error']>([
    ['a plain list', [{ id: 1 }, { id: 'b' }], 2],
    ['a list under its member', { items: [{ id: 1 }], total: 1 }, 1],
    ['an object without the member is empty', { total: 0 }, 0],
    ['the member is not a list', { items: 'soon' }, 'error'],
    ['a record without id', { items: [{ name: 'x' }] }, 'error'],
    ['a text', 'maintenance', 'error'],
  ])('%s', async (_name, answer, expected) => {
    const { readAnswer } = await import('./services');
    if (expected === 'error') expect(() => readAnswer(answer, ['items'], 'the conversations')).toThrow('Unexpected answer for the conversations.');
    else expect(readAnswer(answer, ['items'], 'the conversations').list).toHaveLength(expected);
  });

  it('a history page that is not a list fails the read instead of showing an empty room', async () => {
    const { client } = services(() => http(200, { messages: { oops: true } }));
    await expect(client.history('r1')).rejects.toThrow('Unexpected answer for the history.');
  });
});

describe('judges, client profiles, images, cards and connections', () => {
  const request = (call: { args: Record<string, unknown> | undefined }) => {
    const req = call.args?.req as Record<string, unknown>;
    return `${String(req.method)} ${String(req.url).slice(BASE.length)}${req.body === undefined || req.body === null ? '' : ` ${typeof req.body === 'string' ? req.body : JSON.stringify(req.body)}`}`;
  };

  it.each<[string, (client: ReturnType<typeof services>['client']) => Promise<unknown>, unknown, string[]]>([
    ['judges', (c) => c.judgeFeatures(), { features: [] }, ['GET /judge/features']],
    ['judging sessions', (c) => c.judgeSessions('r 1'), { sessions: [] }, ['GET /judge/conversations/r%201/sessions']],
    ['a new judging', (c) => c.startJudgeSession('r1', ['tone']), { id: 's1' }, ['POST /judge/conversations/r1/sessions {"judge_ids":["tone"]}']],
    ['client profiles', (c) => c.clientProfiles(), [], ['GET /client-profiles']],
    ['image generations', (c) => c.imageGenerations('r1'), [], ['GET /artifacts/rooms/r1/image-generations']],
    ['an image history', (c) => c.imageHistory('a/1'), [], ['GET /artifacts/a%2F1/image-history']],
    ['closing a card', (c) => c.closeCard('r1', 'c1'), {}, ['POST /conversations/r1/cards/c1/close']],
    ['deleting a card', (c) => c.deleteCard('r1', 'c1'), {}, ['DELETE /conversations/r1/cards/c1']],
    ['a personal credential', (c) => c.putPersonalCredential('brave', 'k-1'), {}, ['PUT /me/credentials/brave {"api_key":"k-1"}']],
    [
      'organization credentials, one request per non-empty field',
      (c) => c.postOrganizationCredentials('jira', { url: 'https://j.example', token: '', user: 'ada' }),
      {},
      ['POST /settings/credentials {"credential_type":"jira","credential_key":"url","credential_value":"https://j.example"}', 'POST /settings/credentials {"credential_type":"jira","credential_key":"user","credential_value":"ada"}'],
    ],
  ])('%s', async (_name, call, answer, expected) => {
    const { client, calls } = services(() => http(200, answer));
    await call(client);
    expect(calls.map(request)).toEqual(expected);
  });

  it.each<[string, 'oauth' | 'user_service' | 'organization_service', string, [number, unknown], string]>([
    ['a connected provider', 'oauth', 'google', [200, { connections: [{ provider: 'google', connected: true }] }], 'connected'],
    ['another provider connected', 'oauth', 'google', [200, { connections: [{ provider: 'github', connected: true }] }], 'disconnected'],
    ['a provider connected in the per-provider answer', 'oauth', 'google', [200, { google: { connected: true, connected_at: '2026-12-17T10:00:00Z' }, microsoft: { connected: false } }], 'connected'],
    ['a provider absent from the per-provider answer', 'oauth', 'github', [200, { google: { connected: true } }], 'disconnected'],
    ['a connected service of the user', 'user_service', '12', [200, { services: [{ id: 12, connected: true }] }], 'connected'],
    ['an organization server', 'organization_service', 's1', [200, { connected: false }], 'disconnected'],
    ['an organization server only an administrator may connect', 'organization_service', 's1', [403, { detail: 'Forbidden' }], 'admin_required'],
  ])('the status of %s', async (_name, target, key, [status, body], expected) => {
    const { client } = services(() => http(status, body));
    await expect(client.connectionStatus(target, key)).resolves.toBe(expected);
  });

  it('refuses a connection answer that does not match its shape', async () => {
    const { client } = services(() => http(200, { connections: [{ provider: 'google', connected: 'yes' }] }));
    await expect(client.connectionStatus('oauth', 'google')).rejects.toThrow('Unexpected answer for the connections.');
    const { client: other } = services(() => http(200, { state: 'connected' }));
    await expect(other.connectionStatus('organization_service', 's1')).rejects.toThrow('Unexpected answer for the connection.');
  });
});
