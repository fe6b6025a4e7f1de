import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Inbox, normaliseTask, roomTasks, taskRights } from './human-tasks';
import { ZarnHttpError } from './services';

const ME = 'u-1';

describe('who may act on a human task', () => {
  it.each<[string, Record<string, unknown>, { canAct: boolean; canRespond: boolean; canClaim: boolean; canRelease: boolean }]>([
    ['an open task is for everyone', {}, { canAct: true, canRespond: true, canClaim: false, canRelease: false }],
    ['an assigned task is for the assignee only', { assignee_user_id: 'u-2' }, { canAct: false, canRespond: false, canClaim: false, canRelease: false }],
    ['an assigner without assignee holds it', { assigner_user_id: 'u-1' }, { canAct: true, canRespond: true, canClaim: false, canRelease: false }],
    ['an access request concerns only its assignee', { source_type: 'access_request', target_team_id: 'team', assigner_user_id: 'u-1' }, { canAct: false, canRespond: false, canClaim: false, canRelease: false }],
    ['a team task nobody claimed can be claimed', { target_team_id: 'team' }, { canAct: true, canRespond: true, canClaim: true, canRelease: false }],
    ['a team task claimed by another eligible user cannot be answered', { target_team_id: 'team', eligible_user_ids: ['u-1', 'u-2'], claimed_by_user_id: 'u-2' }, { canAct: false, canRespond: false, canClaim: false, canRelease: false }],
    ['a claim by a user who is not eligible does not count', { target_team_id: 'team', eligible_user_ids: ['u-1'], claimed_by_user_id: 'u-9' }, { canAct: true, canRespond: true, canClaim: true, canRelease: false }],
    ['a team task I claimed can be released', { target_team_id: 'team', claimed_by_user_id: 'u-1' }, { canAct: true, canRespond: true, canClaim: false, canRelease: true }],
    ['a team task whose eligible list omits me', { target_team_id: 'team', eligible_user_ids: ['u-2'] }, { canAct: false, canRespond: false, canClaim: false, canRelease: false }],
    ['a settled task cannot be answered', { status: 'resolved' }, { canAct: true, canRespond: false, canClaim: false, canRelease: false }],
  ])('%s', (_name, fields, expected) => {
    expect(taskRights(normaliseTask({ id: 't', ...fields }), ME)).toEqual(expected);
  });

  it('takes the room from the source id for agent sources, and keeps hidden ones out of the room', () => {
    const agent = normaliseTask({ id: 'a', source_type: 'acp_permission', source_id: 'room-1' });
    const workflow = normaliseTask({ id: 'b', source_type: 'workflow', source_id: 'wf-1' });
    const hidden = normaliseTask({ id: 'c', room_id: 'room-1', hidden_in_chat: true });
    expect([agent.roomId, workflow.roomId]).toEqual(['room-1', null]);
    expect(roomTasks([agent, workflow, hidden], 'room-1').map((t) => t.id)).toEqual(['a']);
    expect(agent.responseSchema.kind).toBe('text');
  });
});

