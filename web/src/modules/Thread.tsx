// A record's discussion: its messages (refetched with the record) and the composer, with internal
// notes where the module has them.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { LoadError } from '../ui/components';
import type { ModuleDef } from './catalog';
import { failureText } from './failure-text';
import { threadLine, threadSchema } from './records';

export function Thread(props: {
  services: Services;
  module: Pick<ModuleDef, 'cacheKey' | 'thread'>;
  id: string;
  /** Why nothing can be sent now (the composer is then closed), if anything. */
  closedText?: string | null;
}) {
  const { services, module, id } = props;
  // A closed channel still takes internal notes: they never reach the client.
  const thread = module.thread!;
  const client = useQueryClient();
  const [text, setText] = useState('');
  const [internal, setInternal] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // Under the record's key: its realtime refresh refetches the thread too.
  const events = useQuery({ queryKey: [module.cacheKey, 'record', id, 'thread'], queryFn: () => services.product.productGet(thread.listPath(id), threadSchema) });
  const blocked = Boolean(props.closedText) && !internal;
  const post = useMutation({
    mutationFn: () => services.product.productSend('POST', thread.postPath(id, internal), thread.body(id, text.trim(), internal)),
    onSuccess: () => {
      setText('');
      setFailure(null);
      void client.invalidateQueries({ queryKey: [module.cacheKey, 'record', id, 'thread'] });
    },
    onError: (error) => setFailure(failureText(error)),
  });
  return (
    <div className="module-thread" data-testid="thread">
      <h3 className="item-meta">{tc('ui_thread')}</h3>
      {events.isError ? (
        <LoadError text={tc('ui_load_error')} onRetry={() => void events.refetch()} />
      ) : (
        <ul className="plain-list">
          {(events.data ?? []).map(threadLine).map((line) => (
            <li key={line.id} data-internal={line.internal}>
              {line.author && <strong>{line.author}: </strong>}
              {line.text}
              {line.internal && <span className="chip">{tc('ui_internal_note')}</span>}
            </li>
          ))}
        </ul>
      )}
      <form
        className="task-text"
        onSubmit={(event) => {
          event.preventDefault();
          if (text.trim() !== '' && !blocked) post.mutate();
        }}
      >
        <input className="text-input" value={text} onChange={(event) => setText(event.target.value)} aria-label={tc('ui_write_message')} placeholder={tc('ui_write_message')} />
        {thread.internalNotes && (
          <label className="item-meta">
            <input type="checkbox" checked={internal} onChange={(event) => setInternal(event.target.checked)} /> {tc('ui_internal_note')}
          </label>
        )}
        <button className="button small primary" type="submit" disabled={post.isPending || text.trim() === '' || blocked}>
          {tc('ui_send')}
        </button>
      </form>
      {blocked && (
        <p className="item-meta" data-testid="composer-closed">
          {props.closedText}
        </p>
      )}
      {failure && <p className="error-text">{failure}</p>}
    </div>
  );
}
