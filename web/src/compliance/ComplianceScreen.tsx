// The compliance kit: the firm's workspace (or the example one), its progress by section, and the records
// of each kind with their history; a record's notes keep an unsaved draft per version.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { z } from 'zod';
import { errorText, firstErrorText, QzxApiError } from '../api/errors';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { LoadError, LoadingPanel } from '../ui/components';
import { pageOf } from '../modules/records';
import { checkRecordWorkspace, draftKey, exampleAnswer, KINDS, nextStep, pressingToday, reconcileDraft, reviewChange, reviewStatus, reviewSteps, type Draft, type Kind, type ReviewStep } from './compliance';

const recordSchema = z.looseObject({
  id: z.union([z.string(), z.number()]).transform(String),
  workspace_id: z.union([z.string(), z.number()]).transform(String),
  title: z.string(),
  status: z.string().nullish(),
  version: z.number().int().nullish(),
  notes: z.string().nullish(),
  review_status: z.string().nullish(),
  approver_ids: z.array(z.union([z.string(), z.number()]).transform(String)).nullish(),
  submitted_by: z.union([z.string(), z.number()]).transform(String).nullish(),
  review_comment: z.string().nullish(),
});
const workspaceSchema = z.looseObject({ id: z.union([z.string(), z.number()]).transform(String), name: z.string().nullish() });
const progressSchema = z.object({ sections: z.array(z.object({ kind: z.string(), total: z.number(), done: z.number() })) });
const prioritySchema = z.looseObject({
  id: z.union([z.string(), z.number()]).transform(String),
  title: z.string(),
  kind: z.string().nullish(),
  record_id: z.union([z.string(), z.number()]).transform(String).nullish(),
  due_date: z.string().nullish(),
  status: z.string().nullish(),
  rank: z.number().nullish(),
});
const historySchema = pageOf(z.looseObject({ id: z.union([z.string(), z.number()]).transform(String), action: z.string().nullish(), at: z.string().nullish() }));

type Source = 'firm' | 'example';

export function ComplianceScreen({ services, userId }: { services: Services; userId: string }) {
  const [source, setSource] = useState<Source>('firm');
  const [kind, setKind] = useState<Kind>('actions');
  const [selected, setSelected] = useState<string | null>(null);
  const read = <T,>(path: string, schema: z.ZodType<T>): Promise<T> =>
    source === 'example' ? Promise.resolve().then(() => schema.parse(exampleAnswer(path))) : services.product.productGet(path, schema);
  const workspace = useQuery({
    queryKey: ['compliance', source, 'workspace'],
    queryFn: () => read('/compliance/workspace/', workspaceSchema),
    retry: false,
  });
  const workspaceId = workspace.data?.id ?? null;
  const progress = useQuery({ queryKey: ['compliance', source, 'progress'], enabled: workspaceId !== null, queryFn: () => read('/compliance/progress/', progressSchema) });
  const priorities = useQuery({
    queryKey: ['compliance', source, 'priorities'],
    enabled: workspaceId !== null,
    queryFn: () => read('/compliance/priorities/?page=1&page_size=100', pageOf(prioritySchema)),
  });
  const list = useQuery({
    queryKey: ['compliance', source, kind, 'list'],
    enabled: workspaceId !== null,
    queryFn: () => read(`/compliance/${kind}/?page=1`, pageOf(recordSchema)),
  });

  if (workspace.isPending) return <LoadingPanel />;
  if (workspace.isError) {
    const missing = workspace.error instanceof QzxApiError && workspace.error.status === 404;
    return (
      <div className="placeholder-app" data-testid="compliance-start">
        <div style={{ display: 'flex', flexDirection: 'column', gap: 10, alignItems: 'center', maxWidth: 440 }}>
          <strong>{missing ? tc('compliance_no_workspace') : tc('ui_load_error')}</strong>
          <button className="button small primary" onClick={() => setSource('example')}>
            {tc('compliance_discover_example')}
          </button>
          {!missing && (
            <button className="button small" onClick={() => void workspace.refetch()}>
              {tc('app_retry')}
            </button>
          )}
        </div>
      </div>
    );
  }
  return (
    <div className="screen compliance-screen" data-source={source}>
      <aside className="day-column">
        <div className="day-header">
          <h1>{workspace.data.name ?? tc('conformite_title')}</h1>
          {source === 'example' && (
            <button className="button small" onClick={() => (setSource('firm'), setSelected(null))}>
              {tc('compliance_leave_example')}
            </button>
          )}
        </div>
        <Priorities
          read={priorities}
          open={(priority) => {
            if (priority.kind && (KINDS as readonly string[]).includes(priority.kind) && priority.record_id) {
              setKind(priority.kind as Kind);
              setSelected(priority.record_id);
            }
          }}
        />
        {progress.isError && <LoadError text={tc('ui_load_error')} onRetry={() => void progress.refetch()} />}
        {progress.data && (
          <ul className="plain-list compliance-progress">
            {progress.data.sections.map((section) => (
              <li key={section.kind}>
                {tc(`compliance_kind_${section.kind}`)}: {section.done}/{section.total}
              </li>
            ))}
          </ul>
        )}
        <div className="tabs" role="tablist">
          {KINDS.map((option) => (
            <button key={option} className="tab" role="tab" aria-selected={kind === option} onClick={() => (setKind(option), setSelected(null))}>
              {tc(`compliance_kind_${option}`)}
            </button>
          ))}
        </div>
        <div className="day-list" data-testid="module-list">
          {list.isError ? (
            <LoadError text={errorText(list.error)} onRetry={() => void list.refetch()} />
          ) : (
            (list.data?.results ?? []).map((record) => (
              <button key={record.id} className="card item-card" data-testid="module-row" aria-selected={record.id === selected} onClick={() => setSelected(record.id)}>
                <span className="item-row">
                  <span className="item-title">{record.title}</span>
                  {record.status && <span className="chip">{record.status.replace(/_/g, ' ')}</span>}
                </span>
              </button>
            ))
          )}
        </div>
      </aside>
      {selected && workspaceId ? (
        <ComplianceRecord key={`${source}:${kind}:${selected}`} services={services} source={source} kind={kind} id={selected} workspaceId={workspaceId} userId={userId} read={read} />
      ) : (
        <div className="placeholder-app">{tc('ui_pick_record')}</div>
      )}
    </div>
  );
}

