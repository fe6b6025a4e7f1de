// The inbox: the requests agents and workflows wait on the user for, and the settled ones.
import { useEffect, useState } from 'react';
import type { ChatSession } from '../chat/session';
import { tc } from '../i18n';
import { LoadError, LoadingPanel, useStore } from '../ui/components';
import { TaskCard } from './TaskCard';

export function InboxScreen({ chat }: { chat: ChatSession }) {
  const inbox = chat.inbox;
  const state = useStore((l) => inbox.subscribe(l), () => inbox.state);
  const [view, setView] = useState<'live' | 'setAside' | 'history'>('live');
  useEffect(() => {
    if (view === 'history') void inbox.loadHistory();
  }, [view, inbox]);

  const openConversation = (room: string) => {
    chat.select(room);
    window.dispatchEvent(new CustomEvent('zarn:app-open', { detail: 'agents' }));
  };

  const list = view === 'live' ? state.live : view === 'setAside' ? state.setAside : state.history;
  return (
    <div className="screen inbox-screen" style={{ ['--section' as string]: '#7c3aed' }}>
      <section className="detail">
        <h2>{tc('inbox_app_title')}</h2>
        <div className="tabs" role="tablist">
          <button className="tab" role="tab" aria-selected={view === 'live'} onClick={() => setView('live')}>
            {tc('inbox_pending', { count: state.pendingCount })}
          </button>
          {(state.setAside.length > 0 || view === 'setAside') && (
            <button className="tab" role="tab" aria-selected={view === 'setAside'} onClick={() => setView('setAside')}>
              {tc('inbox_set_aside', { count: state.setAside.length })}
            </button>
          )}
          <button className="tab" role="tab" aria-selected={view === 'history'} onClick={() => setView('history')}>
            {tc('inbox_history')}
          </button>
        </div>
        {state.error && <LoadError text={state.error} onRetry={() => void (view === 'live' ? inbox.loadPending() : inbox.loadHistory())} />}
        {state.loading && view === 'live' ? (
          <LoadingPanel />
        ) : list.length === 0 ? (
          <div className="empty">{view === 'history' ? tc('inbox_history_empty') : view === 'setAside' ? tc('inbox_set_aside_empty') : tc('inbox_empty')}</div>
        ) : (
          <div className="task-list">
            {list.map((task) => (
              <TaskCard key={task.id} chat={chat} task={task} onOpenConversation={openConversation} />
            ))}
          </div>
        )}
        {view === 'history' && state.historyHasMore && (
          <button className="link-button" disabled={state.historyLoading} onClick={() => void inbox.loadHistory(true)}>
            {tc('inbox_more')}
          </button>
        )}
      </section>
    </div>
  );
}
