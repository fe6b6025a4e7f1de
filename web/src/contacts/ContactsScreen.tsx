// The contacts application: the directory, duplicate detection (start, live progress, merge, split a
// merged contact back, re-synchronise) and the contact sources; the view is kept per team.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { z } from 'zod';
import type { Team } from '../apps/ai-gate';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { LoadError, LoadingPanel } from '../ui/components';
import type { ModuleDef } from '../modules/catalog';
import { failureText } from '../modules/failure-text';
import { MergedSources } from './ContactTabs';
import { ModuleScreen } from '../modules/ModuleScreen';
import { contactRow, contactSchema } from '../modules/records';
import { browserStores, contactsView, readView, writeView } from '../modules/view-state';
import {
  conflictListSchema,
  conflictProgress,
  conflictStatusSchema,
  connectionTestSchema,
  contactSourcesSchema,
  groupsAfterMerge,
  planMerge,
  sourceChanges,
  type ConflictGroup,
  type ContactSource,
} from './contacts';

const q = encodeURIComponent;
type View = 'registry' | 'conflicts' | 'sources';
const GROUPS = ['contacts', 'conflicts', 'groups'];
const STATUS = ['contacts', 'conflicts', 'status'];
const SOURCES = ['contacts', 'sources'];

export function ContactsScreen({ services, module, team, teamId }: { services: Services; module: ModuleDef; team: Team | undefined; teamId: string }) {
  const [view, setView] = useState<View>(() => readView(contactsView, teamId, browserStores()));
  const choose = (next: View) => {
    setView(next);
    writeView(contactsView, teamId, next, browserStores());
  };
  useEffect(() => {
    // Choosing the application again brings the directory back.
    const reselect = (event: Event) => {
      if ((event as CustomEvent).detail === module.appId) choose('registry');
    };
    window.addEventListener('zarn:app-reselect', reselect);
    return () => window.removeEventListener('zarn:app-reselect', reselect);
  });
  return (
    <div className="contacts-app" data-view={view}>
      <div className="tabs view-tabs" role="tablist" aria-label={tc('contacts_app_title')}>
        {(['registry', 'conflicts', 'sources'] as const).map((option) => (
          <button key={option} role="tab" className="tab" aria-selected={view === option} onClick={() => choose(option)}>
            {tc(`contacts_view_${option}`)}
          </button>
        ))}
      </div>
      {view === 'registry' ? (
        <ModuleScreen services={services} module={module} team={team} teamId={teamId} />
      ) : view === 'conflicts' ? (
        <ConflictsView services={services} />
      ) : (
        <SourcesView services={services} />
      )}
    </div>
  );
}

