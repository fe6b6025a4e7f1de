// The signed-in window's chat session and activity bumps: made per user, fed by the cloud link's
// events, raising the inbox's badge and its desktop notifications.
import { useEffect, useMemo, useRef } from 'react';
import { bumpActivity, initialActivity, type ActivityState } from '../activity/activity';
import { useBackendEvent } from '../backend/use-backend-event';
import { ChatSession, chatSessionKey } from '../chat/session';
import { t } from '../i18n';
import { sendNotification } from '../ipc/shell/notification';
import { logger } from '../log/logging';
import type { SignedInUser } from './identity';
import type { Services } from './services';

const chatLog = logger('chat');

export function useChatSession(services: Services, me: SignedInUser, inboxShown: boolean): ChatSession {
  const key = chatSessionKey(me);
  const session = useMemo(
    () =>
      new ChatSession({
        base: services.edgeApi.baseUrl(),
        socketUrl: services.edgeApi.agentWebSocketUrl(),
        bridge: services.bridge,
        tokens: { accessToken: () => services.session.accessToken(), refresh: () => services.session.refresh() },
        user: me,
        notify: (title, body) => void sendNotification({ title, body }).catch(() => {}),
        translate: (textKey) => t(textKey),
        warn: (message) => chatLog.warn(message),
      }),
    // The session is rebuilt only when its key changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [key, services],
  );
  useEffect(() => {
    void session.inbox.loadPending();
    const again = () => void session.inbox.loadPending();
    window.addEventListener('zarn:presence-reconnected', again);
    const stop = session.inbox.subscribe(() => {
      const count = session.inbox.state.pendingCount;
      const badge = [{ count, tone: 'success', label: t('inbox.badge_label') }];
      for (const appId of ['qzx-inbox', 'inbox']) window.dispatchEvent(new CustomEvent('zarn:app-badge', { detail: { appId, count: badge } }));
    });
    return () => {
      window.removeEventListener('zarn:presence-reconnected', again);
      stop();
      session.end();
    };
  }, [session]);
  useEffect(() => session.inbox.setEnabled(inboxShown), [session, inboxShown]);
  useBackendEvent<{ type?: string }>('zarn://ws-event', (message) => {
    if (typeof message?.type === 'string' && message.type.startsWith('human_task_')) session.inbox.onEvent(message as Record<string, unknown>);
  });
  return session;
}

/** The activity bumps the link's messages cause, as a small store for the automations feed. */
export function useActivityStore() {
  const store = useRef<{ state: ActivityState; listeners: Set<() => void> }>({ state: initialActivity, listeners: new Set() });
  useEffect(() => {
    const bump = (event: Event) => {
      const keys = (event as CustomEvent<string[]>).detail;
      store.current.state = bumpActivity(store.current.state, Array.isArray(keys) ? keys : ['*']);
      for (const listener of [...store.current.listeners]) listener();
    };
    window.addEventListener('zarn:activity-bump', bump);
    return () => window.removeEventListener('zarn:activity-bump', bump);
  }, []);
  return useMemo(
    () => ({
      subscribe: (listener: () => void) => {
        store.current.listeners.add(listener);
        return () => store.current.listeners.delete(listener);
      },
      get state() {
        return store.current.state;
      },
    }),
    [],
  );
}
