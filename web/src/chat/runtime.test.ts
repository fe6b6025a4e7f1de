import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SocketStatus, SubmitOutcome } from './agent-socket';
import { ChatRuntime, type ChatSocketPort, type SocketHooks } from './runtime';

class FakeSocket implements ChatSocketPort {
  status: SocketStatus = 'disconnected';
  sent: Array<Record<string, unknown>> = [];
  subscribed = new Set<string>();
  refuseSends = false;
  submits: Array<{ room: string; frame: Record<string, unknown> }> = [];
  submitOutcome: SubmitOutcome = { outcome: 'not_connected' };
  constructor(readonly hooks: SocketHooks) {}
  connect() {}
  disconnect() {}
  reconnect() {}
  want() {}
  release(room: string) {
    this.subscribed.delete(room);
  }
  send(frame: Record<string, unknown>) {
    if (this.refuseSends || this.status !== 'connected') return false;
    this.sent.push(frame);
    return true;
  }
  submit(room: string, frame: Record<string, unknown>): Promise<SubmitOutcome> {
    this.submits.push({ room, frame });
    return Promise.resolve(this.submitOutcome);
  }
  isSubscribed(room: string) {
    return this.subscribed.has(room);
  }
  setStatus(status: SocketStatus) {
    this.status = status;
    this.hooks.onStatus(status, null);
  }
  frame(frame: Record<string, unknown>) {
    if (frame.type === 'subscribed') this.subscribed.add(String(frame.room_id));
    this.hooks.onFrame(frame);
  }
}

function harness(history: (room: string) => Promise<{ messages: unknown[]; hasMore: boolean }> = async () => ({ messages: [], hasMore: false })) {
  let socket!: FakeSocket;
  let nonces = 0;
  const services = {
    listConversations: vi.fn(async () => [{ id: 'r1', name: 'First' }] as Record<string, unknown>[]),
    agents: vi.fn(async () => []),
    history: vi.fn(history),
    getConversation: vi.fn(async () => ({ id: 'r1' }) as Record<string, unknown>),
    roomArtifacts: vi.fn(async () => [] as unknown),
    uploadAttachment: vi.fn(async () => ({ id: 'att-1' }) as Record<string, unknown>),
    answerQuestion: vi.fn(async () => undefined),
    dismissQuestion: vi.fn(async () => undefined),
    setMemoryScope: vi.fn(async () => undefined),
    deleteMessage: vi.fn(async () => undefined),
    editMessage: vi.fn(async (_room: string, _message: string, _body: string) => undefined as unknown),
    reactions: vi.fn(async () => ({}) as Record<string, unknown>),
    setReaction: vi.fn(async (_body: Record<string, unknown>) => undefined as unknown),
    roomSources: vi.fn(async () => [] as Record<string, unknown>[]),
    removeLink: vi.fn(async () => undefined as unknown),
    feedback: vi.fn(async () => [] as Record<string, unknown>[]),
    setFeedback: vi.fn(async () => undefined as unknown),
    clearFeedback: vi.fn(async () => undefined as unknown),
    renameConversation: vi.fn(async () => undefined as unknown),
    pinConversation: vi.fn(async () => undefined as unknown),
    leaveConversation: vi.fn(async () => undefined as unknown),
    deleteConversation: vi.fn(async () => undefined as unknown),
    branchConversation: vi.fn(async (_room: string, _body: Record<string, unknown>) => ({ id: 'r-branch' }) as Record<string, unknown>),
    cardState: vi.fn(async (_room: string, _card: string) => ({ state: 'open', can_act: true, can_close: true, tally: {}, total: 2 }) as Record<string, unknown>),
    closeCard: vi.fn(async () => undefined as unknown),
    deleteCard: vi.fn(async () => undefined as unknown),
    judgeSessions: vi.fn(async () => [] as unknown[]),
    startJudgeSession: vi.fn(async () => ({ id: 's1', judgeId: 'tone', status: 'pending', verdicts: [] })),
  };
  const runtime = new ChatRuntime({
    services: services as never,
    makeSocket: (hooks) => (socket = new FakeSocket(hooks)),
    timers: { setTimeout: (h, ms) => setTimeout(h, ms), clearTimeout: (t) => clearTimeout(t as number) },
    newId: () => `n${++nonces}`,
    now: () => Date.now(),
    userId: 'u-1',
  });
  return { runtime, socket, services };
}

async function connected(history?: Parameters<typeof harness>[0]) {
  const h = harness(history);
  h.socket.setStatus('connected');
  h.socket.frame({ type: 'subscribed', room_id: 'r1', events: [], has_more: false });
  await vi.advanceTimersByTimeAsync(0);
  h.services.history.mockClear();
  return h;
}

const deliveries = (runtime: ChatRuntime) => runtime.room('r1').messages.map((m) => `${m.id}:${m.delivery ?? '-'}`);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.parse('2026-12-17T10:00:00Z'));
});
afterEach(() => {
  vi.useRealTimers();
});

