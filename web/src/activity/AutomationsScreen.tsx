// The automations feed: today's runs of scheduled tasks, webhooks and workflows, and one stream's detail.
import { useEffect, useMemo, useState } from 'react';
import type { EdgeApi } from '../api/edge-api';
import { errorText } from '../api/errors';
import { language, t } from '../i18n';
import { formatDate } from '../i18n/format';
import { LoadError, useStore } from '../ui/components';
import { ACTIVITY_FILTERS, activityFilterKey, activitySourceKey, activityStatusKey, FILTER_KEY, lastBump, normaliseToday, readFilter, seenMark, SerialReader, type ActivityFilter, type ActivityItem, type ActivityState } from './activity';

export interface ActivityStore {
  subscribe(listener: () => void): () => void;
  readonly state: ActivityState;
}


export function AutomationsScreen({ api, activity }: { api: EdgeApi; activity: ActivityStore }) {
  const state = useStore((l) => activity.subscribe(l), () => activity.state);
  const [items, setItems] = useState<ActivityItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState<ActivityFilter>(() => readFilter(typeof localStorage === 'undefined' ? undefined : localStorage));
  const [selected, setSelected] = useState<string | null>(null);
  const reader = useMemo(
    () =>
      new SerialReader(
        () => api.listWorkspaceToday(),
        (outcome) => {
          if ('value' in outcome) {
            setItems(normaliseToday(outcome.value));
            setError(null);
          } else setError(errorText(outcome.error));
        },
      ),
    [api],
  );
  useEffect(() => reader.request(), [reader, state.tick]);

  const choose = (next: ActivityFilter) => {
    setFilter(next);
    try {
      localStorage.setItem(FILTER_KEY, next);
    } catch {
      // Kept for this visit only.
    }
  };
  const shown = (items ?? []).filter((item) => filter === 'all' || item.sourceType === filter);
  return (
    <div className="screen automations-screen">
      <aside className="day-column">
        <div className="day-header">
          <h1>{t('activity.title')}</h1>
        </div>
        <div className="tabs" role="tablist">
          {ACTIVITY_FILTERS.map((option) => (
            <button key={option} className="tab" role="tab" aria-selected={filter === option} onClick={() => choose(option)}>
              {t(activityFilterKey(option))}
            </button>
          ))}
        </div>
        {error && <LoadError text={t('activity.load_failed')} onRetry={() => reader.request()} />}
        <div className="day-list">
          {items && shown.length === 0 && <div className="empty">{t('activity.empty')}</div>}
          {shown.map((item) => (
            <button key={item.key} className="card item-card" aria-selected={item.key === selected} data-unread={item.unread} onClick={() => setSelected(item.key)}>
              <span className="item-row">
                <span className="chip">{t(activitySourceKey(item.sourceType))}</span>
                <span className="item-title">{item.title}</span>
                {item.unread && <span className="chip" data-tone="progress">{t('activity.unread')}</span>}
              </span>
              <span className="item-meta">{item.preview}</span>
              <span className="item-row">
                <span className="chip" data-tone={item.status === 'failed' ? 'error' : undefined}>
                  {t(activityStatusKey(item.status))}
                </span>
                {item.time && <span className="item-meta">{formatDate(language, 'clock', new Date(item.time))}</span>}
              </span>
            </button>
          ))}
        </div>
      </aside>
      {selected ? <StreamDetail key={selected} api={api} streamKey={selected} bump={lastBump(state, selected)} /> : <div className="placeholder-app">{t('activity.detail.pick')}</div>}
    </div>
  );
}

type Json = Record<string, unknown>;

function StreamDetail({ api, streamKey, bump }: { api: EdgeApi; streamKey: string; bump: number }) {
  const [detail, setDetail] = useState<{ stream: Json; items: Json[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [retryError, setRetryError] = useState(false);
  const reader = useMemo(
    () =>
      new SerialReader(
        async () => {
          const [stream, items] = await Promise.all([api.getStreamDetail(streamKey), api.getStreamItems(streamKey)]);
          const record = (stream ?? {}) as Json;
          const mark = seenMark(record);
          if (mark) void api.markStreamSeen(streamKey, mark).catch(() => {});
          const list = Array.isArray(items) ? items : (((items as Json | null)?.items ?? []) as unknown[]);
          return { stream: record, items: list as Json[] };
        },
        (outcome) => {
          if ('value' in outcome) {
            setDetail(outcome.value);
            setError(null);
          } else setError(errorText(outcome.error));
        },
      ),
    [api, streamKey],
  );
  useEffect(() => reader.request(), [reader, bump]);

  if (error) return <LoadError text={t('activity.detail.load_failed')} onRetry={() => reader.request()} />;
  if (!detail) return <div className="placeholder-app">{t('common.loading')}</div>;
  const history = (Array.isArray(detail.stream.history) ? detail.stream.history : []) as Json[];
  const latest = history[0];
  const retry = async () => {
    setRetryError(false);
    try {
      await api.retryExecution(String(latest?.execution_id ?? latest?.id ?? ''));
      reader.request();
    } catch {
      setRetryError(true);
    }
  };
  return (
    <section className="detail">
      <h2>{String(detail.stream.name ?? detail.stream.title ?? streamKey)}</h2>
      {latest?.status === 'failed' && (
        <button className="button small" onClick={() => void retry()}>
          {t('activity.detail.retry')}
        </button>
      )}
      {retryError && <p className="error-text">{t('activity.detail.retry_failed')}</p>}
      <h3 className="item-meta">{t('activity.detail.history')}</h3>
      {history.length === 0 && <div className="empty">{t('activity.detail.no_history')}</div>}
      <ul className="plain-list">
        {history.map((run, index) => (
          <li key={String(run.id ?? index)}>
            <span className="chip" data-tone={run.status === 'failed' ? 'error' : undefined}>
              {t(activityStatusKey(String(run.status ?? '')))}
            </span>{' '}
            {String(run.title ?? '')}
          </li>
        ))}
      </ul>
      <h3 className="item-meta">{t('activity.detail.items')}</h3>
      <ul className="plain-list">
        {detail.items.map((item, index) => (
          <li key={String(item.id ?? index)}>{String(item.title ?? item.preview ?? '')}</li>
        ))}
      </ul>
    </section>
  );
}
