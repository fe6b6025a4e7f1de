// One product module: its list (searched, paged by the product API), the selected record with its
// actions and downloads, creation where the module offers it, and refreshes on realtime messages.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import type { Team } from '../apps/ai-gate';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { LoadError, LoadingPanel } from '../ui/components';
import { cloudCatalogue } from '../i18n/catalogue';
import { filteredPath, statusText, type ModuleDef } from './catalog';
import { FilePreviews } from '../pdf/FilePreviews';
import { PdfPreview } from '../pdf/PdfPreview';
import { PageEditor } from './PageEditor';
import { SignaturePreparation } from './SignaturePreparation';
import { DocumentActions } from './DocumentActions';
import { browserStores, readView, searchStore, writeView } from './view-state';
import { pageOf, refreshTargets, type Row } from './records';
import { failureText } from './failure-text';
import { Thread } from './Thread';
import { PickedFiles } from './PickedFiles';
import { acceptPicked, createFields, type Picked } from './create-request';
import { ContactTabs } from '../contacts/ContactTabs';
import { ConversationRecord, NewConversation } from '../conversations/ConversationRecord';

const q = encodeURIComponent;

/** Refetches the module's reads on its realtime messages. */
export function useModuleRefresh(services: Services, module: Pick<ModuleDef, 'cacheKey' | 'instanceTypes' | 'messageTypes'>) {
  const client = useQueryClient();
  useEffect(
    () =>
      services.realtime.subscribe((message) => {
        for (const queryKey of refreshTargets(module, message)) void client.invalidateQueries({ queryKey });
      }),
    [services, client, module],
  );
}

export function ModuleScreen({ services, module, team, teamId }: { services: Services; module: ModuleDef; team: Team | undefined; teamId: string }) {
  const [search, setSearch] = useState(() => readView(searchStore(module.searchKey), teamId, browserStores()));
  const [selected, setSelected] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  useModuleRefresh(services, module);
  const filterStore = module.filters
    ? { key: module.filters.key, fallback: [] as string[], valid: (value: unknown): value is string[] => Array.isArray(value) && value.every((v) => typeof v === 'string') }
    : null;
  const [chosen, setChosen] = useState<string[]>(() => (filterStore ? readView(filterStore, teamId, browserStores()) : []));
  const toggle = (value: string) => {
    const next = chosen.includes(value) ? chosen.filter((v) => v !== value) : [...chosen, value];
    setChosen(next);
    if (filterStore) writeView(filterStore, teamId, next, browserStores());
  };
  const schema = pageOf(module.schema);
  const path = filteredPath(module, search, chosen);
  const list = useQuery({
    queryKey: [module.cacheKey, 'list', path],
    queryFn: () => services.product.productGet(path, schema),
  });
  if (module.flag && team && !team[module.flag]) return <div className="placeholder-app">{tc('module_not_enabled')}</div>;

  const rows: Row[] = (list.data?.results ?? []).map((record) => module.row(record as never));
  return (
    <div className="screen module-screen" data-module={module.cacheKey}>
      <aside className="day-column">
        <div className="day-header">
          <h1>{tc(module.titleKey)}</h1>
          {module.create && (
            <button className="button small" onClick={() => setCreating(true)}>
              {tc(module.create.labelKey)}
            </button>
          )}
        </div>
        <div className="module-search">
          <input
            className="text-input"
            type="search"
            value={search}
            placeholder={tc('ui_search')}
            aria-label={tc('ui_search')}
            onChange={(event) => {
              setSearch(event.target.value);
              writeView(searchStore(module.searchKey), teamId, event.target.value, browserStores());
            }}
          />
        </div>
        {module.filters && (
          <div className="chat-artifact-list module-filters" role="group" aria-label={tc('ui_filters')}>
            {module.filters.values.map((value) => (
              <button key={value} className="chip" aria-pressed={chosen.includes(value)} data-tone={chosen.includes(value) ? 'progress' : undefined} onClick={() => toggle(value)}>
                {statusText(module, value, cloudCatalogue.en, tc)}
              </button>
            ))}
          </div>
        )}
        <div className="day-list" data-testid="module-list">
          {list.isPending ? (
            <LoadingPanel />
          ) : list.isError ? (
            <LoadError text={tc('ui_load_error')} onRetry={() => void list.refetch()} />
          ) : rows.length === 0 ? (
            <div className="empty">{tc('ui_empty_list')}</div>
          ) : (
            rows.map((row) => (
              <button key={row.id} className="card item-card" data-testid="module-row" aria-selected={row.id === selected} onClick={() => setSelected(row.id)}>
                <span className="item-row">
                  <span className="item-title">{row.title}</span>
                  {row.marked && (
                    <span className="chip" data-tone="progress">
                      {module.markKey ? tc(module.markKey) : '•'}
                    </span>
                  )}
                  {row.status && <span className="chip">{statusText(module, row.status, cloudCatalogue.en, tc)}</span>}
                </span>
                {row.subtitle && <span className="item-meta">{row.subtitle}</span>}
              </button>
            ))
          )}
        </div>
      </aside>
      {creating && module.cacheKey === 'conversations' ? (
        <NewConversation services={services} onDone={(id) => (setCreating(false), id && setSelected(id))} />
      ) : creating && module.create ? (
        <CreateForm services={services} module={module} onDone={(id) => (setCreating(false), id && setSelected(id))} />
      ) : selected ? (
        <RecordView key={selected} services={services} module={module} id={selected} team={team} teamId={teamId} onGone={() => setSelected(null)} />
      ) : (
        <div className="placeholder-app">{tc('ui_pick_record')}</div>
      )}
    </div>
  );
}

