// Directory entries of the chat (conversations, "rooms" in the cloud's words) read from the answers of
// the chat services and the socket.

export type MemoryScope = 'tenant' | 'team' | 'user' | 'none';

export interface Conversation {
  id: string;
  title: string;
  summary: string | null;
  updatedAt: string | null;
  agentId: string | null;
  orchestrationConfigId: string | null;
  chatMode: 'agent' | 'team';
  firstMessage: string | null;
  createdAt: string | null;
  pinned: boolean;
  ownerName: string | null;
  memberCount: number | null;
  source: string | null;
  subjectLocked: boolean;
  type: string | null;
  memoryScope: MemoryScope | null;
  clientIdentifier: string | null;
  memoryTeamId: string | null;
  spawnedCount: number;
  subject: { kind: string; id: string; label: string | null; reference: string | null; date: string | null; parent: string | null; archived: boolean } | null;
  recap: { title: string; summary: string | null; turnCount: number | null; updatedAt: string | null; throughAt: string | null } | null;
  unreadCount: number;
}

type Json = Record<string, unknown>;
const str = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const num = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const scopes = new Set(['tenant', 'team', 'user', 'none']);

export function normaliseConversation(raw: Json): Conversation {
  const subjectKind = str(raw.subject_kind);
  const subjectId = raw.subject_id === undefined || raw.subject_id === null ? null : String(raw.subject_id);
  const recapTitle = str(raw.recap_title);
  return {
    id: String(raw.id ?? raw.conversation_id ?? ''),
    title: str(raw.name) ?? str(raw.title) ?? recapTitle ?? str(raw.first_message) ?? '',
    summary: str(raw.recap_summary),
    updatedAt: str(raw.last_message_at) ?? str(raw.updated_at),
    agentId: str(raw.current_agent_id) ?? str(raw.agent_id),
    orchestrationConfigId: str(raw.orchestration_config_id),
    chatMode: raw.chat_mode === 'team' ? 'team' : 'agent',
    firstMessage: str(raw.first_message),
    createdAt: str(raw.created_at),
    pinned: raw.pinned === true,
    ownerName: str(raw.owner_name),
    memberCount: num(raw.member_count),
    source: str(raw.source),
    subjectLocked: raw.subject_locked === true,
    type: str(raw.conversation_type),
    memoryScope: scopes.has(raw.memory_scope as string) ? (raw.memory_scope as MemoryScope) : null,
    clientIdentifier: str(raw.client_identifier),
    memoryTeamId: str(raw.memory_team_id),
    spawnedCount: num(raw.spawned_count) ?? 0,
    subject:
      subjectKind && subjectId
        ? {
            kind: subjectKind,
            id: subjectId,
            label: str(raw.subject_label),
            reference: str(raw.subject_reference),
            date: str(raw.subject_date),
            parent: str(raw.subject_parent),
            archived: raw.subject_archived === true,
          }
        : null,
    recap: recapTitle
      ? {
          title: recapTitle,
          summary: str(raw.recap_summary),
          turnCount: num(raw.recap_turn_count),
          updatedAt: str(raw.recap_updated_at),
          throughAt: str(raw.recap_through_at),
        }
      : null,
    unreadCount: num(raw.unread_count) ?? 0,
  };
}

/** The room types whose unknown rooms make the directory read again. */
export const SESSION_ROOM_TYPES = new Set(['session', 'orchestrated_session', 'external_channel']);

// Where the cloud's web application shows each kind of subject: its path and the query member.
const SUBJECT_PAGES: Record<string, [string, string]> = {
  project: ['projects', 'project'],
  note: ['notes', 'note'],
  canvas: ['notes', 'canvas'],
  meeting: ['meetings', 'meeting'],
  notetaker: ['notetakers', 'notetaker'],
  dataset: ['tables', 'table'],
  document: ['documents', 'doc'],
  board: ['boards', 'board'],
  scheduled_task: ['scheduled-tasks', 'task'],
  todo: ['todos', 'selected'],
  workflow: ['workflows', 'id'],
};

/** The web application's address of a conversation's subject, or null for a kind it does not show. */
export function subjectLink(base: string, subject: { kind: string; id: string; parent?: string | null }): string | null {
  const origin = base.replace(/\/api\/?$/, '');
  if (subject.kind === 'todo' && subject.parent)
    return `${origin}/boards?board=${encodeURIComponent(subject.parent)}&card=${encodeURIComponent(subject.id)}`;
  const page = SUBJECT_PAGES[subject.kind];
  return page ? `${origin}/${page[0]}?${page[1]}=${encodeURIComponent(subject.id)}` : null;
}
