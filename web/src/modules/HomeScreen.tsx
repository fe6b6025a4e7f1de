// The home dashboard: a greeting, the team's counts, the requests waiting on the user's signature, and
// the buttons that start a signature request or an operation.
import { useQuery } from '@tanstack/react-query';
import { z } from 'zod';
import type { Services } from '../app/services';
import type { Team } from '../apps/ai-gate';
import { tc } from '../i18n';
import { LoadError } from '../ui/components';
import { useModuleRefresh } from './ModuleScreen';
import { useState } from 'react';
import { conversationRow, operationRow, operationSchema, pageOf, productConversationSchema, signatureRequestSchema } from './records';
import { browserStores, homeConversationsView, readView, writeView } from './view-state';

// The conversations card's views and their list filters.
const CONVERSATION_VIEWS = { mine: 'assigned_to=me', unassigned: 'unassigned=true', all: '' } as const;

const countOnly = z.object({ count: z.number().int().nonnegative() });
const homeRefresh = { cacheKey: 'home', instanceTypes: ['contact', 'operation', 'signature_request', 'conversation'], messageTypes: ['refresh_contact', 'message'] } as const;

function Count({ services, labelKey, path }: { services: Services; labelKey: string; path: string }) {
  const read = useQuery({ queryKey: ['home', 'list', path], queryFn: () => services.product.productGet(path, countOnly) });
  return (
    <div className="card home-count" data-testid="home-count">
      <div className="item-meta">{tc(labelKey)}</div>
      <strong>{read.isSuccess ? read.data.count : read.isError ? '—' : '…'}</strong>
    </div>
  );
}

export function HomeScreen({ services, name, team, teamId }: { services: Services; name: string; team: Team | undefined; teamId: string }) {
  useModuleRefresh(services, homeRefresh);
  const [view, setView] = useState(() => readView(homeConversationsView, teamId, browserStores()));
  const chooseView = (next: typeof view) => {
    setView(next);
    writeView(homeConversationsView, teamId, next, browserStores());
  };
  const filter = CONVERSATION_VIEWS[view];
  const conversations = useQuery({
    queryKey: ['home', 'list', 'conversations', view],
    queryFn: () => services.product.productGet(`/conversations/?is_resolved=false${filter ? `&${filter}` : ''}&page=1&page_size=5`, pageOf(productConversationSchema)),
  });
  const toSign = useQuery({
    queryKey: ['home', 'list', 'to-sign'],
    queryFn: () => services.product.productGet('/signature-requests/?status=signature&page=1&page_size=50', pageOf(signatureRequestSchema)),
  });
  const open = (appId: string, intent: string) => {
    window.dispatchEvent(new CustomEvent('zarn:app-open', { detail: appId }));
    window.dispatchEvent(new CustomEvent('qzx:intent', { detail: { appId, intent } }));
  };
  const operations = team?.is_operation_support_activated === true;
  const unreadOperations = useQuery({
    queryKey: ['home', 'list', 'unread-operations'],
    enabled: operations,
    queryFn: () => services.product.productGet('/operations/?assigned_to=me&is_unread=true&page=1&page_size=5', pageOf(operationSchema)),
  });
  return (
    <div className="screen home-screen">
      <section className="detail">
        <h2>{tc('home_greeting', { name })}</h2>
        <div className="home-counts">
          <Count services={services} labelKey="home_contacts" path="/contacts/?page=1&page_size=1" />
          <Count services={services} labelKey="home_open_conversations" path="/conversations/?is_resolved=false&page=1&page_size=1" />
          {operations && <Count services={services} labelKey="home_active_operations" path="/operations/?status=draft,waiting_for_assignation,in_progress,on_hold&page=1&page_size=1" />}
          <Count services={services} labelKey="home_signatures_in_progress" path="/signature-requests/?status=signature&page=1&page_size=1" />
        </div>
        <div className="dialog-actions">
          <button className="button small primary" onClick={() => open('qzx-signatures', 'new')}>
            {tc('home_new_signature')}
          </button>
          {operations && (
            <button className="button small" onClick={() => open('qzx-operations', 'new')}>
              {tc('home_new_operation')}
            </button>
          )}
        </div>
        <h3 className="item-meta">{tc('home_conversations')}</h3>
        <div className="tabs" role="tablist">
          {(['mine', 'unassigned', 'all'] as const).map((option) => (
            <button key={option} className="tab" role="tab" aria-selected={view === option} onClick={() => chooseView(option)}>
              {tc(`home_conversations_${option}`)}
            </button>
          ))}
        </div>
        {conversations.isError ? (
          <LoadError text={tc('ui_load_error')} onRetry={() => void conversations.refetch()} />
        ) : (
          <ul className="plain-list">
            {(conversations.data?.results ?? []).map(conversationRow).map((row) => (
              <li key={row.id}>
                <strong>{row.title}</strong> {row.subtitle}
              </li>
            ))}
          </ul>
        )}
        {operations && (
          <>
            <h3 className="item-meta">{tc('home_unread_operations')}</h3>
            {unreadOperations.isError ? (
              <LoadError text={tc('ui_load_error')} onRetry={() => void unreadOperations.refetch()} />
            ) : (
              <ul className="plain-list">
                {(unreadOperations.data?.results ?? []).map(operationRow).map((row) => (
                  <li key={row.id}>{row.title}</li>
                ))}
              </ul>
            )}
          </>
        )}
        <h3 className="item-meta">{tc('home_to_sign')}</h3>
        {toSign.isError ? (
          <LoadError text={tc('ui_load_error')} onRetry={() => void toSign.refetch()} />
        ) : (
          <ul className="plain-list">
            {(toSign.data?.results ?? [])
              .filter((request) => request.current_wave_awaits_me === true)
              .map((request) => (
                <li key={request.id}>
                  {request.title} <span className="chip" data-tone="progress">{tc('home_your_turn')}</span>
                </li>
              ))}
          </ul>
        )}
      </section>
    </div>
  );
}