function inbox(pages: Array<{ tasks: Record<string, unknown>[]; pendingCount?: number }>) {
  const notified: Array<[string, string]> = [];
  let call = 0;
  const services = {
    pendingTasks: vi.fn(async () => ({ hasMore: false, ...pages[Math.min(call++, pages.length - 1)]! })),
    settledTasks: vi.fn(async () => ({ tasks: [] as Record<string, unknown>[], hasMore: false })),
    respondTask: vi.fn(async () => undefined as unknown as Record<string, unknown>),
    taskAction: vi.fn(async () => undefined as unknown as Record<string, unknown>),
    getTask: vi.fn(async () => ({ id: 't1', status: 'resolved' }) as Record<string, unknown>),
    undismissTask: vi.fn(),
    deleteTask: vi.fn(),
  };
  const box = new Inbox({
    services: services as never,
    userId: ME,
    timers: { setTimeout: (h, ms) => setTimeout(h, ms), clearTimeout: (t) => clearTimeout(t as number) },
    notify: (title, body) => notified.push([title, body]),
    translate: (key) => ({ 'inbox.notify_title': 'A request is waiting for you', 'inbox.source.workflow': 'Workflow', 'inbox.source.other': 'Request' })[key] ?? key,
  });
  return { box, services, notified };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the inbox', () => {
  it('lists the due tasks that concern me by expiry, the undated last; counts them without a server count', async () => {
    const { box } = inbox([
      {
        tasks: [
          { id: 'late', expires_at: '2026-12-20T00:00:00Z' },
          { id: 'none' },
          { id: 'soon', expires_at: '2026-12-18T00:00:00Z' },
          { id: 'other', assignee_user_id: 'u-2' },
          { id: 'aside', inbox_due: false },
          { id: 'dismissed', dismissed_at: '2026-12-17T00:00:00Z' },
          { id: 'team', target_team_id: 'x', eligible_user_ids: ['u-3'] },
        ],
      },
    ]);
    await box.loadPending();
    expect(box.state.live.map((t) => t.id)).toEqual(['soon', 'late', 'none']);
    expect(box.state.pendingCount).toBe(3);
  });

  it('prefers the server pending count', async () => {
    const { box } = inbox([{ tasks: [{ id: 'a' }], pendingCount: 7 }]);
    await box.loadPending();
    expect(box.state.pendingCount).toBe(7);
  });

  it('announces a new task I can answer, but none of those present at the first load', async () => {
    const { box, notified } = inbox([
      { tasks: [{ id: 'old', title: 'Old' }] },
      {
        tasks: [
          { id: 'old', title: 'Old' },
          { id: 'new', title: 'Approve the send', source_type: 'workflow', workflow_name: 'Onboarding' },
          { id: 'theirs', title: 'Not mine', assignee_user_id: 'u-2' },
          { id: 'plain', title: '', source_type: 'mystery' },
        ],
      },
    ]);
    await box.loadPending();
    expect(notified).toEqual([]);
    box.onEvent({ type: 'human_task_created', task: { id: 'new' } });
    await vi.advanceTimersByTimeAsync(300);
    expect(notified).toEqual([
      ['Approve the send', 'Workflow · Onboarding'],
      ['A request is waiting for you', 'Request'],
    ]);
  });

  it('ignores an event older than the known copy and never brings a settled task back to pending', async () => {
    const { box } = inbox([{ tasks: [{ id: 't1', title: 'v2', updated_at: '2026-12-17T10:00:00Z' }] }]);
    await box.loadPending();
    box.onEvent({ type: 'human_task_updated', task: { id: 't1', title: 'v1', updated_at: '2026-12-17T09:00:00Z' } });
    expect(box.state.live[0]!.title).toBe('v2');
    box.onEvent({ type: 'human_task_resolved', task: { id: 't1', status: 'resolved', updated_at: '2026-12-17T11:00:00Z' } });
    expect(box.state.live).toEqual([]);
    expect(box.state.history.map((t) => t.id)).toEqual(['t1']);
    box.onEvent({ type: 'human_task_updated', task: { id: 't1', status: 'pending', updated_at: '2026-12-17T12:00:00Z' } });
    expect(box.state.live).toEqual([]);
    box.onEvent({ type: 'human_task_deleted', task_id: 't1' });
    expect(box.state.history).toEqual([]);
  });

  it('re-reads the task after a 409 and keeps the error with the task', async () => {
    const { box, services } = inbox([{ tasks: [{ id: 't1' }] }]);
    await box.loadPending();
    services.respondTask.mockRejectedValue(new ZarnHttpError(409, 'Already answered', { detail: 'Already answered' }));
    expect(await box.respond('t1', 'yes')).toBe(false);
    expect(services.getTask).toHaveBeenCalledWith('t1');
    expect(box.state.live).toEqual([]);
    expect(box.state.taskErrors).toEqual({ t1: 'Already answered' });
  });
});