describe('sending a message', () => {
  it('while the socket is connecting marks no message and says the conversation is not connected', () => {
    const { runtime, socket } = harness();
    socket.setStatus('connecting');
    expect(runtime.sendMessage('r1', 'hello')).toBeNull();
    expect(runtime.room('r1').messages).toEqual([]);
    expect(runtime.room('r1').error).toEqual({ code: 'not_connected', message: 'The conversation is not connected.' });
  });

  it('goes pending → sent → confirmed when the history shows its nonce', async () => {
    let listed: unknown[] = [];
    const { runtime, socket } = await connected(async () => ({ messages: listed, hasMore: false }));
    runtime.setDraft('r1', 'hello');
    runtime.sendMessage('r1', 'hello', { agentId: 'agent-7' });
    expect(socket.sent[0]).toMatchObject({ action: 'send', room_id: 'r1', body: 'hello', agent_id: 'agent-7', message_metadata: { client_nonce: 'n1' } });
    expect(deliveries(runtime)).toEqual(['local:n1:sent']);
    expect(runtime.room('r1').draft.text).toBe('');
    await vi.advanceTimersByTimeAsync(350);
    expect(deliveries(runtime)).toEqual(['local:n1:sent']);
    listed = [{ id: 'srv-1', role: 'user', body: 'hello', metadata: { client_nonce: 'n1' } }];
    await vi.advanceTimersByTimeAsync(1000);
    expect(deliveries(runtime)).toEqual(['srv-1:confirmed']);
  });

  it('becomes uncertain after the third check (about 3.85 s) when the nonce never shows', async () => {
    const { runtime, services } = await connected();
    runtime.sendMessage('r1', 'hello');
    await vi.advanceTimersByTimeAsync(3849);
    expect(deliveries(runtime)).toEqual(['local:n1:sent']);
    await vi.advanceTimersByTimeAsync(1);
    expect(deliveries(runtime)).toEqual(['local:n1:uncertain']);
    expect(services.history).toHaveBeenCalledTimes(3);
  });

  it('a new send restarts the schedule from the first delay', async () => {
    const { runtime, services } = await connected();
    runtime.sendMessage('r1', 'one');
    await vi.advanceTimersByTimeAsync(1350);
    runtime.sendMessage('r1', 'two');
    await vi.advanceTimersByTimeAsync(3849);
    expect(deliveries(runtime)).toEqual(['local:n1:sent', 'local:n2:sent']);
    await vi.advanceTimersByTimeAsync(1);
    expect(deliveries(runtime)).toEqual(['local:n1:uncertain', 'local:n2:uncertain']);
    expect(services.history).toHaveBeenCalledTimes(5);
  });

  it('is confirmed at once by the socket event carrying its nonce', async () => {
    const { runtime, socket } = await connected();
    runtime.sendMessage('r1', 'hello');
    socket.frame({ type: 'event', room_id: 'r1', event: { id: 'srv-9', role: 'user', body: 'hello', metadata: { client_nonce: 'n1' } } });
    expect(deliveries(runtime)).toEqual(['srv-9:confirmed']);
  });

  it('fails when the frame cannot go out, and a retry with the stored options replaces the failed copy', async () => {
    const { runtime, socket } = await connected();
    socket.refuseSends = true;
    runtime.sendMessage('r1', 'hello', { agentId: 'a1', clientIdentifier: 'client-x' });
    expect(deliveries(runtime)).toEqual(['local:n1:failed']);
    expect(runtime.room('r1').messages[0]!.error).toEqual({ code: 'send_failed', message: 'The message was not sent.' });
    socket.refuseSends = false;
    runtime.retry('r1', 'local:n1');
    expect(deliveries(runtime)).toEqual(['local:n2:sent']);
    expect(socket.sent[0]).toMatchObject({ body: 'hello', agent_id: 'a1', client_identifier: 'client-x' });
  });

  it('an error frame with the nonce fails the message; a loss of the connection makes sent ones uncertain', async () => {
    const { runtime, socket } = await connected();
    runtime.sendMessage('r1', 'a');
    runtime.sendMessage('r1', 'b');
    socket.frame({ type: 'error', message: 'Agent unavailable', client_nonce: 'n1' });
    socket.setStatus('disconnected');
    expect(deliveries(runtime)).toEqual(['local:n1:failed', 'local:n2:uncertain']);
    expect(runtime.room('r1').isSubscribed).toBe(false);
  });

  it('ignores an empty text without attachments', async () => {
    const { runtime, socket } = await connected();
    expect(runtime.sendMessage('r1', '   ')).toBeNull();
    expect(socket.sent).toEqual([]);
  });
});

