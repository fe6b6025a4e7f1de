// Human tasks (requests that agents and workflows wait on the user for) and the inbox that keeps the
// pending ones the user is concerned by, the settled history, the pending count and announcements.
import { ZarnHttpError } from './services';
import type { ChatServices, ChatTimers, TaskAction } from './services';

type Json = Record<string, unknown>;

export interface HumanTask {
  id: string;
  roomId: string | null;
  title: string;
  description: string | null;
  status: string;
  expiresAt: string | null;
  createdAt: string | null;
  responseSchema: Json & { kind: string };
  response: unknown;
  metadata: Json;
}

const ROOM_FROM_SOURCE = new Set(['agent', 'draft', 'plan', 'acp_permission', 'acp_recovery']);
const str = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const id = (value: unknown): string | null => (value === undefined || value === null || value === '' ? null : String(value));

export function normaliseTask(raw: Json): HumanTask {
  const schema = raw.response_schema && typeof raw.response_schema === 'object' ? (raw.response_schema as Json) : {};
  const source = str(raw.source_type);
  return {
    id: String(raw.id ?? raw.task_id ?? ''),
    roomId: id(raw.room_id) ?? id(raw.conversation_id) ?? (source && ROOM_FROM_SOURCE.has(source) ? id(raw.source_id) : null),
    title: str(raw.title) ?? str(raw.prompt) ?? '',
    description: str(raw.description),
    status: str(raw.status) ?? 'pending',
    expiresAt: str(raw.expires_at),
    createdAt: str(raw.created_at),
    responseSchema: { ...schema, kind: str(schema.kind) ?? 'text' },
    response: raw.response ?? null,
    metadata: raw,
  };
}

const ASSIGNEE_ONLY = new Set(['access_request', 'project_audience']);

function inTeam(task: HumanTask, user: string): boolean {
  const eligible = task.metadata.eligible_user_ids;
  return !Array.isArray(eligible) || eligible.map(String).includes(user);
}

/** Whether the task is for this user at all. */
export function concerns(task: HumanTask, user: string): boolean {
  const m = task.metadata;
  if (ASSIGNEE_ONLY.has(String(m.source_type))) return id(m.assignee_user_id) === user;
  if (id(m.target_team_id)) return inTeam(task, user);
  const owner = id(m.assignee_user_id) ?? id(m.assigner_user_id);
  if (owner) return owner === user;
  return true;
}

/** The team member who claimed a team task, when that member is eligible. */
export function claimant(task: HumanTask): string | null {
  const claimed = id(task.metadata.claimed_by_user_id);
  if (!claimed || !id(task.metadata.target_team_id)) return null;
  return inTeam(task, claimed) ? claimed : null;
}

export function taskRights(task: HumanTask, user: string) {
  const pending = task.status === 'pending';
  const team = id(task.metadata.target_team_id) !== null;
  const holder = claimant(task);
  const canAct = concerns(task, user) && (holder === null || holder === user);
  return {
    canAct,
    canRespond: pending && canAct,
    canClaim: pending && team && holder === null && concerns(task, user),
    canRelease: team && holder === user,
  };
}

/** Due in the inbox: not set aside (`inbox_due` false) nor dismissed. */
export const isDue = (task: HumanTask) => task.metadata.inbox_due !== false && !task.metadata.dismissed_at;

const inLive = (task: HumanTask, user: string) => task.status === 'pending' && concerns(task, user) && isDue(task);
const expiry = (task: HumanTask) => (task.expiresAt ? Date.parse(task.expiresAt) : Number.POSITIVE_INFINITY);
const updated = (task: HumanTask) => (typeof task.metadata.updated_at === 'string' ? Date.parse(task.metadata.updated_at) : Number.NaN);

/** The tasks a room shows among its messages: pending ones of that room, not hidden in chat nor dismissed. */
export function roomTasks(tasks: Iterable<HumanTask>, room: string): HumanTask[] {
  return [...tasks].filter((t) => t.roomId === room && t.status === 'pending' && t.metadata.hidden_in_chat !== true && !t.metadata.dismissed_at);
}

export interface InboxState {
  live: HumanTask[];
  /** Pending tasks that concern the user but were dismissed or are not due in the inbox. */
  setAside: HumanTask[];
  history: HumanTask[];
  pendingCount: number;
  historyHasMore: boolean;
  loading: boolean;
  historyLoading: boolean;
  error: string | null;
  taskErrors: Record<string, string>;
}

const SOURCE_LABELS = new Set([
  'agent',
  'workflow',
  'draft',
  'plan',
  'delivery',
  'acp_permission',
  'acp_recovery',
  'external_agent',
  'disclosure',
  'access_request',
  'project_audience',
  'note_folder',
]);