function RecordView({ services, module, id, team, teamId, onGone }: { services: Services; module: ModuleDef; id: string; team: Team | undefined; teamId: string; onGone: () => void }) {
  const client = useQueryClient();
  const record = useQuery({ queryKey: [module.cacheKey, 'record', id], queryFn: () => services.product.productGet(module.recordPath(id), module.schema) });
  const [failure, setFailure] = useState<string | null>(null);
  const act = useMutation({
    mutationFn: async (action: ModuleDef['actions'][number]) => {
      if (action.confirm && !window.confirm(tc('ui_confirm'))) return null;
      await services.product.productSend(action.method, action.path(id), action.method === 'DELETE' ? undefined : (action.body ?? {}));
      return action;
    },
    onSuccess: (action) => {
      setFailure(null);
      if (!action) return;
      void client.invalidateQueries({ queryKey: [module.cacheKey, 'list'] });
      if (action.removes) onGone();
      else void client.invalidateQueries({ queryKey: [module.cacheKey, 'record', id] });
    },
    onError: (error) => setFailure(failureText(error)),
  });
  if (record.isPending) return <LoadingPanel />;
  if (record.isError) return <LoadError text={tc('ui_load_error')} onRetry={() => void record.refetch()} />;
  const data = record.data;
  const row = module.row(data as never);
  return (
    <section className="detail" data-testid="module-record">
      <h2>{row.title}</h2>
      <dl className="record-fields">
        {module.fields.map(([labelKey, read]) => {
          const value = read(data);
          if (value === null || value === undefined || value === '') return null;
          return (
            <div key={labelKey} className="record-field">
              <dt>{tc(labelKey)}</dt>
              <dd>{labelKey.endsWith('_status') ? statusText(module, String(value), cloudCatalogue.en, tc) : String(value)}</dd>
            </div>
          );
        })}
      </dl>
      <div className="dialog-actions record-actions">
        {module.actions
          .filter((action) => action.when?.(data) ?? true)
          .map((action) => (
            <button key={action.labelKey} className="button small" disabled={act.isPending} onClick={() => act.mutate(action)}>
              {tc(action.labelKey)}
            </button>
          ))}
        {module.downloads?.map((download) => (
          <button
            key={download.labelKey}
            className="button small"
            onClick={() => void services.product.productSave(download.path(id), download.name(data)).catch((error: unknown) => setFailure(failureText(error)))}
          >
            {tc(download.labelKey)}
          </button>
        ))}
      </div>
      {failure && (
        <p className="error-text" role="alert">
          {failure}
        </p>
      )}
      {module.cacheKey === 'contacts' && <ContactTabs services={services} contact={data as never} team={team} teamId={teamId} />}
      {module.cacheKey === 'conversations' ? <ConversationRecord services={services} record={data as never} /> : module.thread && <Thread services={services} module={module} id={id} />}
      {module.cacheKey === 'signatures' && data.status === 'preparation' && <SignaturePreparation services={services} id={id} />}
      {module.cacheKey === 'signatures' && <DocumentActions services={services} queryKey={[module.cacheKey, 'record', id, 'document-actions']} documentType="signature_request" documentId={id} />}
      {module.cacheKey === 'signatures' && data.status !== 'preparation' && Array.isArray(data.files) && (
        <FilePreviews services={services} files={(data.files as Array<{ id: string; name: string }>).map((f) => ({ ...f, path: `/signature-request/${q(id)}/files/${q(f.id)}/` }))} />
      )}
      {module.cacheKey === 'fax' && <FilePreviews services={services} files={[{ id, name: `${String(data.subject || id)}.pdf`, path: `/faxes/${q(id)}/download/` }]} />}
      {module.cacheKey === 'operations' && Array.isArray(data.files) && <OperationFiles services={services} operation={id} files={data.files as Array<{ id: string; name: string }>} />}
    </section>
  );
}