describe('the room', () => {
  it('keeps a deleted message hidden when a later read returns it', async () => {
    const { runtime, socket } = await connected(async () => ({ messages: [{ id: 'm1', body: 'gone' }, { id: 'm2', body: 'stays' }], hasMore: false }));
    socket.frame({ type: 'event', room_id: 'r1', event: { id: 'm1', body: 'gone' } });
    socket.frame({ type: 'ephemeral', room_id: 'r1', event_type: 'message_deleted', data: { message_id: 'm1' } });
    runtime.hold('r1');
    socket.frame({ type: 'subscribed', room_id: 'r1', events: [{ id: 'm1', body: 'gone' }] });
    await vi.advanceTimersByTimeAsync(0);
    expect(runtime.room('r1').messages.map((m) => m.id)).toEqual(['m2']);
  });

  it('a message the user deletes stays hidden when the history returns it again', async () => {
    const { runtime, socket, services } = await connected(async () => ({ messages: [{ id: 'm1', body: 'oops' }], hasMore: false }));
    socket.frame({ type: 'event', room_id: 'r1', event: { id: 'm1', body: 'oops' } });
    await runtime.deleteMessage('r1', 'm1');
    expect(services.deleteMessage).toHaveBeenCalledWith('r1', 'm1');
    runtime.sendMessage('r1', 'again');
    await vi.advanceTimersByTimeAsync(3850);
    expect(runtime.room('r1').messages.map((m) => m.id)).not.toContain('m1');
  });

  it('streams an answer: the whole text so far, then the final message', async () => {
    const { runtime, socket } = await connected();
    socket.frame({ type: 'stream_start', room_id: 'r1', stream_id: 's1', agent_name: 'Scout' });
    socket.frame({ type: 'stream_chunk', room_id: 'r1', stream_id: 's1', text: 'Hel' });
    socket.frame({ type: 'stream_chunk', room_id: 'r1', stream_id: 's1', text: 'Hello' });
    expect(runtime.room('r1').activeStream).toEqual({ id: 's1', agentName: 'Scout', text: 'Hello' });
    expect(runtime.agentBusy('r1')).toBe(true);
    socket.frame({ type: 'stream_end', room_id: 'r1', stream_id: 's1', event: { id: 'a1', role: 'assistant', body: 'Hello' } });
    expect(runtime.room('r1').activeStream).toBeNull();
    expect(runtime.room('r1').messages.map((m) => m.body)).toEqual(['Hello']);
    socket.frame({ type: 'stream_error', room_id: 'r1', stream_id: 's2' });
    expect(runtime.room('r1').error).toEqual({ code: 'stream_error', message: 'Stream interrupted' });
  });

  it("clears another user's typing after 5 seconds without news; the agent's typing means work", async () => {
    const { runtime, socket } = await connected();
    socket.frame({ type: 'ephemeral', room_id: 'r1', event_type: 'typing_start', user_id: 'u-2' });
    await vi.advanceTimersByTimeAsync(4000);
    socket.frame({ type: 'ephemeral', room_id: 'r1', event_type: 'custom', data: { subtype: 'typing' }, user_id: 'u-2' });
    await vi.advanceTimersByTimeAsync(4999);
    expect(runtime.room('r1').typingUsers).toEqual(['u-2']);
    await vi.advanceTimersByTimeAsync(1);
    expect(runtime.room('r1').typingUsers).toEqual([]);
    socket.frame({ type: 'ephemeral', room_id: 'r1', event_type: 'typing_start', user_id: 'zarn' });
    expect(runtime.room('r1').typingUsers).toEqual([]);
    expect(runtime.agentBusy('r1')).toBe(true);
  });

  it('counts unread messages and hands human task frames to the inbox', async () => {
    const tasks: unknown[] = [];
    const h = harness();
    const runtime = new ChatRuntime({
      services: h.services as never,
      makeSocket: (hooks) => (h.socket = new FakeSocket(hooks)),
      timers: { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as number) },
      newId: () => 'x',
      now: () => 0,
      onTaskFrame: (frame) => tasks.push(frame.type),
    });
    h.socket.frame({ type: 'init', unread: { r1: 2 }, working: ['r2'] });
    h.socket.frame({ type: 'unread_message', room_id: 'r1', unread_count: 3 });
    h.socket.frame({ type: 'human_task_created', task: { id: 't1' } });
    h.socket.frame({ type: 'ephemeral', room_id: 'r1', event_type: 'human_task_updated', data: { id: 't1' } });
    expect(runtime.snapshot.unreadCounts).toEqual({ r1: 3 });
    expect(runtime.snapshot.workingRooms).toEqual({ r2: true });
    expect(tasks).toEqual(['human_task_created', 'human_task_updated']);
  });
});