function ConflictsView({ services }: { services: Services }) {
  const client = useQueryClient();
  const groups = useQuery({ queryKey: GROUPS, queryFn: () => services.product.productGet('/contacts/conflicts/?min_count=2', conflictListSchema) });
  const status = useQuery({ queryKey: STATUS, queryFn: () => services.product.productGet('/contacts/conflicts/status/', conflictStatusSchema) });
  const [selected, setSelected] = useState<string | null>(null);
  const [merged, setMerged] = useState<{ id: string; name: string } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(
    () =>
      services.realtime.subscribe((message) => {
        if (message.type === 'conflict_index_progress') {
          const data = (typeof message.data === 'object' && message.data !== null ? message.data : message) as Record<string, unknown>;
          const parsed = conflictStatusSchema.safeParse({ status: data.status ?? 'running', processed: data.processed, total: data.total });
          if (parsed.success) client.setQueryData(STATUS, parsed.data);
          if (!conflictProgress(parsed.success ? parsed.data : null).running) void client.invalidateQueries({ queryKey: GROUPS });
        } else if (message.type === 'refresh_contact') void client.invalidateQueries({ queryKey: GROUPS });
      }),
    [services, client],
  );
  const start = useMutation({
    mutationFn: (path: string) => services.product.productSend('POST', path, {}),
    onSuccess: () => {
      setFailure(null);
      void client.invalidateQueries({ queryKey: STATUS });
    },
    onError: (error) => setFailure(failureText(error)),
  });
  const progress = conflictProgress(status.data);
  const group = groups.data?.find((g) => g.id === selected) ?? null;
  return (
    <div className="screen module-screen" data-module="contacts-conflicts">
      <aside className="day-column">
        <div className="day-header">
          <h1>{tc('contacts_view_conflicts')}</h1>
        </div>
        <div className="conflict-status" data-testid="conflict-status" data-running={progress.running}>
          {status.isError ? (
            <LoadError text={tc('ui_load_error')} onRetry={() => void status.refetch()} />
          ) : (
            <>
              <progress max={100} value={progress.percent} aria-label={tc('contact_conflicts_progress')} />
              <span className="item-meta">{progress.running ? tc('contact_conflicts_running', { processed: progress.processed, total: progress.total }) : tc('contact_conflicts_idle')}</span>
            </>
          )}
          <div className="dialog-actions">
            <button className="button small" disabled={progress.running || start.isPending} onClick={() => start.mutate('/contacts/conflicts/initialize/')}>
              {tc('contact_conflicts_start')}
            </button>
            <button className="button small" disabled={progress.running || start.isPending} onClick={() => start.mutate('/contacts/conflicts/resync/')}>
              {tc('contact_conflicts_resync')}
            </button>
            <button
              className="button small"
              disabled={progress.running || start.isPending}
              onClick={() => window.confirm(tc('ui_confirm')) && start.mutate('/contacts/conflicts/resync/?clear=true')}
            >
              {tc('contact_conflicts_start_over')}
            </button>
          </div>
          {failure && <p className="error-text">{failure}</p>}
        </div>
        <div className="day-list" data-testid="module-list">
          {groups.isPending ? (
            <LoadingPanel />
          ) : groups.isError ? (
            <LoadError text={tc('ui_load_error')} onRetry={() => void groups.refetch()} />
          ) : groups.data.length === 0 ? (
            <div className="empty">{tc('contact_conflicts_none')}</div>
          ) : (
            groups.data.map((g) => (
              <button key={g.id} className="card item-card" data-testid="module-row" aria-selected={g.id === selected} onClick={() => (setSelected(g.id), setMerged(null))}>
                <span className="item-row">
                  <span className="item-title">{g.key || contactRow(g.contacts[0]!).title}</span>
                  <span className="chip">{g.contacts.length}</span>
                </span>
                <span className="item-meta">{g.contacts.map((c) => contactRow(c).title).join(' · ')}</span>
              </button>
            ))
          )}
        </div>
      </aside>
      {merged ? (
        <section className="detail" data-testid="module-record">
          <h2>{merged.name}</h2>
          <p className="item-meta">{tc('contact_merged_done')}</p>
          <MergedSources services={services} contact={merged.id} onSplit={() => setMerged(null)} />
        </section>
      ) : group ? (
        <MergeGroup
          key={group.id}
          services={services}
          group={group}
          onMerged={(body, record) => {
            client.setQueryData<ConflictGroup[]>(GROUPS, (known) => (known ? groupsAfterMerge(known, group.id, body, record) : known));
            void client.invalidateQueries({ queryKey: ['contacts', 'list'] });
            setSelected(null);
            setMerged({ id: body.primary, name: contactRow(record ?? group.contacts.find((c) => c.id === body.primary)!).title });
          }}
        />
      ) : (
        <div className="placeholder-app">{tc('ui_pick_record')}</div>
      )}
    </div>
  );
}

function MergeGroup(props: {
  services: Services;
  group: ConflictGroup;
  onMerged: (body: { primary: string; contacts: string[] }, record: z.infer<typeof contactSchema> | undefined) => void;
}) {
  const { group } = props;
  const [chosen, setChosen] = useState<string[]>(() => group.contacts.map((c) => c.id));
  const [primary, setPrimary] = useState<string | null>(group.contacts[0]?.id ?? null);
  const [failure, setFailure] = useState<string | null>(null);
  const plan = planMerge(group, chosen, primary);
  const merge = useMutation({
    mutationFn: async () => {
      if (!plan.ok) throw new Error(tc(plan.reason));
      const record = await props.services.product.productSend('POST', '/contacts/merge/', plan.body, contactSchema);
      return { body: plan.body, record };
    },
    onSuccess: ({ body, record }) => props.onMerged(body, record),
    onError: (error) => setFailure(failureText(error)),
  });
  return (
    <section className="detail" data-testid="module-record">
      <h2>{group.key || contactRow(group.contacts[0]!).title}</h2>
      <p className="item-meta">{tc('contact_merge_hint')}</p>
      <ul className="plain-list merge-list">
        {group.contacts.map((contact) => {
          const row = contactRow(contact);
          return (
            <li key={contact.id} data-contact={contact.id}>
              <label>
                <input
                  type="checkbox"
                  checked={chosen.includes(contact.id)}
                  onChange={(event) => setChosen(event.target.checked ? [...chosen, contact.id] : chosen.filter((c) => c !== contact.id))}
                />{' '}
                <strong>{row.title}</strong> <span className="item-meta">{row.subtitle}</span>
              </label>{' '}
              <label className="item-meta">
                <input type="radio" name={`primary-${group.id}`} checked={primary === contact.id} onChange={() => setPrimary(contact.id)} /> {tc('contact_merge_keep')}
              </label>
            </li>
          );
        })}
      </ul>
      {!plan.ok && <p className="item-meta">{tc(plan.reason)}</p>}
      <div className="dialog-actions">
        <button className="button small primary" disabled={!plan.ok || merge.isPending} onClick={() => merge.mutate()}>
          {tc('contact_merge')}
        </button>
      </div>
      {failure && <p className="error-text">{failure}</p>}
    </section>
  );
}

