// The agents application: the conversation list and the conversation pane on the chat runtime.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../api/errors';
import { artifactFileName, chatLinkAllowed, prepareHtmlArtifact, type Artifact } from '../chat/artifacts';
import { subjectLink, type Conversation, type MemoryScope } from '../chat/conversations';
import { opener } from '../ipc';
import { roomTasks, taskRights, type HumanTask } from '../chat/human-tasks';
import { foldTimeline, type ChatMessage } from '../chat/messages';
import type { Reaction } from '../chat/reactions';
import type { Rating } from '../chat/feedback';
import { sourceView, type SourceView } from '../chat/sources';
import { invitable, normaliseMember, type Person } from '../chat/members';
import type { ChatSession } from '../chat/session';
import { t, tc } from '../i18n';
import { markdownToSafeHtml } from '../ui/markdown';
import { LoadError, useStore } from '../ui/components';
import { TaskCard } from '../inbox/TaskCard';
import { BranchLinks, ChatImage, ImagesPanel, MessageCard, OrchestrationPanel, PlanEntries, QualityPanel, SuggestionFrame, Verdicts } from './ChatExtras';
import { messageSuggestions } from '../chat/images';
import type { CardState } from '../chat/cards';
import type { Verdict } from '../chat/quality';

type Grouping = 'recent' | 'project';
type Json = Record<string, unknown>;

function readGrouping(key: string): Grouping {
  try {
    return localStorage.getItem(`${key}:grouping`) === 'project' ? 'project' : 'recent';
  } catch {
    return 'recent';
  }
}

/** The list's groups: by day of last activity ("recent") or by project. */
function groups(conversations: Conversation[], grouping: Grouping): Array<{ key: string; label: string; items: Conversation[] }> {
  const out = new Map<string, { key: string; label: string; items: Conversation[] }>();
  for (const conversation of conversations) {
    const key =
      grouping === 'project'
        ? conversation.subject?.kind === 'project'
          ? `p:${conversation.subject.id}`
          : 'none'
        : conversation.pinned
          ? 'pinned'
          : 'recent';
    const label =
      key === 'none' ? tc('chat_no_project') : key === 'pinned' ? tc('chat_pinned') : key === 'recent' ? t('agents.group_recent') : (conversation.subject?.label ?? conversation.subject?.id ?? '');
    if (!out.has(key)) out.set(key, { key, label, items: [] });
    out.get(key)!.items.push(conversation);
  }
  return [...out.values()];
}