function OperationFiles({ services, operation, files }: { services: Services; operation: string; files: Array<{ id: string; name: string }> }) {
  const [editing, setEditing] = useState<string | null>(null);
  const [previewing, setPreviewing] = useState<string | null>(null);
  if (files.length === 0) return null;
  const file = files.find((f) => f.id === editing);
  const preview = files.find((f) => f.id === previewing);
  return (
    <div className="module-files">
      <h3 className="item-meta">{tc('operation_files')}</h3>
      <ul className="plain-list">
        {files.map((f) => (
          <li key={f.id}>
            {f.name}{' '}
            <button className="link-button" onClick={() => setEditing(editing === f.id ? null : f.id)}>
              {tc('pages_edit')}
            </button>{' '}
            <button className="link-button" aria-expanded={previewing === f.id} onClick={() => setPreviewing(previewing === f.id ? null : f.id)}>
              {previewing === f.id ? tc('pdf_preview_hide') : tc('pdf_preview')}
            </button>
          </li>
        ))}
      </ul>
      {file && <PageEditor key={file.id} services={services} operation={operation} file={file} />}
      {preview && <PdfPreview key={preview.id} services={services} path={`/operations/${q(operation)}/download-attachment/${q(preview.id)}/`} />}
    </div>
  );
}

function CreateForm({ services, module, onDone }: { services: Services; module: ModuleDef; onDone: (id: string | null) => void }) {
  const client = useQueryClient();
  const create = module.create!;
  const [values, setValues] = useState<Record<string, string>>({});
  const [files, setFiles] = useState<Picked[]>([]);
  const [skipped, setSkipped] = useState(0);
  const [failure, setFailure] = useState<string | null>(null);
  const request = createFields(create, values, files);
  const save = useMutation({
    mutationFn: () =>
      create.files
        ? services.product.productUpload(
            create.path,
            request.fields,
            files.map((file) => ({ field: create.files!.field, filename: file.name, contentType: file.name.toLowerCase().endsWith('.pdf') ? 'application/pdf' : undefined, path: file.path })),
            module.schema,
          )
        : services.product.productSend('POST', create.path, request.fields, module.schema),
    onSuccess: (record) => {
      void client.invalidateQueries({ queryKey: [module.cacheKey, 'list'] });
      onDone(record.id);
    },
    onError: (error) => setFailure(failureText(error)),
  });
  const pick = async () => {
    const fileRule = create.files!;
    try {
      const picked = await services.bridge.pickFiles([{ name: tc(fileRule.labelKey), extensions: [...fileRule.extensions] }], tc(fileRule.labelKey));
      const next = acceptPicked(files, picked, fileRule.extensions);
      setFiles(next.files);
      setSkipped(next.skipped);
    } catch (error) {
      setFailure(failureText(error));
    }
  };
  const missing = request.missing.length > 0;
  return (
    <form
      className="detail"
      onSubmit={(event) => {
        event.preventDefault();
        if (!missing) save.mutate();
      }}
    >
      <h2>{tc(create.labelKey)}</h2>
      {create.fields.map((field) => (
        <label key={field.name} className="field">
          <span>{tc(field.labelKey)}</span>
          <input className="text-input" type={field.type ?? 'text'} value={values[field.name] ?? ''} onChange={(event) => setValues({ ...values, [field.name]: event.target.value })} />
        </label>
      ))}
      {create.files && (
        <div className="field create-files" data-testid="create-files">
          <button type="button" className="button small" onClick={() => void pick()}>
            {tc(create.files.labelKey)}
          </button>
          <PickedFiles files={files} onChange={setFiles} />
          {skipped > 0 && <span className="item-meta">{tc('ui_files_skipped', { count: skipped })}</span>}
        </div>
      )}
      {failure && <p className="error-text">{failure}</p>}
      <div className="dialog-actions">
        <button type="button" className="button small" onClick={() => onDone(null)}>
          {tc('ui_cancel')}
        </button>
        <button type="submit" className="button small primary" disabled={missing || save.isPending}>
          {tc(create.submitKey ?? 'ui_save')}
        </button>
      </div>
    </form>
  );
}