describe('the directory', () => {
  it('reads no agents for a user who may not use them', async () => {
    const h = harness();
    const runtime = new ChatRuntime({
      services: h.services as never,
      makeSocket: (hooks) => new FakeSocket(hooks),
      timers: { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as number) },
      newId: () => 'x',
      now: () => 0,
      agentsAllowed: () => false,
    });
    runtime.markDirectoryChanged();
    await vi.advanceTimersByTimeAsync(200);
    expect(h.services.agents).not.toHaveBeenCalled();
    expect(runtime.snapshot).toMatchObject({ agents: [], directoryError: null });
    expect(runtime.snapshot.conversations.map((c) => c.id)).toEqual(['r1']);
  });

  it('reads once 200 ms after a burst of changes; a new conversation stays on top until listed', async () => {
    const { runtime, services } = harness();
    runtime.addCreatedConversation({ id: 'new-1', name: 'Fresh' });
    runtime.markDirectoryChanged();
    runtime.markDirectoryChanged();
    await vi.advanceTimersByTimeAsync(199);
    expect(services.listConversations).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(services.listConversations).toHaveBeenCalledTimes(1);
    expect(runtime.snapshot.conversations.map((c) => c.id)).toEqual(['new-1', 'r1']);
    services.listConversations.mockResolvedValue([{ id: 'r1' }, { id: 'new-1' }]);
    runtime.markDirectoryChanged();
    await vi.advanceTimersByTimeAsync(200);
    expect(runtime.snapshot.conversations.map((c) => c.id)).toEqual(['r1', 'new-1']);
  });

  it('an unread message for an unknown session room reads the directory; a failed read is shown', async () => {
    const { runtime, socket, services } = harness();
    services.agents.mockRejectedValue(new Error('down'));
    socket.frame({ type: 'unread_message', room_id: 'r-unknown', room_type: 'session', unread_count: 1 });
    await vi.advanceTimersByTimeAsync(200);
    expect(services.listConversations).toHaveBeenCalledTimes(1);
    expect(runtime.snapshot.directoryError).toEqual({ code: 'directory_failed', message: 'Could not load the conversation directory.' });
    socket.frame({ type: 'unread_message', room_id: 'r1', room_type: 'session', unread_count: 1 });
    socket.frame({ type: 'unread_message', room_id: 'dm-1', room_type: 'dm', unread_count: 1 });
    await vi.advanceTimersByTimeAsync(200);
    expect(services.listConversations).toHaveBeenCalledTimes(1);
  });
});

describe('attachments and questions', () => {
  it('holds the message while a file uploads, then sends it with the attachment', async () => {
    const { runtime, socket, services } = await connected();
    let finish!: (value: Record<string, unknown>) => void;
    services.uploadAttachment.mockReturnValueOnce(new Promise((resolve) => (finish = resolve)));
    const upload = runtime.attach('r1', { name: 'brief.pdf', path: '/home/ann/brief.pdf' });
    expect(runtime.sendMessage('r1', 'see attached')).toBeNull();
    expect(socket.sent).toEqual([]);
    finish({ id: 'att-9' });
    await upload;
    runtime.setDraft('r1', 'see attached');
    runtime.sendMessage('r1', 'see attached');
    expect(socket.sent[0]).toMatchObject({ attachment_ids: ['att-9'] });
    expect(runtime.room('r1').draft).toEqual({ text: '', files: [] });
  });

  it('stopping the runtime fails a running upload', async () => {
    const { runtime, services } = await connected();
    services.uploadAttachment.mockReturnValueOnce(new Promise(() => {}));
    runtime.start();
    void runtime.attach('r1', { name: 'a.txt', path: '/a.txt' });
    runtime.stop();
    expect(runtime.room('r1').draft.files).toEqual([]);
    expect(runtime.room('r1').error).toEqual({ code: 'upload_failed', message: 'Upload interrupted.' });
  });

  it('a question leaves at its deadline; answering one adds a local note', async () => {
    const { runtime, socket, services } = await connected();
    const now = Date.parse('2026-12-17T10:00:00Z');
    socket.frame({ type: 'ephemeral', room_id: 'r1', event_type: 'custom', data: { subtype: 'question', tool_call_id: 'q-late', questions: ['Why?'], expires_at: new Date(now + 60_000).toISOString() } });
    socket.frame({ type: 'ephemeral', room_id: 'r1', event_type: 'custom', data: { subtype: 'question', tool_call_id: 'q-soon', questions: ['Which?'], expires_at: new Date(now + 5_000).toISOString() } });
    await runtime.answerQuestion('r1', 'q-late', ['Because']);
    expect(services.answerQuestion).toHaveBeenCalledWith('q-late', ['Why?'], ['Because']);
    expect(runtime.room('r1').messages.at(-1)).toMatchObject({ role: 'system', contentCode: 'question_answered' });
    expect(runtime.room('r1').questions.map((q) => q.id)).toEqual(['q-soon']);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(runtime.room('r1').questions).toEqual([]);
    await expect(runtime.answerQuestion('r1', 'q-soon', [])).rejects.toThrow('This question cannot be answered.');
  });
});