export function AgentsScreen({ chat }: { chat: ChatSession }) {
  const runtime = chat.runtime;
  const snapshot = useStore((l) => runtime.subscribe(l), () => runtime.snapshot);
  const selected = useStore((l) => chat.subscribe(l), () => chat.selected);
  const [grouping, setGrouping] = useState<Grouping>(() => readGrouping(chat.conversationListKey));
  const [creating, setCreating] = useState<string | null>(null);
  useEffect(() => chat.startRuntime(), [chat]);

  const conversations = snapshot.conversations.filter((c) => c.source !== 'telegram' && c.source !== 'teams');
  const selectable = snapshot.agents.filter((a) => a.selectable);
  const defaultAgent = selectable.find((a) => a.isDefault) ?? selectable[0] ?? null;

  const chooseGrouping = (next: Grouping) => {
    setGrouping(next);
    try {
      localStorage.setItem(`${chat.conversationListKey}:grouping`, next);
    } catch {
      // Kept for this visit only.
    }
  };

  const startConversation = async () => {
    if (!defaultAgent) return;
    setCreating(null);
    try {
      const created = await chat.services.createAgentConversation(defaultAgent.id);
      const conversation = runtime.addCreatedConversation({ agent_id: defaultAgent.id, ...created });
      chat.select(conversation.id);
    } catch (error) {
      setCreating(errorText(error));
    }
  };

  return (
    <div className="screen chat-screen" style={{ ['--section' as string]: '#7c3aed' }}>
      <aside className="day-column conversation-list" aria-label={t('agents.list_title')}>
        <div className="day-header">
          <h1>{t('agents.list_title')}</h1>
          <button className="button small" onClick={() => void startConversation()} disabled={!defaultAgent || !chat.allowed('createConversation')}>
            {t('agents.new_conversation')}
          </button>
        </div>
        <div className="tabs chat-grouping" role="tablist">
          {(['recent', 'project'] as const).map((option) => (
            <button key={option} className="tab" role="tab" aria-selected={grouping === option} onClick={() => chooseGrouping(option)}>
              {t(`agents.group_${option}`)}
            </button>
          ))}
        </div>
        {creating && <p className="error-text">{creating}</p>}
        {snapshot.directoryError && <LoadError text={snapshot.directoryError.message} onRetry={() => runtime.markDirectoryChanged()} />}
        <div className="day-list">
          {conversations.length === 0 && !snapshot.loading && <div className="empty">{t('agents.empty')}</div>}
          {groups(conversations, grouping).map((group) => (
            <section key={group.key} className="conversation-group">
              <div className="item-meta">{group.label}</div>
              {group.items.map((conversation) => {
                const unread = snapshot.unreadCounts[conversation.id] ?? conversation.unreadCount;
                return (
                  <button
                    key={conversation.id}
                    className="card item-card"
                    data-testid="conversation"
                    aria-selected={conversation.id === selected}
                    onClick={() => chat.select(conversation.id)}
                  >
                    <span className="item-row">
                      <span className="item-title">{conversation.title || t('agents.new_conversation')}</span>
                      {unread > 0 && <span className="chip" data-tone="progress">{unread}</span>}
                      {snapshot.workingRooms[conversation.id] && <span className="chip" data-tone="live">…</span>}
                    </span>
                    {conversation.summary && <span className="item-meta">{conversation.summary}</span>}
                    {conversation.subject && subjectLink(chat.base, conversation.subject) && (
                      <span
                        className="link-button item-meta"
                        role="link"
                        tabIndex={0}
                        onClick={(event) => {
                          event.stopPropagation();
                          void opener.openUrl(subjectLink(chat.base, conversation.subject!)!).catch(() => {});
                        }}
                      >
                        {conversation.subject.label ?? conversation.subject.kind}
                      </span>
                    )}
                  </button>
                );
              })}
            </section>
          ))}
        </div>
      </aside>
      {selected ? (
        <ConversationPane key={selected} chat={chat} roomId={selected} defaultAgentId={defaultAgent?.id ?? null} />
      ) : (
        <div className="placeholder-app">
          <div style={{ display: 'flex', flexDirection: 'column', gap: 8, alignItems: 'center', maxWidth: 420 }}>
            <strong>{t('agents.pick_title')}</strong>
            <span>{t('agents.pick_text')}</span>
          </div>
        </div>
      )}
    </div>
  );
}

function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => typeof document === 'undefined' || document.visibilityState === 'visible');
  useEffect(() => {
    const change = () => setVisible(document.visibilityState === 'visible');
    document.addEventListener('visibilitychange', change);
    return () => document.removeEventListener('visibilitychange', change);
  }, []);
  return visible;
}

const DRAWN_STEP = 100;

type TimelineEntry = { kind: 'message'; message: ChatMessage } | { kind: 'task'; task: HumanTask };