/** The key of a task's source label. */
export function sourceLabelKey(task: HumanTask): string {
  const source = String(task.metadata.source_type ?? '');
  return SOURCE_LABELS.has(source) ? `inbox.source.${source}` : 'inbox.source.other';
}

export interface InboxDeps {
  services: Pick<ChatServices, 'pendingTasks' | 'settledTasks' | 'respondTask' | 'taskAction' | 'getTask' | 'undismissTask' | 'deleteTask'>;
  userId: string;
  timers: ChatTimers;
  notify(title: string, body: string): void;
  translate(key: string): string;
  /** The answering operations were refused: this principal may not answer. */
  onAnswersRefused?(): void;
  /** Whether the user may see human tasks at all. */
  allowed?(): boolean;
}

export const UNKNOWN_TASK_REREAD_MS = 300;

export class Inbox {
  readonly #deps: InboxDeps;
  #tasks = new Map<string, HumanTask>();
  #serverCount: number | undefined;
  #loadedOnce = false;
  #reread: unknown = null;
  #listeners = new Set<() => void>();
  #enabled = true;
  #state: InboxState = { live: [], setAside: [], history: [], pendingCount: 0, historyHasMore: false, loading: true, historyLoading: false, error: null, taskErrors: {} };

  constructor(deps: InboxDeps) {
    this.#deps = deps;
  }

  get userId(): string {
    return this.#deps.userId;
  }