describe('the memory scope', () => {
  it('is shown at once, put back on a refusal, but not over a later change', async () => {
    const { runtime, services } = await connected();
    expect(runtime.room('r1').conversation).not.toBeNull();
    let refuseFirst!: (error: Error) => void;
    services.setMemoryScope.mockReturnValueOnce(new Promise((_resolve, reject) => (refuseFirst = reject)));
    const first = runtime.setMemoryScope('r1', 'user');
    expect(runtime.room('r1').conversation!.memoryScope).toBe('user');
    refuseFirst(new Error('Not allowed'));
    expect(await first).toBe(false);
    expect(runtime.room('r1').conversation!.memoryScope).toBeNull();

    let refuseAgain!: (error: Error) => void;
    services.setMemoryScope.mockReturnValueOnce(new Promise((_resolve, reject) => (refuseAgain = reject)));
    const refused = runtime.setMemoryScope('r1', 'none');
    const later = runtime.setMemoryScope('r1', 'team', 'team-1');
    refuseAgain(new Error('Not allowed'));
    await refused;
    await later;
    expect(runtime.room('r1').conversation).toMatchObject({ memoryScope: 'team', memoryTeamId: 'team-1' });
  });
});

describe('renaming, pinning, leaving and deleting a conversation', () => {
  type Services = ReturnType<typeof harness>['services'];
  const refuse = (mock: Services[keyof Services]) => (mock as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error('Not allowed'));
  it.each<[string, (runtime: ChatRuntime, services: Services) => Promise<boolean>, { ok: boolean; listed: string[]; title: string; pinned: boolean; error: string | null; calls: unknown[][] }]>([
    ['a rename is trimmed and cut to 255 characters', (r) => r.renameConversation('r1', `  ${'x'.repeat(300)}  `), { ok: true, listed: ['r1', 'r2'], title: 'x'.repeat(255), pinned: false, error: null, calls: [['rename', 'r1', 'x'.repeat(255)]] }],
    ['an empty title is refused without a request', (r) => r.renameConversation('r1', '   '), { ok: false, listed: ['r1', 'r2'], title: 'First', pinned: false, error: null, calls: [] }],
    ['a refused rename puts the title back and says why', (r, s) => (refuse(s.renameConversation), r.renameConversation('r1', 'Better')), { ok: false, listed: ['r1', 'r2'], title: 'First', pinned: false, error: 'Not allowed', calls: [['rename', 'r1', 'Better']] }],
    ['pinning shows at once', (r) => r.pinConversation('r1', true), { ok: true, listed: ['r1', 'r2'], title: 'First', pinned: true, error: null, calls: [['pin', 'r1', true]] }],
    ['a refused pin is put back', (r, s) => (refuse(s.pinConversation), r.pinConversation('r1', true)), { ok: false, listed: ['r1', 'r2'], title: 'First', pinned: false, error: 'Not allowed', calls: [['pin', 'r1', true]] }],
    ['leaving takes the conversation out of the list', (r) => r.removeConversation('r1', 'leave'), { ok: true, listed: ['r2'], title: 'First', pinned: false, error: null, calls: [['leave', 'r1']] }],
    ['deleting takes the conversation out of the list', (r) => r.removeConversation('r1', 'delete'), { ok: true, listed: ['r2'], title: 'First', pinned: false, error: null, calls: [['delete', 'r1']] }],
    ['a refused delete keeps the conversation', (r, s) => (refuse(s.deleteConversation), r.removeConversation('r1', 'delete')), { ok: false, listed: ['r1', 'r2'], title: 'First', pinned: false, error: 'Not allowed', calls: [['delete', 'r1']] }],
  ])('%s', async (_name, act, expected) => {
    const { runtime, services } = harness();
    services.listConversations.mockResolvedValue([{ id: 'r1', name: 'First' }, { id: 'r2', name: 'Second' }]);
    services.getConversation.mockResolvedValue({ id: 'r1', name: 'First' });
    runtime.markDirectoryChanged();
    await vi.advanceTimersByTimeAsync(200);
    // The directory answers the same after a leave or delete only when the cloud kept it.
    if (expected.listed.length === 1) services.listConversations.mockResolvedValue([{ id: 'r2', name: 'Second' }]);
    const ok = await act(runtime, services);
    const calls = [
      ...services.renameConversation.mock.calls.map((c) => ['rename', ...c]),
      ...services.pinConversation.mock.calls.map((c) => ['pin', ...c]),
      ...services.leaveConversation.mock.calls.map((c) => ['leave', ...c]),
      ...services.deleteConversation.mock.calls.map((c) => ['delete', ...c]),
    ];
    const entry = runtime.snapshot.conversations.find((c) => c.id === 'r1');
    expect({
      ok,
      listed: runtime.snapshot.conversations.map((c) => c.id),
      title: entry?.title ?? 'First',
      pinned: entry?.pinned ?? false,
      error: runtime.room('r1').error?.message ?? null,
      calls,
    }).toEqual(expected);
  });

  it('a refused rename does not undo a later one', async () => {
    const { runtime, services } = harness();
    runtime.markDirectoryChanged();
    await vi.advanceTimersByTimeAsync(200);
    let refuseFirst!: (error: Error) => void;
    services.renameConversation.mockReturnValueOnce(new Promise((_resolve, reject) => (refuseFirst = reject)));
    const first = runtime.renameConversation('r1', 'One');
    const second = runtime.renameConversation('r1', 'Two');
    refuseFirst(new Error('Busy'));
    expect([await first, await second]).toEqual([false, true]);
    expect(runtime.snapshot.conversations[0]!.title).toBe('Two');
  });
});