function ConversationPane({ chat, roomId, defaultAgentId }: { chat: ChatSession; roomId: string; defaultAgentId: string | null }) {
  const runtime = chat.runtime;
  const room = useStore((l) => runtime.subscribe(l), () => runtime.room(roomId));
  const snapshot = useStore((l) => runtime.subscribe(l), () => runtime.snapshot);
  const inbox = useStore((l) => chat.inbox.subscribe(l), () => chat.inbox.state);
  const visible = usePageVisible();
  const [openArtifact, setOpenArtifact] = useState<string | null>(null);
  const [openSource, setOpenSource] = useState<string | null>(null);
  const endRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => runtime.hold(roomId), [runtime, roomId]);

  const unread = snapshot.unreadCounts[roomId] ?? 0;
  useEffect(() => {
    if (visible && room.isSubscribed) runtime.markRead(roomId);
  }, [visible, room.isSubscribed, unread, runtime, roomId]);

  const conversation = room.conversation ?? snapshot.conversations.find((c) => c.id === roomId) ?? null;
  const userId = chat.inbox.userId;
  const timeline = useMemo<TimelineEntry[]>(() => {
    const messages: TimelineEntry[] = foldTimeline(room.messages).map((message) => ({ kind: 'message', message }));
    const tasks = roomTasks(chat.inbox.all(), roomId).filter((task) => taskRights(task, userId).canAct);
    const entries = [...messages];
    for (const task of tasks) {
      const at = task.createdAt ? Date.parse(task.createdAt) : Number.POSITIVE_INFINITY;
      const index = entries.findIndex((entry) => entry.kind === 'message' && Date.parse(entry.message.createdAt) > at);
      entries.splice(index < 0 ? entries.length : index, 0, { kind: 'task', task });
    }
    return entries;
  }, [room.messages, inbox, chat.inbox, roomId, userId]);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ block: 'end' });
  }, [timeline.length, room.activeStream?.text]);

  const lastAssistant = [...room.messages].reverse().find((m) => m.role === 'assistant')?.id ?? null;
  // Only the newest entries are drawn; earlier ones come on demand (a room may hold thousands).
  const [drawn, setDrawn] = useState(DRAWN_STEP);
  const hiddenEarlier = Math.max(0, timeline.length - drawn);
  const shown = hiddenEarlier > 0 ? timeline.slice(hiddenEarlier) : timeline;

  const [panel, setPanel] = useState<'images' | 'settings' | null>(null);
  const conversationTitle = conversation?.title || t('agents.new_conversation');
  const onBranch = useCallback(
    (messageId: string) => runtime.branch(roomId, messageId, conversationTitle).then((branch) => chat.select(branch.id)),
    [runtime, roomId, conversationTitle, chat],
  );

  const busy = runtime.agentBusy(roomId);
  const connected = snapshot.status === 'connected' && room.isSubscribed;
  const canSend = connected && !busy && chat.allowed('send');
  const send = () => {
    const text = room.draft.text;
    // A conversation run by a multi-agent configuration keeps sending to it while no agent is picked.
    const configuration = room.selectedOrchestrationConfigId ?? (room.selectedAgentId ? null : (conversation?.orchestrationConfigId ?? null));
    runtime.sendMessage(roomId, text, configuration ? { agentId: room.selectedAgentId === '__team__' ? null : room.selectedAgentId, orchestrationConfigId: configuration } : { agentId: room.selectedAgentId ?? conversation?.agentId ?? defaultAgentId });
  };

  return (
    <section className="detail chat-pane" data-testid="conversation-pane" data-status={snapshot.status}>
      <header className="chat-header">
        <ConversationTitle chat={chat} roomId={roomId} conversation={conversation} />
        {room.recap?.summary && <p className="item-meta">{room.recap.summary}</p>}
        <BranchLinks chat={chat} roomId={roomId} />
        <div className="chat-header-row">
          {room.conversation && (
            <label className="item-meta chat-memory">
              {tc('chat_memory_scope')}{' '}
              <select
                value={room.conversation.memoryScope ?? ''}
                onChange={(event) => void runtime.setMemoryScope(roomId, event.target.value as MemoryScope, room.conversation?.memoryTeamId ?? null)}
              >
                {room.conversation.memoryScope === null && <option value="">{tc('chat_memory_default')}</option>}
                {(['tenant', 'team', 'user', 'none'] as const).map((scope) => (
                  <option key={scope} value={scope} disabled={scope === 'team' && !room.conversation?.memoryTeamId}>
                    {tc(`chat_memory_${scope}`)}
                  </option>
                ))}
              </select>
            </label>
          )}
          <button className="link-button" aria-expanded={panel === 'images'} onClick={() => setPanel(panel === 'images' ? null : 'images')}>
            {tc('chat_images')}
          </button>
          {(chat.allowed('judges') || chat.allowed('clientProfiles')) && (
            <button className="link-button" aria-expanded={panel === 'settings'} onClick={() => setPanel(panel === 'settings' ? null : 'settings')}>
              {tc('chat_settings')}
            </button>
          )}
        </div>
        {panel === 'images' && <ImagesPanel chat={chat} roomId={roomId} />}
        {panel === 'settings' && <QualityPanel chat={chat} roomId={roomId} selectedClient={room.selectedClientIdentifier} />}
      </header>
      {hiddenEarlier > 0 ? (
        <button className="link-button" onClick={() => setDrawn(drawn + DRAWN_STEP)}>
          {tc('chat_load_older')}
        </button>
      ) : (
        room.hasMore && (
          <button className="link-button" onClick={() => void runtime.loadOlder(roomId)} disabled={room.isLoadingMore}>
            {tc('chat_load_older')}
          </button>
        )
      )}
      <div className="chat-timeline" data-testid="timeline">
        {shown.map((entry) =>
          entry.kind === 'message' ? (
            <MessageView
              key={entry.message.id}
              chat={chat}
              roomId={roomId}
              message={entry.message}
              reactions={room.reactions[entry.message.id]}
              rating={room.feedback[entry.message.id]}
              verdicts={room.verdicts[entry.message.id]}
              suggestions={room.suggestions[entry.message.id]}
              cardState={cardStateOf(room.cardStates, entry.message)}
              onBranch={onBranch}
              last={entry.message.id === lastAssistant}
            />
          ) : (
            <TaskCard key={`task:${entry.task.id}`} chat={chat} task={entry.task} />
          ),
        )}
        {room.activeStream && (
          <div className="chat-message" data-role="assistant" data-testid="stream">
            {room.activeStream.agentName && <div className="item-meta">{room.activeStream.agentName}</div>}
            <div className="markdown" dangerouslySetInnerHTML={{ __html: markdownToSafeHtml(room.activeStream.text, chatLinkAllowed) }} />
          </div>
        )}
        <OrchestrationPanel runs={room.orchestration} />
        {room.typingUsers.length > 0 && <div className="item-meta">{tc('chat_typing')}</div>}
        <div ref={endRef} />
      </div>
      {room.artifacts.length > 0 && (
        <div className="chat-artifacts" data-testid="artifacts">
          <div className="item-meta">{tc('chat_artifacts')}</div>
          <div className="chat-artifact-list">
            {room.artifacts.map((artifact) => (
              <button key={artifact.id} className="chip" onClick={() => setOpenArtifact(openArtifact === artifact.id ? null : artifact.id)}>
                {artifact.title}
              </button>
            ))}
          </div>
          {openArtifact && <ArtifactView chat={chat} artifact={room.artifacts.find((a) => a.id === openArtifact)!} room={room.artifacts} />}
        </div>
      )}
      {room.sources.length > 0 && (
        <div className="chat-artifacts" data-testid="sources">
          <div className="item-meta">{tc('chat_sources')}</div>
          <div className="chat-artifact-list">
            {room.sources.map((source) => (
              <span key={source.id} className="chat-source">
                <button className="chip" disabled={!source.address} onClick={() => setOpenSource(openSource === source.id ? null : source.id)}>
                  {source.title}
                </button>
                <button className="link-button" aria-label={tc('chat_source_remove', { title: source.title })} onClick={() => void runtime.removeSource(roomId, source.id)}>
                  ×
                </button>
              </span>
            ))}
          </div>
          {openSource && room.sources.some((s) => s.id === openSource && s.address) && (
            <SourceViewer key={openSource} chat={chat} address={room.sources.find((s) => s.id === openSource)!.address!} />
          )}
        </div>
      )}
      {room.questions.map((question) => (
        <QuestionCard key={question.id} chat={chat} roomId={roomId} id={question.id} questions={question.questions} />
      ))}
      {room.draft.files.length > 0 && (
        <div className="chat-artifact-list" data-testid="draft-files">
          {room.draft.files.map((file) => (
            <button key={file.path} className="chip" data-uploading={file.uploading} onClick={() => runtime.removeDraftFile(roomId, file.path)}>
              {file.name} {file.uploading ? '…' : '×'}
            </button>
          ))}
        </div>
      )}
      {room.error && (
        <p className="error-text" role="alert" data-code={room.error.code}>
          {room.error.message}
        </p>
      )}
      <div className="chat-composer">
        <textarea
          className="text-input"
          aria-label={t('agents.input_placeholder')}
          placeholder={t('agents.input_placeholder')}
          value={room.draft.text}
          onChange={(event) => {
            runtime.setDraft(roomId, event.target.value);
            runtime.sendTyping(roomId, event.target.value !== '');
          }}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey) {
              event.preventDefault();
              if (canSend) send();
            }
          }}
        />
        <button
          className="button"
          disabled={!connected || !chat.allowed('send')}
          onClick={() => void chat.pickFiles().then((files) => files.forEach((file) => void runtime.attach(roomId, file)), () => {})}
        >
          {tc('chat_attach')}
        </button>
        {busy ? (
          <button className="button" onClick={() => runtime.stopAgent(roomId)}>
            {t('agents.stop')}
          </button>
        ) : (
          <button className="button primary" onClick={send} disabled={!canSend || (room.draft.text.trim() === '' && !room.draft.files.some((file) => file.attachmentId)) || room.draft.files.some((file) => file.uploading)}>
            {t('agents.send')}
          </button>
        )}
      </div>
    </section>
  );
}

