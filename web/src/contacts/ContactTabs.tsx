// A contact record's tabs: info (edit, merged sources), signatures, documents (upload, delete, the
// conversations' files), document actions, the dashboard's statistics and, with the team's flag, the
// investor profile. The chosen tab is kept per team.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import type { z } from 'zod';
import type { Team } from '../apps/ai-gate';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { LoadError } from '../ui/components';
import { failureText } from '../modules/failure-text';
import { documentActionPageSchema } from '../modules/document-actions';
import { contactRow, contactSchema, listOf, pageOf, signatureRequestSchema, signatureRow } from '../modules/records';
import { browserStores, readView, writeView } from '../modules/view-state';
import {
  contactDocumentSchema,
  documentActionSummarySchema,
  financialFormSchema,
  investorRequestSchema,
  mergedSourcesSchema,
  planUnmerge,
  recordTabs,
  recordTabStore,
  shownTab,
  STAT_SECTIONS,
  statisticsSchema,
  type RecordTab,
} from './contacts';

const q = encodeURIComponent;
type Contact = z.infer<typeof contactSchema>;

export function ContactTabs({ services, contact, team, teamId }: { services: Services; contact: Contact; team: Team | undefined; teamId: string }) {
  const tabs = recordTabs(team);
  const [tab, setTab] = useState<RecordTab>(() => shownTab(readView(recordTabStore, teamId, browserStores()), tabs));
  const choose = (next: RecordTab) => {
    setTab(next);
    writeView(recordTabStore, teamId, next, browserStores());
  };
  const shown = shownTab(tab, tabs);
  return (
    <div className="contact-tabs" data-tab={shown}>
      <div className="tabs" role="tablist">
        {tabs.map((option) => (
          <button key={option} role="tab" className="tab" aria-selected={shown === option} onClick={() => choose(option)}>
            {tc(`contact_tab_${option}`)}
          </button>
        ))}
      </div>
      <div role="tabpanel">
        {shown === 'info' && <InfoTab services={services} contact={contact} />}
        {shown === 'signatures' && <SignaturesTab services={services} id={contact.id} />}
        {shown === 'documents' && <DocumentsTab services={services} id={contact.id} />}
        {shown === 'actions' && <ActionsTab services={services} id={contact.id} />}
        {shown === 'dashboard' && <DashboardTab services={services} id={contact.id} />}
        {shown === 'investor' && <InvestorTab services={services} id={contact.id} />}
      </div>
    </div>
  );
}

const EDITABLE = [
  ['first_name', 'contact_first_name', 'text'],
  ['last_name', 'contact_last_name', 'text'],
  ['company_name', 'contact_company', 'text'],
  ['email', 'contact_email', 'email'],
  ['phone_number', 'contact_phone', 'tel'],
] as const;

function InfoTab({ services, contact }: { services: Services; contact: Contact }) {
  const client = useQueryClient();
  const initial = Object.fromEntries(EDITABLE.map(([name]) => [name, contact[name] ?? ''])) as Record<string, string>;
  const [values, setValues] = useState(initial);
  const [failure, setFailure] = useState<string | null>(null);
  const changed = Object.fromEntries(EDITABLE.map(([name]) => [name, values[name]!.trim()]).filter(([name, value]) => value !== (initial[name!] ?? '').trim()));
  const save = useMutation({
    mutationFn: () => services.product.productSend('PATCH', `/contacts/${q(contact.id)}/`, changed, contactSchema),
    onSuccess: (record) => {
      setFailure(null);
      client.setQueryData(['contacts', 'record', contact.id], record);
      void client.invalidateQueries({ queryKey: ['contacts', 'list'] });
    },
    onError: (error) => setFailure(failureText(error)),
  });
  return (
    <>
      <form
        className="contact-edit"
        onSubmit={(event) => {
          event.preventDefault();
          if (Object.keys(changed).length > 0) save.mutate();
        }}
      >
        {EDITABLE.map(([name, labelKey, type]) => (
          <label key={name} className="field">
            <span>{tc(labelKey)}</span>
            <input className="text-input" type={type} value={values[name]} onChange={(event) => setValues({ ...values, [name]: event.target.value })} />
          </label>
        ))}
        {failure && <p className="error-text">{failure}</p>}
        <div className="dialog-actions">
          <button type="submit" className="button small primary" disabled={save.isPending || Object.keys(changed).length === 0}>
            {tc('ui_save')}
          </button>
        </div>
      </form>
      <MergedSources services={services} contact={contact.id} />
    </>
  );
}