describe('editing a message', () => {
  it.each<[string, unknown, string, { body: string; edited: string[] }]>([
    ['takes the service copy when it answers one', { id: 'm1', body: 'Fixed by the server', role: 'user' }, ' fixed ', { body: 'Fixed by the server', edited: ['fixed'] }],
    ['keeps the trimmed text when the service answers nothing', undefined, '  fixed  ', { body: 'fixed', edited: ['fixed'] }],
    ['ignores a copy of another message', { id: 'm9', body: 'other' }, 'fixed', { body: 'fixed', edited: ['fixed'] }],
  ])('%s', async (_name, answer, text, expected) => {
    const { runtime, socket, services } = await connected();
    socket.frame({ type: 'event', room_id: 'r1', event: { id: 'm1', body: 'fxied', role: 'user' } });
    services.editMessage.mockResolvedValue(answer);
    await runtime.editMessage('r1', 'm1', text);
    expect({ body: runtime.room('r1').messages.find((m) => m.id === 'm1')!.body, edited: services.editMessage.mock.calls.map((c) => c[2]) }).toEqual(expected);
  });

  it('refuses an empty text without a request, and a refusal leaves the message as it was', async () => {
    const { runtime, socket, services } = await connected();
    socket.frame({ type: 'event', room_id: 'r1', event: { id: 'm1', body: 'draft', role: 'user' } });
    await expect(runtime.editMessage('r1', 'm1', '   ')).rejects.toThrow('A message cannot be empty.');
    services.editMessage.mockRejectedValue(new Error('Editing is unavailable.'));
    await expect(runtime.editMessage('r1', 'm1', 'new')).rejects.toThrow('Editing is unavailable.');
    expect(services.editMessage).toHaveBeenCalledTimes(1);
    expect(runtime.room('r1').messages[0]!.body).toBe('draft');
  });
});

describe('reactions', () => {
  const mine = (runtime: ChatRuntime, message = 'm1') => (runtime.room('r1').reactions[message] ?? []).map((r) => `${r.emoji}${r.count}${r.mine ? '*' : ''}`);

  it('come with the subscription, then with the history read of the loaded messages', async () => {
    const { runtime, socket, services } = harness(async () => ({ messages: [{ id: 'm1', role: 'user' }, { id: 'm2', role: 'assistant' }, { id: 's1', role: 'system' }], hasMore: false }));
    services.reactions.mockResolvedValue({ m2: [{ emoji: '👀', user_ids: ['u-2'] }] });
    socket.setStatus('connected');
    socket.frame({ type: 'subscribed', room_id: 'r1', events: [{ id: 'm1', role: 'user' }], reactions: { m1: { '👍': ['u-1', 'u-2'] } } });
    expect(mine(runtime)).toEqual(['👍2*']);
    await vi.advanceTimersByTimeAsync(0);
    expect(services.reactions).toHaveBeenCalledWith('r1', ['m1', 'm2']);
    expect(mine(runtime, 'm2')).toEqual(['👀1']);
  });

  it('a socket change is applied once; a whole summary replaces what is known', async () => {
    const { runtime, socket } = await connected();
    const reaction = (data: Record<string, unknown>, user = 'u-2') => socket.frame({ type: 'ephemeral', room_id: 'r1', event_type: 'reaction', user_id: user, data: { message_id: 'm1', ...data } });
    reaction({ emoji: '👍' });
    reaction({ emoji: '👍' });
    reaction({ emoji: '🎉' }, 'u-1');
    expect(mine(runtime)).toEqual(['👍1', '🎉1*']);
    reaction({ emoji: '👍', action: 'remove' });
    expect(mine(runtime)).toEqual(['🎉1*']);
    reaction({ reactions: { '✅': 5 } });
    expect(mine(runtime)).toEqual(['✅5']);
  });

  it('the user\'s own reaction shows at once and is put back when refused', async () => {
    const { runtime, services } = await connected();
    expect(await runtime.react('r1', 'm1', '👍', true)).toBe(true);
    expect(services.setReaction).toHaveBeenCalledWith({ room_id: 'r1', message_id: 'm1', emoji: '👍', active: true });
    expect(mine(runtime)).toEqual(['👍1*']);
    services.setReaction.mockRejectedValueOnce(new Error('Not allowed'));
    expect(await runtime.react('r1', 'm1', '👍', false)).toBe(false);
    expect(mine(runtime)).toEqual(['👍1*']);
    expect(runtime.room('r1').error).toEqual({ code: 'command_failed', message: 'Not allowed' });
  });
});

