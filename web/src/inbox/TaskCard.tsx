// One human task with the answer its response schema asks for, and the team actions the user may take.
import { useState } from 'react';
import { isDue, sourceLabelKey, taskRights, type HumanTask } from '../chat/human-tasks';
import type { ChatSession } from '../chat/session';
import { t, tc } from '../i18n';
import { useStore } from '../ui/components';

/** The response sent for a schema kind: approvals and choices as objects, anything else as text. */
export function responseFor(kind: string, value: string | boolean): unknown {
  if (kind === 'approval' || kind === 'confirm') return { approved: value === true };
  if (kind === 'choice' || kind === 'select') return { choice: value };
  return String(value);
}

export function TaskCard({ chat, task, onOpenConversation }: { chat: ChatSession; task: HumanTask; onOpenConversation?: (room: string) => void }) {
  const inbox = chat.inbox;
  const state = useStore((l) => inbox.subscribe(l), () => inbox.state);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const rights = taskRights(task, inbox.userId);
  const settles = chat.canSettle && chat.allowed('taskAnswer');
  const answerable = rights.canRespond && settles;
  const pending = task.status === 'pending';
  const manages = chat.allowed('tasks');
  const kind = task.responseSchema.kind;
  const options = (Array.isArray(task.responseSchema.options) ? task.responseSchema.options : []) as Array<string | { value?: unknown; label?: unknown }>;
  const run = async (work: () => Promise<boolean>) => {
    setBusy(true);
    await work();
    setBusy(false);
  };
  const respond = (value: string | boolean) => void run(() => inbox.respond(task.id, responseFor(kind, value)));
  const where = (task.metadata.source_title ?? task.metadata.workflow_name) as string | undefined;

  return (
    <article className="card task-card" data-testid="task" data-task={task.id} data-status={task.status}>
      <div className="item-row">
        <span className="item-title">{task.title || t('inbox.notify_title')}</span>
        <span className="chip">{t(sourceLabelKey(task))}</span>
      </div>
      {where && <div className="item-meta">{where}</div>}
      {task.description && <p className="task-description">{task.description}</p>}
      {task.status === 'pending' && answerable && (
        <div className="task-answer">
          {kind === 'approval' || kind === 'confirm' ? (
            <>
              <button className="button small primary" disabled={busy} onClick={() => respond(true)}>
                {t('hitl.approve')}
              </button>
              <button className="button small" disabled={busy} onClick={() => respond(false)}>
                {t('hitl.reject')}
              </button>
            </>
          ) : options.length > 0 ? (
            options.map((option) => {
              const value = typeof option === 'string' ? option : String(option.value ?? '');
              const label = typeof option === 'string' ? option : String(option.label ?? option.value ?? '');
              return (
                <button key={value} className="button small" disabled={busy} onClick={() => respond(value)}>
                  {label}
                </button>
              );
            })
          ) : (
            <form
              className="task-text"
              onSubmit={(event) => {
                event.preventDefault();
                if (text.trim() !== '') respond(text.trim());
              }}
            >
              <input className="text-input" value={text} onChange={(event) => setText(event.target.value)} aria-label={tc('inbox_answer')} placeholder={tc('inbox_answer')} />
              <button className="button small primary" type="submit" disabled={busy || text.trim() === ''}>
                {tc('inbox_send_answer')}
              </button>
            </form>
          )}
        </div>
      )}
      {task.status === 'pending' && !rights.canAct && <div className="item-meta">{tc('inbox_claimed_by_other')}</div>}
      <div className="task-actions">
        {rights.canClaim && chat.canSettle && (
          <button className="link-button" disabled={busy} onClick={() => void run(() => inbox.action(task.id, 'claim'))}>
            {tc('inbox_claim')}
          </button>
        )}
        {rights.canRelease && chat.canSettle && (
          <button className="link-button" disabled={busy} onClick={() => void run(() => inbox.action(task.id, 'release'))}>
            {tc('inbox_release')}
          </button>
        )}
        {pending && rights.canAct && settles && (
          <button className="link-button" disabled={busy} onClick={() => void run(() => inbox.action(task.id, 'cancel'))}>
            {tc('inbox_cancel')}
          </button>
        )}
        {pending && isDue(task) && settles && (
          <button className="link-button" disabled={busy} onClick={() => void run(() => inbox.action(task.id, 'dismiss'))}>
            {tc('inbox_dismiss')}
          </button>
        )}
        {pending && Boolean(task.metadata.dismissed_at) && settles && (
          <button className="link-button" disabled={busy} onClick={() => void run(() => inbox.undismiss(task.id))}>
            {tc('inbox_undismiss')}
          </button>
        )}
        {pending && task.roomId && task.metadata.hidden_in_chat !== true && manages && (
          <button className="link-button" disabled={busy} onClick={() => void run(() => inbox.action(task.id, 'hide'))}>
            {tc('inbox_hide')}
          </button>
        )}
        {manages &&
          (confirmDelete ? (
            <>
              <button className="link-button" disabled={busy} onClick={() => void run(() => inbox.remove(task.id))}>
                {tc('inbox_delete_confirm')}
              </button>
              <button className="link-button" disabled={busy} onClick={() => setConfirmDelete(false)}>
                {tc('inbox_delete_keep')}
              </button>
            </>
          ) : (
            <button className="link-button" disabled={busy} onClick={() => setConfirmDelete(true)}>
              {tc('inbox_delete')}
            </button>
          ))}
        {task.roomId && onOpenConversation && (
          <button className="link-button" onClick={() => onOpenConversation(task.roomId!)}>
            {tc('inbox_open_conversation')}
          </button>
        )}
      </div>
      {state.taskErrors[task.id] && (
        <p className="error-text" role="alert">
          {state.taskErrors[task.id]}
        </p>
      )}
    </article>
  );
}