describe('setting tasks aside, bringing them back and deleting them', () => {
  const now = () => new Date(Date.now() + 60_000).toISOString();
  it.each<[string, (box: Inbox, services: ReturnType<typeof inbox>['services']) => Promise<boolean>, { live: string[]; setAside: string[]; history: string[]; count: number }]>([
    [
      'dismissing moves the task aside and out of the count',
      async (box, services) => {
        services.taskAction.mockResolvedValue({ id: 'a', dismissed_at: now(), updated_at: now() });
        return box.action('a', 'dismiss');
      },
      { live: ['b'], setAside: ['a', 'c'], history: ['done'], count: 2 },
    ],
    [
      'bringing back re-reads the task and counts it again',
      async (box, services) => {
        services.getTask.mockResolvedValue({ id: 'c', updated_at: now() });
        return box.undismiss('c');
      },
      { live: ['a', 'b', 'c'], setAside: [], history: ['done'], count: 4 },
    ],
    [
      'hiding keeps the task in the inbox',
      async (box, services) => {
        services.taskAction.mockResolvedValue({ id: 'a', room_id: 'r', expires_at: '2026-12-18T00:00:00Z', hidden_in_chat: true, updated_at: now() });
        return box.action('a', 'hide');
      },
      { live: ['a', 'b'], setAside: ['c'], history: ['done'], count: 3 },
    ],
    [
      'cancelling settles the task',
      async (box, services) => {
        services.taskAction.mockResolvedValue({ id: 'b', status: 'cancelled', updated_at: now() });
        return box.action('b', 'cancel');
      },
      { live: ['a'], setAside: ['c'], history: ['b', 'done'], count: 2 },
    ],
    ['deleting a pending task removes it and its count', (box) => box.remove('a'), { live: ['b'], setAside: ['c'], history: ['done'], count: 2 }],
    ['deleting a settled task leaves the pending count alone', (box) => box.remove('done'), { live: ['a', 'b'], setAside: ['c'], history: [], count: 3 }],
    [
      'a refused delete keeps the task',
      async (box, services) => {
        services.deleteTask.mockRejectedValue(new ZarnHttpError(403, 'Not yours', { detail: 'Not yours' }));
        return box.remove('a');
      },
      { live: ['a', 'b'], setAside: ['c'], history: ['done'], count: 3 },
    ],
  ])('%s', async (_name, act, expected) => {
    const { box, services } = inbox([
      {
        tasks: [
          { id: 'a', room_id: 'r', expires_at: '2026-12-18T00:00:00Z', updated_at: '2026-12-17T00:00:00Z' },
          { id: 'b', expires_at: '2026-12-19T00:00:00Z', updated_at: '2026-12-17T00:00:00Z' },
          { id: 'c', dismissed_at: '2026-12-16T00:00:00Z', updated_at: '2026-12-17T00:00:00Z' },
        ],
        pendingCount: 3,
      },
    ]);
    services.settledTasks.mockResolvedValue({ tasks: [{ id: 'done', status: 'resolved' }], hasMore: false });
    await box.loadPending();
    await box.loadHistory();
    await act(box, services);
    expect({
      live: box.state.live.map((t) => t.id),
      setAside: box.state.setAside.map((t) => t.id),
      history: box.state.history.map((t) => t.id),
      count: box.state.pendingCount,
    }).toEqual(expected);
  });

  it('keeps the error of a refused action with its task and clears it on the next success', async () => {
    const { box, services } = inbox([{ tasks: [{ id: 'a' }] }]);
    await box.loadPending();
    services.deleteTask.mockRejectedValueOnce(new ZarnHttpError(403, 'Not yours', { detail: 'Not yours' }));
    expect(await box.remove('a')).toBe(false);
    expect(box.state.taskErrors).toEqual({ a: 'Not yours' });
    expect(await box.remove('a')).toBe(true);
    expect(box.state.taskErrors).toEqual({});
    expect(box.state.live).toEqual([]);
  });
});

describe('the inbox without the right to use agents', () => {
  it('reads nothing and shows nothing', async () => {
    const services = { pendingTasks: vi.fn(async () => ({ tasks: [{ id: 't' }], hasMore: false })) };
    const box = new Inbox({ services: services as never, userId: ME, timers: { setTimeout, clearTimeout }, notify: () => {}, translate: (k) => k, allowed: () => false });
    await box.loadPending();
    expect(services.pendingTasks).not.toHaveBeenCalled();
    expect(box.state).toMatchObject({ live: [], pendingCount: 0, loading: false });
  });
});