describe('the sources of a conversation', () => {
  it('are read with the subscription; a removal waits for the service and a refusal keeps the source', async () => {
    const h = harness();
    h.services.roomSources.mockResolvedValue([{ id: 'l1', title: 'Brief', url: '/api/documents/d-1/download' }, { id: 'l2', url: '/links/x' }]);
    h.socket.setStatus('connected');
    h.socket.frame({ type: 'subscribed', room_id: 'r1', events: [] });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.runtime.room('r1').sources.map((s) => [s.id, s.title])).toEqual([['l1', 'Brief'], ['l2', '/links/x']]);
    h.services.removeLink.mockRejectedValueOnce(new Error('Removing a link is unavailable.'));
    expect(await h.runtime.removeSource('r1', 'l1')).toBe(false);
    expect(h.runtime.room('r1').sources).toHaveLength(2);
    expect(h.runtime.room('r1').error?.message).toBe('Removing a link is unavailable.');
    expect(await h.runtime.removeSource('r1', 'l1')).toBe(true);
    expect(h.services.removeLink).toHaveBeenLastCalledWith('l1');
    expect(h.runtime.room('r1').sources.map((s) => s.id)).toEqual(['l2']);
  });

  it('a failed read of the sources keeps the room usable', async () => {
    const h = harness();
    h.services.roomSources.mockRejectedValue(new Error('down'));
    h.socket.setStatus('connected');
    h.socket.frame({ type: 'subscribed', room_id: 'r1', events: [{ id: 'm1', body: 'hi' }] });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.runtime.room('r1')).toMatchObject({ sources: [], error: null, isSubscribed: true });
  });
});

describe('rating an answer', () => {
  it('reads the ratings with the room, sets, replaces and takes back one, and puts it back on a refusal', async () => {
    const h = harness();
    h.services.feedback.mockResolvedValue([{ message_id: 'm1', rating: 'down' }]);
    h.socket.setStatus('connected');
    h.socket.frame({ type: 'subscribed', room_id: 'r1', events: [{ id: 'm1', role: 'assistant', body: 'hi' }] });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.runtime.room('r1').feedback).toEqual({ m1: 'down' });
    await h.runtime.rate('r1', 'm1', 'up');
    expect(h.services.setFeedback).toHaveBeenLastCalledWith('r1', 'm1', 'up');
    await h.runtime.rate('r1', 'm1', 'up');
    expect(h.services.clearFeedback).toHaveBeenLastCalledWith('m1');
    expect(h.runtime.room('r1').feedback).toEqual({});
    h.services.setFeedback.mockRejectedValueOnce(new Error('Not now'));
    expect(await h.runtime.rate('r1', 'm1', 'down')).toBe(false);
    expect(h.runtime.room('r1').feedback).toEqual({});
    expect(h.runtime.room('r1').error?.message).toBe('Not now');
  });
});