  get state(): InboxState {
    return this.#state;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  /** Announcements are made only while the inbox is enabled. */
  setEnabled(enabled: boolean): void {
    this.#enabled = enabled;
  }

  task(id: string): HumanTask | undefined {
    return this.#tasks.get(id);
  }

  all(): HumanTask[] {
    return [...this.#tasks.values()];
  }

  #publish(patch: Partial<InboxState> = {}): void {
    const user = this.#deps.userId;
    const tasks = [...this.#tasks.values()];
    const live = tasks.filter((t) => inLive(t, user)).sort((a, b) => expiry(a) - expiry(b));
    const setAside = tasks.filter((t) => t.status === 'pending' && concerns(t, user) && !isDue(t)).sort((a, b) => expiry(a) - expiry(b));
    const settled = tasks.filter((t) => t.status !== 'pending');
    const order = this.#state.history.map((t) => t.id);
    const history = settled.sort((a, b) => {
      const ia = order.indexOf(a.id);
      const ib = order.indexOf(b.id);
      return (ia < 0 ? -1 : ia) - (ib < 0 ? -1 : ib);
    });
    this.#state = { ...this.#state, ...patch, live, setAside, history, pendingCount: this.#serverCount ?? live.length };
    for (const listener of [...this.#listeners]) listener();
  }

  /** Takes a task in, unless a known copy is settled (for a pending one) or newer. */
  #accept(task: HumanTask): { accepted: boolean; fresh: boolean } {
    const known = this.#tasks.get(task.id);
    if (known) {
      if (known.status !== 'pending' && task.status === 'pending') return { accepted: false, fresh: false };
      if (updated(task) < updated(known)) return { accepted: false, fresh: false };
    }
    this.#tasks.set(task.id, task);
    return { accepted: true, fresh: !known };
  }

  #announce(task: HumanTask): void {
    if (!this.#enabled || !this.#loadedOnce || !taskRights(task, this.#deps.userId).canRespond || !isDue(task)) return;
    const where = str(task.metadata.source_title) ?? str(task.metadata.workflow_name);
    const label = this.#deps.translate(sourceLabelKey(task));
    this.#deps.notify(task.title || this.#deps.translate('inbox.notify_title'), where ? `${label} · ${where}` : label);
  }

  async loadPending(): Promise<void> {
    if (this.#deps.allowed?.() === false) {
      this.#publish({ loading: false, error: null });
      return;
    }
    try {
      const answer = await this.#deps.services.pendingTasks();
      const firstLoad = !this.#loadedOnce;
      this.#serverCount = answer.pendingCount;
      for (const raw of answer.tasks) {
        const task = normaliseTask(raw);
        const { fresh } = this.#accept(task);
        if (fresh && !firstLoad) this.#announce(task);
      }
      this.#loadedOnce = true;
      this.#publish({ loading: false, error: null });
    } catch (error) {
      this.#publish({ loading: false, error: error instanceof Error ? error.message : String(error) });
    }
  }

  async loadHistory(more = false): Promise<void> {
    this.#publish({ historyLoading: true });
    try {
      const offset = more ? this.#state.history.length : 0;
      const answer = await this.#deps.services.settledTasks(offset);
      const read = answer.tasks.map(normaliseTask);
      for (const task of read) this.#accept(task);
      const known = more ? this.#state.history : [];
      this.#state = { ...this.#state, history: [...known, ...read.filter((t) => !known.some((k) => k.id === t.id))] };
      this.#publish({ historyLoading: false, historyHasMore: answer.hasMore });
    } catch (error) {
      this.#publish({ historyLoading: false, error: error instanceof Error ? error.message : String(error) });
    }
  }

  /** A task event from the socket or the cloud link. */
  onEvent(frame: Json): void {
    const type = String(frame.type ?? '');
    if (type === 'human_task_deleted') {
      const gone = id(frame.task_id) ?? id((frame.task as Json | undefined)?.id);
      const known = gone ? this.#tasks.get(gone) : undefined;
      if (gone && known) {
        this.#tasks.delete(gone);
        this.#state = { ...this.#state, history: this.#state.history.filter((t) => t.id !== gone) };
        this.#recount(known, undefined);
        this.#publish();
      }
      return;
    }
    const raw = (frame.task && typeof frame.task === 'object' ? frame.task : frame) as Json;
    const task = normaliseTask(raw);
    if (!task.id) return;
    const known = this.#tasks.get(task.id);
    if (!known) {
      this.#scheduleReread();
      return;
    }
    if (!this.#accept(task).accepted) return;
    if (task.status !== 'pending') this.#state = { ...this.#state, history: [task, ...this.#state.history.filter((t) => t.id !== task.id)] };
    this.#recount(known, task);
    this.#publish();
  }

  /** Keeps the server's count in step when a task enters or leaves the pending list. */
  #recount(before: HumanTask | undefined, after: HumanTask | undefined): void {
    if (this.#serverCount === undefined) return;
    const user = this.#deps.userId;
    const change = (after && inLive(after, user) ? 1 : 0) - (before && inLive(before, user) ? 1 : 0);
    this.#serverCount = Math.max(0, this.#serverCount + change);
  }

  #scheduleReread(): void {
    if (this.#reread !== null) return;
    this.#reread = this.#deps.timers.setTimeout(() => {
      this.#reread = null;
      void this.loadPending();
    }, UNKNOWN_TASK_REREAD_MS);
  }

  async respond(taskId: string, response: unknown): Promise<boolean> {
    return this.#act(taskId, () => this.#deps.services.respondTask(taskId, response));
  }

  async action(taskId: string, action: TaskAction): Promise<boolean> {
    return this.#act(taskId, () => this.#deps.services.taskAction(taskId, action));
  }

  /** Brings a dismissed task back into the inbox. */
  async undismiss(taskId: string): Promise<boolean> {
    return this.#act(taskId, async () => (await this.#deps.services.undismissTask(taskId)) as Json | undefined);
  }

  /** Deletes the task for good; it leaves every list once the cloud agreed. */
  async remove(taskId: string): Promise<boolean> {
    return this.#act(
      taskId,
      async () => {
        await this.#deps.services.deleteTask(taskId);
        this.onEvent({ type: 'human_task_deleted', task_id: taskId });
        return undefined;
      },
      false,
    );
  }

  /** Runs one action; its answer (or, without one and when `reread`, a fresh read) updates the task. */
  async #act(taskId: string, run: () => Promise<Json | undefined>, reread = true): Promise<boolean> {
    const errors = { ...this.#state.taskErrors };
    delete errors[taskId];
    this.#publish({ taskErrors: errors });
    try {
      const answer = await run();
      if (!reread) return true;
      const task = answer && typeof answer === 'object' && answer.id !== undefined ? normaliseTask(answer) : null;
      if (task) this.onEvent({ type: 'human_task_updated', task: task.metadata });
      else await this.#reload(taskId);
      return true;
    } catch (error) {
      if (error instanceof ZarnHttpError && error.status === 409) await this.#reload(taskId);
      if (error instanceof ZarnHttpError && error.status === 403) {
        const detail = (error.detail as Json | null)?.detail as Json | undefined;
        if (detail?.code === 'interactive_principal_required') this.#deps.onAnswersRefused?.();
      }
      this.#publish({ taskErrors: { ...this.#state.taskErrors, [taskId]: error instanceof Error ? error.message : String(error) } });
      return false;
    }
  }

  async #reload(taskId: string): Promise<void> {
    try {
      const task = normaliseTask(await this.#deps.services.getTask(taskId));
      this.#recount(this.#tasks.get(task.id), task);
      this.#tasks.set(task.id, task);
      if (task.status !== 'pending') this.#state = { ...this.#state, history: [task, ...this.#state.history.filter((t) => t.id !== task.id)] };
      this.#publish();
    } catch {
      // The event stream or the next read brings it.
    }
  }
}