/** The buttons of an inline edit: save (refused while the text is blank) and cancel. */
function SaveCancel({ blank, onCancel }: { blank: boolean; onCancel: () => void }) {
  return (
    <>
      <button className="button small primary" type="submit" disabled={blank}>
        {tc('chat_rename_save')}
      </button>
      <button className="button small" type="button" onClick={onCancel}>
        {tc('chat_rename_cancel')}
      </button>
    </>
  );
}

/** The title with the conversation's own actions: rename, pin, leave and delete (the last two confirmed). */
function ConversationTitle({ chat, roomId, conversation }: { chat: ChatSession; roomId: string; conversation: Conversation | null }) {
  const runtime = chat.runtime;
  const [editing, setEditing] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<'leave' | 'delete' | null>(null);
  const [showMembers, setShowMembers] = useState(false);
  const title = conversation?.title || t('agents.new_conversation');
  if (editing !== null)
    return (
      <form
        className="chat-rename"
        onSubmit={(event) => {
          event.preventDefault();
          void runtime.renameConversation(roomId, editing).then((ok) => ok && setEditing(null));
        }}
      >
        <input className="text-input" aria-label={tc('chat_rename_label')} value={editing} maxLength={255} autoFocus onChange={(event) => setEditing(event.target.value)} />
        <SaveCancel blank={editing.trim() === ''} onCancel={() => setEditing(null)} />
      </form>
    );
  const remove = (how: 'leave' | 'delete') =>
    void runtime.removeConversation(roomId, how).then((ok) => {
      setConfirming(null);
      if (ok && chat.selected === roomId) chat.select(null);
    });
  return (
    <div className="chat-title-row">
      <h2>{title}</h2>
      {conversation && (
        <div className="chat-actions" data-testid="conversation-actions">
          {chat.allowed('rename') && (
            <button className="link-button" onClick={() => setEditing(conversation.title)}>
              {tc('chat_rename')}
            </button>
          )}
          <button className="link-button" aria-expanded={showMembers} onClick={() => setShowMembers(!showMembers)}>
            {tc('chat_members')}
          </button>
          <button className="link-button" aria-pressed={conversation.pinned} onClick={() => void runtime.pinConversation(roomId, !conversation.pinned)}>
            {conversation.pinned ? tc('chat_unpin') : tc('chat_pin')}
          </button>
          {confirming ? (
            <>
              <span className="item-meta">{tc(confirming === 'leave' ? 'chat_leave_question' : 'chat_delete_conversation_question')}</span>
              <button className="link-button" onClick={() => remove(confirming)}>
                {tc(confirming === 'leave' ? 'chat_leave_confirm' : 'chat_delete_conversation_confirm')}
              </button>
              <button className="link-button" onClick={() => setConfirming(null)}>
                {tc('chat_rename_cancel')}
              </button>
            </>
          ) : (
            <>
              <button className="link-button" onClick={() => setConfirming('leave')}>
                {tc('chat_leave')}
              </button>
              <button className="link-button" onClick={() => setConfirming('delete')}>
                {tc('chat_delete_conversation')}
              </button>
            </>
          )}
        </div>
      )}
      {showMembers && <MembersPanel chat={chat} roomId={roomId} />}
    </div>
  );
}