/** One paged read of a tab, with its own load error. */
function useTabRead<T>(services: Services, id: string, name: string, path: string, schema: z.ZodType<T>) {
  return useQuery({ queryKey: ['contacts', 'record', id, name], queryFn: () => services.product.productGet(path, schema) });
}

function TabList<T>(props: { read: ReturnType<typeof useTabRead<T[]>>; render: (item: T) => React.ReactNode; keyOf: (item: T) => string }) {
  const { read } = props;
  if (read.isPending) return null;
  if (read.isError) return <LoadError text={tc('ui_load_error')} onRetry={() => void read.refetch()} />;
  if (read.data.length === 0) return <p className="empty">{tc('ui_empty_list')}</p>;
  return (
    <ul className="plain-list">
      {read.data.map((item) => (
        <li key={props.keyOf(item)}>{props.render(item)}</li>
      ))}
    </ul>
  );
}

const pageResults = <T extends z.ZodType>(schema: T) => pageOf(schema).transform((page) => page.results);

function SignaturesTab({ services, id }: { services: Services; id: string }) {
  const read = useTabRead(services, id, 'signatures', `/contacts/${q(id)}/signatures/?page=1&page_size=10`, pageResults(signatureRequestSchema));
  return <TabList read={read} keyOf={(s) => s.id} render={(s) => `${signatureRow(s).title} · ${tc(`signatures_status_${s.status}`)}`} />;
}

function DocumentsTab({ services, id }: { services: Services; id: string }) {
  const client = useQueryClient();
  const documents = useTabRead(services, id, 'documents', `/contacts/${q(id)}/documents/?page=1&page_size=10`, pageResults(contactDocumentSchema));
  const files = useTabRead(services, id, 'files', `/contacts/${q(id)}/files/?page=1&page_size=10`, pageResults(contactDocumentSchema));
  const [failure, setFailure] = useState<string | null>(null);
  const refresh = () => {
    setFailure(null);
    void client.invalidateQueries({ queryKey: ['contacts', 'record', id, 'documents'] });
  };
  const add = useMutation({
    mutationFn: async () => {
      const picked = await services.bridge.pickFiles([], tc('contact_document_add'));
      for (const file of picked) await services.product.productUpload(`/contacts/${q(id)}/documents/`, { name: file.name }, [{ field: 'file', filename: file.name, path: file.path }]);
    },
    onSuccess: refresh,
    onError: (error) => setFailure(failureText(error)),
  });
  const remove = useMutation({
    mutationFn: (doc: string) => services.product.productSend('DELETE', `/contacts/${q(id)}/documents/${q(doc)}/`),
    onSuccess: refresh,
    onError: (error) => setFailure(failureText(error)),
  });
  return (
    <>
      <div className="dialog-actions">
        <button className="button small" disabled={add.isPending} onClick={() => add.mutate()}>
          {tc('contact_document_add')}
        </button>
      </div>
      {failure && <p className="error-text">{failure}</p>}
      <TabList
        read={documents}
        keyOf={(d) => d.id}
        render={(d) => (
          <>
            {d.name}{' '}
            <button className="link-button" onClick={() => window.confirm(tc('ui_confirm')) && remove.mutate(d.id)}>
              {tc('ui_delete')}
            </button>
          </>
        )}
      />
      <h3 className="item-meta">{tc('contact_conversation_files')}</h3>
      <TabList read={files} keyOf={(d) => d.id} render={(d) => d.name} />
    </>
  );
}

function ActionsTab({ services, id }: { services: Services; id: string }) {
  const summary = useTabRead(services, id, 'actions-summary', `/contacts/${q(id)}/document-actions/summary/`, documentActionSummarySchema);
  const actions = useTabRead(services, id, 'actions', `/contacts/${q(id)}/document-actions/?page=1&page_size=10`, documentActionPageSchema);
  return (
    <>
      {summary.data && (
        <p className="item-meta">
          {Object.entries(summary.data)
            .map(([status, n]) => `${status.replace(/_/g, ' ')}: ${n}`)
            .join(' · ')}
        </p>
      )}
      <TabList read={actions} keyOf={(a) => a.id} render={(a) => `${(a.action_type ?? '').replace(/_/g, ' ')} · ${a.status.replace(/_/g, ' ')}`} />
    </>
  );
}

