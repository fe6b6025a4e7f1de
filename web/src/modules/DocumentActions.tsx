// The document actions of one document: their state as the cloud reports it, live progress from the
// realtime socket, and running or cancelling them.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { firstErrorText } from '../api/errors';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { LoadError } from '../ui/components';
import { actionError, applyProgress, documentActionPageSchema, documentActionRights, progressPercent, type DocumentAction } from './document-actions';

const q = encodeURIComponent;
/** A text of the catalogue, or the cloud's own word when the catalogue has none for it. */
const named = (key: string, fallback: string) => {
  const text = tc(key);
  return text === key ? fallback.replace(/_/g, ' ') : text;
};

export function DocumentActions({ services, queryKey, documentType, documentId }: { services: Services; queryKey: unknown[]; documentType: string; documentId: string }) {
  const client = useQueryClient();
  const [failure, setFailure] = useState<string | null>(null);
  const actions = useQuery({
    queryKey,
    queryFn: () => services.product.productGet(`/document-actions/?document_type=${q(documentType)}&document_id=${q(documentId)}&page_size=100`, documentActionPageSchema),
  });
  useEffect(
    () =>
      services.realtime.subscribe((message) => {
        if (message.type !== 'document_action_progress') return;
        client.setQueryData<DocumentAction[]>(queryKey, (known) => (known ? applyProgress(known, message) : known));
      }),
    [services, client, queryKey],
  );
  const run = useMutation({
    mutationFn: ([action, step]: [DocumentAction, 'execute' | 'cancel']) => services.product.productSend('POST', `/document-actions/${q(action.id)}/${step}/`, {}),
    onSuccess: () => {
      setFailure(null);
      void client.invalidateQueries({ queryKey });
    },
    onError: (error) => setFailure(firstErrorText(error) ?? tc('ui_error_generic')),
  });
  if (actions.isError) return <LoadError text={tc('ui_load_error')} onRetry={() => void actions.refetch()} />;
  const list = actions.data ?? [];
  if (list.length === 0) return null;
  return (
    <div className="module-thread" data-testid="document-actions">
      <h3 className="item-meta">{tc('docact_title')}</h3>
      <ul className="plain-list">
        {list.map((action) => {
          const rights = documentActionRights(action);
          const percent = progressPercent(action.progress);
          const error = actionError(action.error);
          return (
            <li key={action.id} className="item-row" data-testid="document-action" data-status={action.status}>
              <strong>{action.action_type ? named(`docact_type_${action.action_type}`, action.action_type) : tc('docact_title')}</strong>
              <span className="chip">{named(`docact_status_${action.status}`, action.status)}</span>
              {percent !== null && !['completed', 'failed', 'cancelled'].includes(action.status) && <span className="item-meta">{percent} %</span>}
              {action.current_step && action.status !== 'completed' && <span className="item-meta">{action.current_step}</span>}
              {action.success_message && <span className="item-meta">{action.success_message}</span>}
              {error && <span className="error-text">{error}</span>}
              {rights.execute && (
                <button className="link-button" disabled={run.isPending} onClick={() => run.mutate([action, 'execute'])}>
                  {tc('docact_execute')}
                </button>
              )}
              {rights.cancel && (
                <button className="link-button" disabled={run.isPending} onClick={() => run.mutate([action, 'cancel'])}>
                  {tc('docact_cancel')}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {failure && <p className="error-text">{failure}</p>}
    </div>
  );
}