/** The conversation's members; inviting and removing need the right to invite, the list of people the right to read them. */
function MembersPanel({ chat, roomId }: { chat: ChatSession; roomId: string }) {
  const [members, setMembers] = useState<Person[] | null>(null);
  const [people, setPeople] = useState<Json[]>([]);
  const [choice, setChoice] = useState('');
  const [failure, setFailure] = useState<string | null>(null);
  const mayInvite = chat.allowed('invite');
  const load = useMemo(
    () => async () => {
      try {
        const list = await chat.services.members(roomId);
        setMembers(list.map(normaliseMember).filter((m): m is Person => m !== null));
        setFailure(null);
      } catch (error) {
        setFailure(errorText(error));
      }
    },
    [chat, roomId],
  );
  useEffect(() => {
    void load();
    if (mayInvite && chat.allowed('invitees')) chat.services.invitees().then(setPeople, (error: unknown) => setFailure(errorText(error)));
  }, [load, chat, mayInvite]);
  const change = (work: Promise<unknown>) => void work.then(() => (setChoice(''), load()), (error: unknown) => setFailure(errorText(error)));
  const candidates = invitable(people, members ?? []);
  return (
    <div className="card chat-members" data-testid="members">
      {members === null && !failure && <span className="item-meta">{t('common.loading')}</span>}
      <ul className="plain-list">
        {(members ?? []).map((member) => (
          <li key={member.userId} className="item-row">
            <span>{member.name}</span>
            {mayInvite && member.userId !== chat.inbox.userId && (
              <button className="link-button" aria-label={tc('chat_member_remove', { name: member.name })} onClick={() => change(chat.services.removeMember(roomId, member.userId))}>
                {tc('chat_member_remove_short')}
              </button>
            )}
          </li>
        ))}
      </ul>
      {mayInvite && candidates.length > 0 && (
        <div className="chat-rename">
          <select className="text-input" aria-label={tc('chat_invite_label')} value={choice} onChange={(event) => setChoice(event.target.value)}>
            <option value="">{tc('chat_invite_pick')}</option>
            {candidates.map((person) => (
              <option key={person.userId} value={person.userId}>
                {person.name}
              </option>
            ))}
          </select>
          <button className="button small" disabled={choice === ''} onClick={() => change(chat.services.addMember(roomId, choice))}>
            {tc('chat_invite')}
          </button>
        </div>
      )}
      {failure && <p className="error-text">{failure}</p>}
    </div>
  );
}