function DashboardTab({ services, id }: { services: Services; id: string }) {
  const stats = useTabRead(services, id, 'statistics', `/contacts/${q(id)}/statistics/?sections=${STAT_SECTIONS.join(',')}`, statisticsSchema);
  if (stats.isPending) return null;
  if (stats.isError) return <LoadError text={tc('ui_load_error')} onRetry={() => void stats.refetch()} />;
  return (
    <dl className="record-fields" data-testid="contact-statistics">
      {Object.entries(stats.data.sections).map(([section, numbers]) => (
        <div key={section} className="record-field">
          <dt>{tc(`contact_stats_${section}`)}</dt>
          <dd>
            {Object.entries(numbers)
              .map(([name, n]) => `${name.replace(/_/g, ' ')}: ${n}`)
              .join(' · ')}
          </dd>
        </div>
      ))}
    </dl>
  );
}

function InvestorTab({ services, id }: { services: Services; id: string }) {
  const client = useQueryClient();
  const requests = useTabRead(services, id, 'investor-requests', `/contacts/${q(id)}/investor-profile-requests/`, listOf(investorRequestSchema));
  const forms = useTabRead(services, id, 'financial-forms', `/contacts/${q(id)}/financial-forms/`, listOf(financialFormSchema));
  const [failure, setFailure] = useState<string | null>(null);
  const step = useMutation({
    mutationFn: ({ request, action }: { request: string; action: 'send' | 'cancel' }) =>
      services.product.productSend('POST', `/contacts/${q(id)}/investor-profile-requests/${q(request)}/${action}/`, {}),
    onSuccess: () => {
      setFailure(null);
      void client.invalidateQueries({ queryKey: ['contacts', 'record', id, 'investor-requests'] });
    },
    onError: (error) => setFailure(failureText(error)),
  });
  return (
    <>
      <h3 className="item-meta">{tc('contact_investor_requests')}</h3>
      {failure && <p className="error-text">{failure}</p>}
      <TabList
        read={requests}
        keyOf={(r) => r.id}
        render={(r) => (
          <>
            {r.template_name ?? r.id} · {r.status.replace(/_/g, ' ')}{' '}
            {r.status === 'draft' && (
              <button className="link-button" onClick={() => step.mutate({ request: r.id, action: 'send' })}>
                {tc('ui_send')}
              </button>
            )}
            {r.status === 'sent' && (
              <button className="link-button" onClick={() => step.mutate({ request: r.id, action: 'cancel' })}>
                {tc('ui_cancel')}
              </button>
            )}
          </>
        )}
      />
      <h3 className="item-meta">{tc('contact_financial_forms')}</h3>
      <TabList read={forms} keyOf={(f) => f.id} render={(f) => f.title ?? f.name ?? f.id} />
    </>
  );
}

/** The contacts a merged contact was made of, with the split back into some or all of them. */
export function MergedSources({ services, contact, onSplit }: { services: Services; contact: string; onSplit?: () => void }) {
  const client = useQueryClient();
  const key = ['contacts', 'record', contact, 'merged'];
  const sources = useQuery({ queryKey: key, queryFn: () => services.product.productGet(`/contacts/${q(contact)}/merged-contacts/`, mergedSourcesSchema) });
  const [chosen, setChosen] = useState<string[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const plan = planUnmerge(sources.data ?? [], chosen);
  const split = useMutation({
    mutationFn: () => {
      if (!plan.ok) throw new Error(tc(plan.reason));
      return services.product.productSend('POST', `/contacts/${q(contact)}/unmerge/`, plan.body);
    },
    onSuccess: () => {
      setFailure(null);
      setChosen([]);
      void client.invalidateQueries({ queryKey: ['contacts'] });
      onSplit?.();
    },
    onError: (error) => setFailure(failureText(error)),
  });
  if (sources.isPending) return null;
  if (sources.isError) return <LoadError text={tc('ui_load_error')} onRetry={() => void sources.refetch()} />;
  if (sources.data.length === 0) return null;
  return (
    <div className="merged-sources" data-testid="merged-sources">
      <h3 className="item-meta">{tc('contact_merged_from')}</h3>
      <ul className="plain-list">
        {sources.data.map((source) => (
          <li key={source.id}>
            <label>
              <input
                type="checkbox"
                checked={chosen.includes(source.id)}
                onChange={(event) => setChosen(event.target.checked ? [...chosen, source.id] : chosen.filter((c) => c !== source.id))}
              />{' '}
              {contactRow(source).title} <span className="item-meta">{contactRow(source).subtitle}</span>
            </label>
          </li>
        ))}
      </ul>
      <div className="dialog-actions">
        <button className="button small" disabled={!plan.ok || split.isPending} onClick={() => split.mutate()}>
          {tc('contact_unmerge')}
        </button>
      </div>
      {failure && <p className="error-text">{failure}</p>}
    </div>
  );
}