function readDraft(key: string): Draft | null {
  try {
    const value = JSON.parse(localStorage.getItem(key) ?? 'null') as Draft | null;
    return value && typeof value.version === 'number' && value.changes && typeof value.changes === 'object' ? value : null;
  } catch {
    return null;
  }
}

function ComplianceRecord(props: {
  services: Services;
  source: Source;
  kind: Kind;
  id: string;
  workspaceId: string;
  userId: string;
  read: <T>(path: string, schema: z.ZodType<T>) => Promise<T>;
}) {
  const { kind, id, workspaceId, read, source } = props;
  const client = useQueryClient();
  const record = useQuery({
    queryKey: ['compliance', source, kind, 'record', id],
    queryFn: async () => checkRecordWorkspace(kind, await read(`/compliance/${kind}/${encodeURIComponent(id)}/`, recordSchema), workspaceId) as z.infer<typeof recordSchema>,
    retry: false,
  });
  const history = useQuery({ queryKey: ['compliance', source, kind, 'history', id], queryFn: () => read(`/compliance/${kind}/${encodeURIComponent(id)}/history/?page=1`, historySchema) });
  const key = draftKey(kind, id);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    if (!record.data) return;
    const stored = { version: record.data.version ?? 0, fields: record.data as Record<string, unknown> };
    const kept = readDraft(key);
    const next = kept ? reconcileDraft(kept, stored) : null;
    setDraft(next);
    try {
      if (next) localStorage.setItem(key, JSON.stringify(next));
      else localStorage.removeItem(key);
    } catch {
      // The draft lives for this view only.
    }
  }, [record.data, key]);

  if (record.isPending) return <LoadingPanel />;
  if (record.isError) return <LoadError text={errorText(record.error)} onRetry={() => void record.refetch()} />;
  const data = record.data;
  const notes = (draft?.changes.notes as string | undefined) ?? data.notes ?? '';
  const edit = (value: string) => {
    const next: Draft = { version: data.version ?? 0, base: { notes: data.notes ?? null }, changes: { notes: value } };
    setDraft(next);
    try {
      localStorage.setItem(key, JSON.stringify(next));
    } catch {
      // The draft lives for this view only.
    }
  };
  const save = async () => {
    if (!draft) return;
    try {
      await props.services.product.productSend('PATCH', `/compliance/${kind}/${encodeURIComponent(id)}/`, { ...draft.changes, version: draft.version });
      localStorage.removeItem(key);
      setFailure(null);
      void client.invalidateQueries({ queryKey: ['compliance', source, kind] });
    } catch (error) {
      setFailure(firstErrorText(error) ?? tc('ui_error_generic'));
    }
  };
  return (
    <section className="detail" data-testid="module-record">
      <h2>{data.title}</h2>
      {data.status && <p className="item-meta">{data.status.replace(/_/g, ' ')}</p>}
      <label className="field">
        <span>{tc('compliance_notes')}</span>
        <textarea className="text-input" value={notes} disabled={source === 'example'} onChange={(event) => edit(event.target.value)} />
      </label>
      {draft && source === 'firm' && (
        <div className="dialog-actions">
          <span className="item-meta">{tc('compliance_unsaved')}</span>
          <button className="button small primary" onClick={() => void save()}>
            {tc('ui_save')}
          </button>
        </div>
      )}
      {failure && <p className="error-text">{failure}</p>}
      {source === 'firm' && <Review services={props.services} kind={kind} record={data} userId={props.userId} />}
      <h3 className="item-meta">{tc('compliance_history')}</h3>
      <ul className="plain-list">
        {(history.data?.results ?? []).map((entry) => (
          <li key={entry.id}>
            {entry.action ?? ''} {entry.at ? new Date(entry.at).toLocaleDateString() : ''}
          </li>
        ))}
      </ul>
    </section>
  );
}