const cardStateOf = (states: Record<string, CardState>, message: ChatMessage): CardState | undefined => {
  const card = message.metadata.card;
  const id = card && typeof card === 'object' ? (card as { id?: unknown }).id : undefined;
  return typeof id === 'string' || typeof id === 'number' ? states[String(id)] : undefined;
};

// A message re-renders only when its own record changes: a stream or a long room redraws little.
const QUICK_REACTIONS = ['👍', '❤️', '😄', '🎉', '👀'];

const MessageView = memo(function MessageView({
  chat,
  roomId,
  message,
  reactions,
  rating,
  verdicts,
  suggestions,
  cardState,
  onBranch,
  last,
}: {
  chat: ChatSession;
  roomId: string;
  message: ChatMessage;
  reactions?: Reaction[];
  rating?: Rating;
  verdicts?: Verdict[];
  suggestions?: string;
  cardState?: CardState;
  onBranch: (messageId: string) => Promise<void>;
  last: boolean;
}) {
  const [failure, setFailure] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const mayAct = chat.allowed('send');
  const own = message.role === 'user' && !message.id.startsWith('local:') && (message.senderId === null || message.senderId === chat.inbox.userId);
  const html = useMemo(() => markdownToSafeHtml(message.body, chatLinkAllowed), [message.body]);
  if (message.contentCode === 'question_answered') return <div className="item-meta">{tc('chat_question_answered')}</div>;
  const images = (Array.isArray(message.metadata.images) ? message.metadata.images : []) as Array<{ url?: unknown; alt?: unknown }>;
  const suggestionDocument = suggestions ?? messageSuggestions(message);
  return (
    <div className="chat-message" data-role={message.role} data-delivery={message.delivery ?? 'server'} data-code={message.contentCode ?? undefined} data-testid="message">
      {message.role !== 'user' && message.senderName && <div className="item-meta">{message.senderName}</div>}
      {editing !== null ? (
        <form
          className="chat-edit"
          onSubmit={(event) => {
            event.preventDefault();
            void chat.runtime.editMessage(roomId, message.id, editing).then(
              () => {
                setEditing(null);
                setFailure(null);
              },
              (error: unknown) => setFailure(errorText(error)),
            );
          }}
        >
          <textarea className="text-input" aria-label={tc('chat_edit_label')} value={editing} onChange={(event) => setEditing(event.target.value)} />
          <div className="chat-actions">
            <SaveCancel blank={editing.trim() === ''} onCancel={() => setEditing(null)} />
          </div>
        </form>
      ) : (
        message.body && <div className="markdown" dangerouslySetInnerHTML={{ __html: html }} />
      )}
      {message.toolCalls.map((call) => (
        <div key={call.id} className="chip chat-tool" data-status={call.status}>
          {call.name} · {call.status}
        </div>
      ))}
      {images.map((image, index) =>
        typeof image.url === 'string' ? <ChatImage key={index} chat={chat} url={image.url} alt={typeof image.alt === 'string' ? image.alt : ''} /> : null,
      )}
      {message.contentCode === 'acp_plan' && <PlanEntries message={message} />}
      <MessageCard chat={chat} roomId={roomId} message={message} {...(cardState ? { state: cardState } : {})} />
      {suggestionDocument && <SuggestionFrame html={suggestionDocument} />}
      {verdicts && verdicts.length > 0 && <Verdicts verdicts={verdicts} />}
      {message.body && message.role !== 'system' && (
        <div className="chat-actions">
          <button className="link-button" onClick={() => void navigator.clipboard?.writeText(message.body).catch(() => {})}>
            {tc('chat_copy')}
          </button>
          {mayAct && own && editing === null && (
            <button className="link-button" onClick={() => setEditing(message.body)}>
              {tc('chat_edit')}
            </button>
          )}
          {mayAct && own && (
            <button className="link-button" onClick={() => void chat.runtime.deleteMessage(roomId, message.id).then(() => setFailure(null), (error: unknown) => setFailure(errorText(error)))}>
              {tc('chat_delete')}
            </button>
          )}
          {chat.allowed('createConversation') && !message.id.startsWith('local:') && (
            <button className="link-button chat-branch" onClick={() => void onBranch(message.id).then(() => setFailure(null), (error: unknown) => setFailure(errorText(error)))}>
              {tc('chat_branch')}
            </button>
          )}
          {mayAct && last && message.role === 'assistant' && (
            <button className="link-button" onClick={() => chat.runtime.regenerate(roomId)}>
              {tc('chat_regenerate')}
            </button>
          )}
          {message.role === 'assistant' &&
            (['up', 'down'] as const).map((value) => (
              <button
                key={value}
                className={rating === value ? 'link-button' : 'link-button chat-reaction-add'}
                aria-pressed={rating === value}
                aria-label={tc(value === 'up' ? 'chat_rate_up' : 'chat_rate_down')}
                onClick={() => void chat.runtime.rate(roomId, message.id, value)}
              >
                {value === 'up' ? '👍' : '👎'}
              </button>
            ))}
          {chat.allowed('reactions') &&
            !message.id.startsWith('local:') &&
            QUICK_REACTIONS.filter((emoji) => !reactions?.some((r) => r.emoji === emoji)).map((emoji) => (
              <button key={emoji} className="link-button chat-reaction-add" aria-label={tc('chat_react', { emoji })} onClick={() => void chat.runtime.react(roomId, message.id, emoji, true)}>
                {emoji}
              </button>
            ))}
        </div>
      )}
      {reactions && reactions.length > 0 && (
        <div className="chat-reactions" data-testid="reactions">
          {reactions.map((reaction) => (
            <button
              key={reaction.emoji}
              className="chip"
              aria-pressed={reaction.mine}
              aria-label={tc('chat_reaction_label', { emoji: reaction.emoji, count: reaction.count })}
              disabled={!chat.allowed('reactions')}
              onClick={() => void chat.runtime.react(roomId, message.id, reaction.emoji, !reaction.mine)}
            >
              {reaction.emoji} {reaction.count}
            </button>
          ))}
        </div>
      )}
      {failure && <p className="error-text">{failure}</p>}
      {message.delivery && message.delivery !== 'confirmed' && (
        <div className="item-meta chat-delivery">
          {tc(`chat_delivery_${message.delivery}`)}
          {message.delivery === 'failed' && (
            <button className="link-button" onClick={() => chat.runtime.retry(roomId, message.id)}>
              {t('common.retry')}
            </button>
          )}
        </div>
      )}
    </div>
  );
});