function SourcesView({ services }: { services: Services }) {
  const sources = useQuery({ queryKey: SOURCES, queryFn: () => services.product.productGet('/contact-sources/', contactSourcesSchema) });
  const [selected, setSelected] = useState<string | null>(null);
  const source = sources.data?.find((s) => s.id === selected) ?? null;
  return (
    <div className="screen module-screen" data-module="contacts-sources">
      <aside className="day-column">
        <div className="day-header">
          <h1>{tc('contacts_view_sources')}</h1>
        </div>
        <div className="day-list" data-testid="module-list">
          {sources.isPending ? (
            <LoadingPanel />
          ) : sources.isError ? (
            <LoadError text={tc('ui_load_error')} onRetry={() => void sources.refetch()} />
          ) : sources.data.length === 0 ? (
            <div className="empty">{tc('ui_empty_list')}</div>
          ) : (
            sources.data.map((s) => (
              <button key={s.id} className="card item-card" data-testid="module-row" aria-selected={s.id === selected} onClick={() => setSelected(s.id)}>
                <span className="item-row">
                  <span className="item-title">{s.name}</span>
                  <span className="chip">{s.is_active === false ? tc('contact_source_paused') : (s.status ?? tc('contact_source_active'))}</span>
                </span>
                {s.source_type && <span className="item-meta">{s.source_type}</span>}
              </button>
            ))
          )}
        </div>
      </aside>
      {source ? <SourceRecord key={source.id} services={services} source={source} onGone={() => setSelected(null)} /> : <div className="placeholder-app">{tc('ui_pick_record')}</div>}
    </div>
  );
}

function SourceRecord({ services, source, onGone }: { services: Services; source: ContactSource; onGone: () => void }) {
  const client = useQueryClient();
  const [name, setName] = useState(source.name);
  const [active, setActive] = useState(source.is_active ?? true);
  const [failure, setFailure] = useState<string | null>(null);
  const [tested, setTested] = useState<{ ok: boolean; message: string } | null>(null);
  const done = () => {
    setFailure(null);
    void client.invalidateQueries({ queryKey: SOURCES });
  };
  const save = useMutation({
    mutationFn: () => {
      const change = sourceChanges(source, { name, is_active: active });
      if (!change.ok) throw new Error(tc(change.reason));
      return services.product.productSend('PATCH', `/contact-sources/${q(source.id)}/`, change.body);
    },
    onSuccess: done,
    onError: (error) => setFailure(failureText(error)),
  });
  const test = useMutation({
    mutationFn: () => services.product.productSend('POST', `/contact-sources/${q(source.id)}/test-connection/`, {}, connectionTestSchema),
    onSuccess: (answer) => {
      setFailure(null);
      setTested({ ok: answer.ok, message: answer.message ?? tc(answer.ok ? 'contact_source_test_ok' : 'contact_source_test_failed') });
    },
    onError: (error) => setFailure(failureText(error)),
  });
  const remove = useMutation({
    mutationFn: () => services.product.productSend('DELETE', `/contact-sources/${q(source.id)}/`),
    onSuccess: () => (done(), onGone()),
    onError: (error) => setFailure(failureText(error)),
  });
  return (
    <form
      className="detail"
      data-testid="module-record"
      onSubmit={(event) => {
        event.preventDefault();
        save.mutate();
      }}
    >
      <h2>{source.name}</h2>
      {source.last_sync_at && <p className="item-meta">{tc('contact_source_last_sync', { date: new Date(source.last_sync_at).toLocaleString() })}</p>}
      <label className="field">
        <span>{tc('contact_source_name')}</span>
        <input className="text-input" value={name} onChange={(event) => setName(event.target.value)} />
      </label>
      <label className="item-meta">
        <input type="checkbox" checked={active} onChange={(event) => setActive(event.target.checked)} /> {tc('contact_source_active')}
      </label>
      {tested && (
        <p className={tested.ok ? 'item-meta' : 'error-text'} data-testid="connection-test" data-ok={tested.ok}>
          {tested.message}
        </p>
      )}
      {failure && <p className="error-text">{failure}</p>}
      <div className="dialog-actions">
        <button type="button" className="button small" disabled={test.isPending} onClick={() => test.mutate()}>
          {tc('contact_source_test')}
        </button>
        <button type="button" className="button small" disabled={remove.isPending} onClick={() => window.confirm(tc('ui_confirm')) && remove.mutate()}>
          {tc('ui_delete')}
        </button>
        <button type="submit" className="button small primary" disabled={save.isPending}>
          {tc('ui_save')}
        </button>
      </div>
    </form>
  );
}