type PriorityRead = { data?: { results: Array<z.infer<typeof prioritySchema>> }; isError: boolean; refetch: () => unknown };

/** What is pressing today and the next step, from the workspace's priorities. */
function Priorities({ read, open }: { read: PriorityRead; open: (priority: z.infer<typeof prioritySchema>) => void }) {
  if (read.isError) return <LoadError text={tc('ui_load_error')} onRetry={() => void read.refetch()} />;
  if (!read.data) return null;
  const today = new Date().toLocaleDateString('en-CA');
  const pressing = pressingToday(read.data.results, today);
  const next = nextStep(read.data.results);
  return (
    <div className="compliance-today" data-testid="compliance-today">
      <h3 className="item-meta">{tc('compliance_pressing_today')}</h3>
      {pressing.length === 0 ? (
        <p className="item-meta">{tc('compliance_nothing_pressing')}</p>
      ) : (
        <ul className="plain-list">
          {pressing.slice(0, 3).map((priority) => (
            <li key={priority.id}>
              <button className="link-button" onClick={() => open(priority)}>
                {priority.title}
              </button>
            </li>
          ))}
        </ul>
      )}
      {next && (
        <p className="item-meta" data-testid="compliance-next-step">
          {tc('compliance_next_step')}:{' '}
          <button className="link-button" onClick={() => open(next)}>
            {next.title}
          </button>
        </p>
      )}
    </div>
  );
}

/** The review of a record: its state, and the steps this user may take on it. */
function Review({ services, kind, record, userId }: { services: Services; kind: Kind; record: z.infer<typeof recordSchema>; userId: string }) {
  const client = useQueryClient();
  const [comment, setComment] = useState('');
  const [failure, setFailure] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const steps = reviewSteps(record, userId);
  const take = async (step: ReviewStep) => {
    const change = reviewChange(record, step, userId, comment);
    if (!change) return;
    setPending(true);
    try {
      await services.product.productSend('PATCH', `/compliance/${kind}/${encodeURIComponent(record.id)}/`, change);
      setFailure(null);
      setComment('');
      void client.invalidateQueries({ queryKey: ['compliance', 'firm', kind] });
    } catch (error) {
      setFailure(firstErrorText(error) ?? tc('ui_error_generic'));
    } finally {
      setPending(false);
    }
  };
  const decides = steps.includes('approve');
  return (
    <div className="compliance-review" data-testid="compliance-review" data-review={reviewStatus(record.review_status)}>
      <h3 className="item-meta">{tc('compliance_review')}</h3>
      <p>
        <span className="chip">{tc(`compliance_review_${reviewStatus(record.review_status)}`)}</span>
        {record.review_comment && <span className="item-meta"> {record.review_comment}</span>}
      </p>
      {decides && (
        <label className="field">
          <span>{tc('compliance_review_comment')}</span>
          <input className="text-input" value={comment} onChange={(event) => setComment(event.target.value)} />
        </label>
      )}
      <div className="dialog-actions">
        {steps.map((step) => (
          <button key={step} className={step === 'approve' || step === 'submit' ? 'button small primary' : 'button small'} disabled={pending} onClick={() => void take(step)}>
            {tc(`compliance_step_${step}`)}
          </button>
        ))}
      </div>
      {failure && <p className="error-text">{failure}</p>}
    </div>
  );
}