/** A source read from the edge API: images and text shown here, a PDF named as such. */
function SourceViewer({ chat, address }: { chat: ChatSession; address: string }) {
  const [shown, setShown] = useState<{ view: SourceView; text: string } | { error: string } | null>(null);
  useEffect(() => {
    let live = true;
    let made: string | null = null;
    chat.sourceContent(address).then(
      (content) => {
        const view = sourceView(content.contentType);
        if (view === 'image') made = URL.createObjectURL(new Blob([content.bytes as BlobPart], { type: content.contentType }));
        const text = view === 'image' ? made! : view === 'text' ? new TextDecoder().decode(content.bytes) : '';
        if (live) setShown({ view, text });
        else if (made) URL.revokeObjectURL(made);
      },
      (error: unknown) => live && setShown({ error: errorText(error) }),
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [chat, address]);
  if (!shown) return <div className="item-meta">{t('common.loading')}</div>;
  if ('error' in shown) return <p className="error-text" data-testid="source-error">{shown.error}</p>;
  if (shown.view === 'image') return <img className="chat-image" src={shown.text} alt="" data-testid="source-image" />;
  if (shown.view === 'pdf') return <div className="item-meta" data-testid="source-pdf">{tc('chat_source_pdf')}</div>;
  return <pre className="transcript-raw" data-testid="source-text">{shown.text}</pre>;
}

function ArtifactView({ chat, artifact, room }: { chat: ChatSession; artifact: Artifact; room: Artifact[] }) {
  const [content, setContent] = useState<{ text: string; type: string } | { error: string } | null>(null);
  useEffect(() => {
    let live = true;
    chat.services.artifact(artifact.id).then(
      (record) => live && setContent({ text: typeof record.content === 'string' ? record.content : '', type: String(record.content_type ?? artifact.contentType) }),
      (error: unknown) => live && setContent({ error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [chat, artifact]);
  if (!content) return <div className="item-meta">{t('common.loading')}</div>;
  if ('error' in content) return <p className="error-text">{content.error}</p>;
  if (/html/i.test(content.type))
    return (
      <iframe
        className="chat-artifact-frame"
        title={artifactFileName(artifact)}
        sandbox=""
        referrerPolicy="no-referrer"
        srcDoc={prepareHtmlArtifact(content.text, room)}
        data-testid="artifact-frame"
      />
    );
  if (/markdown/i.test(content.type)) return <div className="markdown" dangerouslySetInnerHTML={{ __html: markdownToSafeHtml(content.text, chatLinkAllowed) }} />;
  return <pre className="transcript-raw">{content.text}</pre>;
}

function QuestionCard({ chat, roomId, id, questions }: { chat: ChatSession; roomId: string; id: string; questions: unknown }) {
  const list = (Array.isArray(questions) ? questions : [questions]).map((q) => (typeof q === 'string' ? q : String((q as { question?: unknown })?.question ?? '')));
  const [answers, setAnswers] = useState<string[]>(() => list.map(() => ''));
  const [failure, setFailure] = useState<string | null>(null);
  const allowed = chat.canSettle && chat.allowed('answerQuestion');
  const run = (work: Promise<void>) => void work.then(() => setFailure(null), (error: unknown) => setFailure(errorText(error)));
  return (
    <article className="card task-card" data-testid="question">
      {list.map((text, index) => (
        <label key={index} className="field">
          <span>{text}</span>
          <input className="text-input" value={answers[index] ?? ''} disabled={!allowed} onChange={(event) => setAnswers(answers.map((a, i) => (i === index ? event.target.value : a)))} />
        </label>
      ))}
      <div className="task-actions">
        <button className="button small primary" disabled={!allowed} onClick={() => run(chat.runtime.answerQuestion(roomId, id, answers))}>
          {tc('inbox_send_answer')}
        </button>
        <button className="link-button" disabled={!allowed || !chat.allowed('dismissQuestion')} onClick={() => run(chat.runtime.dismissQuestion(roomId, id))}>
          {tc('chat_dismiss')}
        </button>
      </div>
      {failure && <p className="error-text">{failure}</p>}
    </article>
  );
}
