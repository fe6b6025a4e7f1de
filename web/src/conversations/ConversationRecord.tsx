// A product conversation's record views: the thread (with the Messenger reply window and attached
// files) and the archive (what was filed from it); and the new conversation form.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { LoadError } from '../ui/components';
import { moduleByApp } from '../modules/catalog';
import { failureText } from '../modules/failure-text';
import type { ProductConversationRecord } from '../modules/records';
import { productConversationSchema } from '../modules/records';
import { ContactPicker } from '../modules/SignaturePreparation';
import { Thread } from '../modules/Thread';
import type { Picked } from '../modules/create-request';
import { PickedFiles } from '../modules/PickedFiles';
import { filedListSchema, NEW_CHANNELS, planNewConversation, replyWindow } from './conversations';

const q = encodeURIComponent;
const conversations = () => moduleByApp.get('qzx-conversations')!;

/** Sends picked files as the conversation's attachments, one multipart request. */
function sendAttachments(services: Services, conversation: string, files: readonly Picked[]) {
  return services.product.productUpload(
    `/conversations/${q(conversation)}/attachments/`,
    {},
    files.map((file) => ({ field: 'files', filename: file.name, path: file.path })),
  );
}

/** The time, refreshed every minute while shown, so that a reply window closes on screen. */
function useMinuteClock() {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 60_000);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

export function ConversationRecord({ services, record }: { services: Services; record: ProductConversationRecord }) {
  const [view, setView] = useState<'thread' | 'archive'>('thread');
  const now = useMinuteClock();
  const window_ = replyWindow(record.channel, record.last_client_message_at, now);
  return (
    <div className="conversation-record" data-view={view}>
      <div className="tabs" role="tablist">
        {(['thread', 'archive'] as const).map((option) => (
          <button key={option} role="tab" className="tab" aria-selected={view === option} onClick={() => setView(option)}>
            {tc(`conversation_view_${option}`)}
          </button>
        ))}
      </div>
      {view === 'thread' ? (
        <>
          <Thread services={services} module={conversations()} id={record.id} closedText={window_.open ? null : tc(window_.reason)} />
          {window_.open && <Attach services={services} conversation={record.id} />}
        </>
      ) : (
        <Archive services={services} record={record} />
      )}
    </div>
  );
}

function Attach({ services, conversation }: { services: Services; conversation: string }) {
  const client = useQueryClient();
  const [failure, setFailure] = useState<string | null>(null);
  const attach = useMutation({
    mutationFn: async () => {
      const picked = await services.bridge.pickFiles([], tc('conversation_attach'));
      if (picked.length > 0) await sendAttachments(services, conversation, picked);
    },
    onSuccess: () => {
      setFailure(null);
      void client.invalidateQueries({ queryKey: ['conversations', 'record', conversation] });
    },
    onError: (error) => setFailure(failureText(error)),
  });
  return (
    <div className="dialog-actions">
      <button className="button small" disabled={attach.isPending} onClick={() => attach.mutate()}>
        {tc('conversation_attach')}
      </button>
      {failure && <p className="error-text">{failure}</p>}
    </div>
  );
}

function Archive({ services, record }: { services: Services; record: ProductConversationRecord }) {
  const deposits = useQuery({
    queryKey: ['conversations', 'record', record.id, 'deposits'],
    queryFn: () => services.product.productGet(`/conversations/${q(record.id)}/deposits`, filedListSchema),
  });
  const contact = record.contact?.id;
  const archives = useQuery({
    queryKey: ['conversations', 'record', record.id, 'archives'],
    enabled: Boolean(contact),
    queryFn: () => services.product.productGet(`/contacts/${q(contact!)}/conversation-archives/?conversation_id=${q(record.id)}`, filedListSchema),
  });
  const list = (read: typeof deposits, titleKey: string) => (
    <>
      <h3 className="item-meta">{tc(titleKey)}</h3>
      {read.isError ? (
        <LoadError text={tc('ui_load_error')} onRetry={() => void read.refetch()} />
      ) : read.data && read.data.length === 0 ? (
        <p className="empty">{tc('ui_empty_list')}</p>
      ) : (
        <ul className="plain-list">
          {(read.data ?? []).map((item) => (
            <li key={item.id}>
              {item.title ?? item.name ?? item.id}
              {item.status && <span className="chip">{item.status.replace(/_/g, ' ')}</span>}
            </li>
          ))}
        </ul>
      )}
    </>
  );
  return (
    <div className="conversation-archive" data-testid="conversation-archive">
      {list(deposits, 'conversation_deposits')}
      {contact && list(archives, 'conversation_archives')}
    </div>
  );
}

export function NewConversation({ services, onDone }: { services: Services; onDone: (id: string | null) => void }) {
  const client = useQueryClient();
  const [contact, setContact] = useState<{ id: string; name: string } | null>(null);
  const [channel, setChannel] = useState<string>('sms');
  const [message, setMessage] = useState('');
  const [files, setFiles] = useState<Picked[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const plan = planNewConversation({ contact: contact?.id ?? null, channel, message, files: files.length });
  const create = useMutation({
    mutationFn: async () => {
      if (!plan.ok) throw new Error(tc(plan.reason));
      const record = await services.product.productSend('POST', '/conversations/', plan.body, productConversationSchema);
      // The conversation exists from here: a failed upload leaves it open with the error shown.
      client.invalidateQueries({ queryKey: ['conversations', 'list'] }).catch(() => undefined);
      if (files.length > 0) await sendAttachments(services, record.id, files);
      return record;
    },
    onSuccess: (record) => onDone(record.id),
    onError: (error) => setFailure(failureText(error)),
  });
  const pick = async () => {
    try {
      const picked = await services.bridge.pickFiles([], tc('conversation_attach'));
      setFiles([...files, ...picked.filter((file) => !files.some((known) => known.path === file.path))]);
    } catch (error) {
      setFailure(failureText(error));
    }
  };
  return (
    <form
      className="detail new-conversation"
      data-testid="new-conversation"
      onSubmit={(event) => {
        event.preventDefault();
        if (plan.ok) create.mutate();
      }}
    >
      <h2>{tc('conversation_new')}</h2>
      <div className="field">
        <span>{tc('conversation_contact')}</span>
        {contact ? (
          <button type="button" className="chip" aria-label={tc('ui_remove_file', { name: contact.name })} onClick={() => setContact(null)}>
            {contact.name} ×
          </button>
        ) : (
          <ContactPicker services={services} onPick={(id, name) => setContact({ id, name })} />
        )}
      </div>
      <label className="field">
        <span>{tc('conversation_channel')}</span>
        <select value={channel} onChange={(event) => setChannel(event.target.value)}>
          {NEW_CHANNELS.map((option) => (
            <option key={option} value={option}>
              {tc(`conversations_status_${option}`)}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span>{tc('conversation_first_message')}</span>
        <textarea className="text-input" value={message} onChange={(event) => setMessage(event.target.value)} />
      </label>
      <div className="field create-files">
        <button type="button" className="button small" onClick={() => void pick()}>
          {tc('conversation_attach')}
        </button>
        <PickedFiles files={files} onChange={setFiles} />
      </div>
      {!plan.ok && contact && <p className="item-meta">{tc(plan.reason)}</p>}
      {failure && <p className="error-text">{failure}</p>}
      <div className="dialog-actions">
        <button type="button" className="button small" onClick={() => onDone(null)}>
          {tc('ui_cancel')}
        </button>
        <button type="submit" className="button small primary" disabled={!plan.ok || create.isPending}>
          {tc('conversation_start')}
        </button>
      </div>
    </form>
  );
}