describe('cards, branches, judges, suggestions and runs', () => {
  const ephemeral = (subtype: string, data: Record<string, unknown>) => ({ type: 'ephemeral', room_id: 'r1', event_type: 'custom', data: { subtype, ...data } });

  it('streams a multi-agent run into the room and refuses a frame that does not match', async () => {
    const { runtime, socket } = await connected();
    socket.frame({ type: 'orchestration_event', room_id: 'r1', run_id: 'run-1', sequence: 1, title: 'Research', step: { id: 's1', agent_name: 'Scout', delta: 'Look' } });
    socket.frame({ type: 'orchestration_event', room_id: 'r1', data: { run_id: 'run-1', sequence: 2, step: { id: 's1', delta: 'ing' } } });
    expect(runtime.room('r1').orchestration).toMatchObject([{ id: 'run-1', title: 'Research', steps: [{ agentName: 'Scout', text: 'Looking' }] }]);
    socket.frame({ type: 'orchestration_event', room_id: 'r1', step: { id: 's2' } });
    expect(runtime.room('r1').orchestration[0]!.steps).toHaveLength(1);
    expect(runtime.room('r1').error).toEqual({ code: 'orchestration_invalid', message: 'A step of a multi-agent run could not be read.' });
  });

  it('keeps pushed verdicts and search suggestions by message, the newest per judge', async () => {
    const { runtime, socket } = await connected();
    socket.frame(ephemeral('judge_verdict', { message_id: 'm1', judge_id: 'tone', verdict: 'pass', created_at: '2026-12-17T10:00:00Z' }));
    socket.frame(ephemeral('judge_verdict', { verdict: { message_id: 'm1', judge_id: 'tone', verdict: 'fail', created_at: '2026-12-17T10:01:00Z' } }));
    socket.frame(ephemeral('judge_verdict', { message_id: 'm1', judge_id: 'tone', verdict: 'pass', created_at: '2026-12-17T09:00:00Z' }));
    socket.frame(ephemeral('judge_verdict', { message_id: 'm1', judge_id: 'facts', judge_name: 'Facts', verdict: 'pass', score: 0.9 }));
    socket.frame(ephemeral('judge_verdict', { message_id: 'm1', verdict: 'pass', score: 'high' }));
    socket.frame(ephemeral('search_suggestions', { message_id: 'm1', search_entry_point: { rendered_content: '<p>a</p>' } }));
    socket.frame(ephemeral('search_suggestions', { message_id: 'm1', html: '<p>b</p>' }));
    expect(runtime.room('r1').verdicts.m1!.map((v) => `${v.judgeName}:${v.verdict}:${v.score}`)).toEqual(['tone:fail:null', 'Facts:pass:0.9']);
    expect(runtime.room('r1').suggestions).toEqual({ m1: '<p>b</p>' });
  });

  it('branches from a message: the branch is listed at once and knows its origin', async () => {
    const { runtime, services } = await connected();
    const branch = await runtime.branch('r1', 'm7', 'Quarterly plan');
    expect(services.branchConversation).toHaveBeenCalledWith('r1', { message_id: 'm7', title: 'Branch of Quarterly plan' });
    expect(branch).toMatchObject({ id: 'r-branch', title: 'Branch of Quarterly plan' });
    expect(runtime.snapshot.conversations[0]!.id).toBe('r-branch');
    expect(runtime.branchOrigin('r-branch')).toEqual({ origin: 'r1', messageId: 'm7' });
    expect(runtime.branchesOf('r1')).toEqual(['r-branch']);
    services.branchConversation.mockResolvedValueOnce({ detail: 'ok' });
    await expect(runtime.branch('r1', 'm8', 'x')).rejects.toThrow('Unexpected answer for the branch.');
    expect(runtime.branchesOf('r1')).toEqual(['r-branch']);
  });

  it('acts on a card at the revision last acknowledged, and reads it again after a refusal', async () => {
    const { runtime, socket, services } = await connected();
    await runtime.loadCard('r1', 'c1', 4);
    socket.submitOutcome = { outcome: 'ok', revision: 5 };
    // The read after the acknowledgement brings the tally.
    services.cardState.mockResolvedValueOnce({ state: 'open', can_act: false, my_action: { acted: true, values: { note: 'fine' } }, tally: { yes: 1 }, total: 2 });
    expect(await runtime.actOnCard('r1', { id: 'c1', revision: 1 }, { id: 'yes', name: 'approve' }, { note: 'fine' })).toBeNull();
    expect(socket.submits[0]!.frame).toMatchObject({ action: 'card_action', card_id: 'c1', action_id: 'yes', action_name: 'approve', expected_revision: 4, values: { note: 'fine' }, want_response: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(runtime.room('r1').cardStates.c1).toMatchObject({ acted: true, values: { note: 'fine' }, revision: 5, tally: { yes: 1 }, canAct: false });
    socket.submitOutcome = { outcome: 'rejected', code: 'revision_conflict', error: 'The card changed meanwhile.' };
    services.cardState.mockClear();
    expect(await runtime.actOnCard('r1', { id: 'c1' }, { id: 'no', name: 'no' }, {})).toBe('The card changed meanwhile.');
    expect(socket.submits[1]!.frame.expected_revision).toBe(5);
    await vi.advanceTimersByTimeAsync(0);
    expect(services.cardState).toHaveBeenCalledWith('r1', 'c1');
    socket.submitOutcome = { outcome: 'outcome_unknown', message: 'No acknowledgement received. Refresh before trying again.' };
    expect(await runtime.actOnCard('r1', { id: 'c1' }, { id: 'no', name: 'no' }, {})).toBe('No acknowledgement received. Refresh before trying again.');
  });

  it('keeps a closed card closed whatever a later read says', async () => {
    const { runtime } = await connected();
    await runtime.closeCard('r1', 'c1');
    await runtime.loadCard('r1', 'c1');
    expect(runtime.room('r1').cardStates.c1).toMatchObject({ state: 'closed', canAct: false });
  });

  it("takes the conversation's client until the user picks one", async () => {
    const { runtime, socket, services } = await connected();
    services.getConversation.mockResolvedValue({ id: 'r1', client_identifier: 'acme' });
    socket.frame({ type: 'subscribed', room_id: 'r1', events: [] });
    await vi.advanceTimersByTimeAsync(0);
    expect(runtime.room('r1').selectedClientIdentifier).toBe('acme');
    runtime.selectClient('r1', null);
    socket.frame({ type: 'subscribed', room_id: 'r1', events: [] });
    await vi.advanceTimersByTimeAsync(0);
    expect(runtime.room('r1').selectedClientIdentifier).toBeNull();
    runtime.selectClient('r1', 'globex');
    runtime.sendMessage('r1', 'hello');
    expect(socket.sent.at(-1)).toMatchObject({ action: 'send', client_identifier: 'globex' });
  });

  it('counts finished connections so connection cards look again', async () => {
    const { runtime, socket } = await connected();
    socket.frame({ type: 'integration_connected', provider: 'google' });
    expect(runtime.snapshot.integrationEpoch).toBe(1);
  });
});
