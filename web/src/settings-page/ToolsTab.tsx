// The tools tab: the local tool servers (catalogue, configured servers, tool-call log) and the
// secrets they may use.
import { useCallback, useEffect, useMemo, useState } from 'react';
import type { Services } from '../app/services';
import { errorText } from '../api/errors';
import { useBackendEvent } from '../backend/use-backend-event';
import { formatDate } from '../i18n/format';
import { language, t } from '../i18n';
import { dialog, opener } from '../ipc';
import { isMac, isWindows } from '../platform';
import type { DesktopSettings, SecretAlias } from '../settings/settings';
import { useStore } from '../ui/components';
import { addGrant, browserGrantTemplate, GRANT_AUTH_MODES, checkAlias, checkCatalogLimits, checkFieldNames, httpGrant, parseAliasList, type HttpGrantForm, type Refusal } from './credentials';
import { JsonEditor, parseObject } from './JsonEditor';
import { catalogChangeDeps, changeToNative, entryFields, nativeChangeKind, nativeChangeRequest, outcomeKey, type NativeChangeRequest } from './native-change';
import { OnePasswordAdd } from './OnePasswordAdd';
import { choiceLabelKey, TOOLS_SUB_TABS } from './model';
import { Card, ClearLog, Failure, type Apply } from './parts';
import {
  addCatalogTool,
  catalogTextKey,
  customServer,
  editCatalogParams,
  installGuide,
  normaliseTags,
  readServers,
  removeServer,
  RUNTIME_PAGES,
  TOOL_CATALOG,
  toggleExposed,
  type CatalogParam,
  type CatalogRow,
  type McpServerConfig,
  type Os,
  type Runtime,
} from './tool-catalog';
import { setScreenshotConsent, vaultCalls } from './vault-calls';

type SubTab = 'catalog' | 'tools' | 'auth';
interface ToolsProps {
  services: Services;
  settings: DesktopSettings | null;
  update(change: Partial<DesktopSettings>): void;
  apply: Apply;
  subTab: SubTab;
  setSubTab(tab: SubTab): void;
}

const refusalText = (refusal: Refusal) => t(refusal.key, refusal.params);
const RUNTIME_NAMES: Record<Runtime, string> = { node: 'Node.js', uv: 'uv' };
const paramLabel = (row: CatalogRow, name: string) => {
  const param = row.params.find((p) => p.name === name);
  return param ? t(param.labelKey) : name;
};
const userOs = (): Os => (isMac() ? 'mac' : isWindows() ? 'windows' : 'linux');

export function ToolsTab(props: ToolsProps) {
  const { services, settings, apply } = props;
  const [consentError, setConsentError] = useState<string | null>(null);
  const on = settings?.edgeToolsEnabled ?? false;
  const setScreenshots = async (enabled: boolean) => {
    apply({ kind: 'toggle', field: 'edgeScreenshotEnabled', value: enabled });
    setConsentError(null);
    try {
      await setScreenshotConsent(services.invoke, enabled && on);
    } catch (error) {
      setConsentError(errorText(error));
    }
  };
  return (
    <div className="settings-cards">
      <Card title={t('settings.tools_title')} testId="tools">
        <label className="settings-check">
          <input type="checkbox" checked={on} onChange={(e) => apply({ kind: 'toggle', field: 'edgeToolsEnabled', value: e.target.checked })} />
          <span>
            <strong>{t('settings.tools_enable')}</strong>
            <span className="hint">{t('settings.tools_enable_desc')}</span>
          </span>
        </label>
        {on && (
          <label className="settings-check">
            <input type="checkbox" checked={settings?.edgeScreenshotEnabled ?? false} onChange={(e) => void setScreenshots(e.target.checked)} />
            <span>
              <strong>{t('settings.tools_screenshot')}</strong>
              <span className="hint">{t('settings.tools_screenshot_desc')}</span>
            </span>
          </label>
        )}
        <Failure text={consentError} />
      </Card>
      {on && (
        <>
          <div className="tabs" role="tablist">
            {TOOLS_SUB_TABS.map((id) => (
              <button key={id} role="tab" className="tab" aria-selected={props.subTab === id} onClick={() => props.setSubTab(id)}>
                {t(choiceLabelKey.toolsTab(id))}
              </button>
            ))}
          </div>
          {props.subTab === 'catalog' && <CatalogPane {...props} />}
          {props.subTab === 'tools' && <ServersPane {...props} />}
          {props.subTab === 'auth' && <CredentialsPane {...props} />}
        </>
      )}
    </div>
  );
}

function useServers(props: ToolsProps): [McpServerConfig[], (next: McpServerConfig[]) => void] {
  const servers = useMemo(() => readServers(props.settings?.edgeMcpServers), [props.settings?.edgeMcpServers]);
  return [servers, (next) => props.update({ edgeMcpServers: next })];
}

function ParamForm(props: {
  params: CatalogParam[];
  initial?: Record<string, string>;
  keepHint?: boolean;
  onSubmit(values: Record<string, string>): void;
  onCancel(): void;
}) {
  const [values, setValues] = useState<Record<string, string>>(props.initial ?? {});
  const missing = props.params.some((p) => p.required && p.kind !== 'secret' && !(values[p.name] ?? '').trim());
  const missingSecret = !props.keepHint && props.params.some((p) => p.required && p.kind === 'secret' && !(values[p.name] ?? ''));
  return (
    <form
      className="settings-form"
      onSubmit={(e) => {
        e.preventDefault();
        const sent = values;
        // Secrets leave the form once sent.
        setValues({});
        props.onSubmit(sent);
      }}
    >
      {props.params.map((param) => (
        <label key={param.name} className="field">
          <span>{t(param.labelKey)}</span>
          <input
            name={param.name}
            type={param.kind === 'secret' ? 'password' : 'text'}
            autoComplete="off"
            value={values[param.name] ?? ''}
            onChange={(e) => setValues((v) => ({ ...v, [param.name]: e.target.value }))}
          />
          {param.kind === 'secret' && props.keepHint && <span className="hint">{t('catalog.secret_keep_hint')}</span>}
        </label>
      ))}
      <div className="settings-actions">
        <button type="button" className="button small" onClick={props.onCancel}>
          {t('common.cancel')}
        </button>
        <button type="submit" className="button small primary" disabled={missing || missingSecret}>
          {t('catalog.save')}
        </button>
      </div>
    </form>
  );
}

function CatalogPane(props: ToolsProps) {
  const { services } = props;
  const [servers, save] = useServers(props);
  const [runtimes, setRuntimes] = useState<Record<Runtime, boolean | null>>({ node: null, uv: null });
  const [form, setForm] = useState<{ row: CatalogRow; resolve(values: Record<string, string> | null): void } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    for (const runtime of ['node', 'uv'] as const)
      services.invoke<{ installed?: boolean }>('tools_check_runtime', { runtime }).then(
        (status) => setRuntimes((all) => ({ ...all, [runtime]: status?.installed === true })),
        () => setRuntimes((all) => ({ ...all, [runtime]: false })),
      );
  }, [services]);
  const add = async (row: CatalogRow) => {
    setError(null);
    try {
      const server = await addCatalogTool(row, {
        pickFolder: async (param) => {
          const picked = await dialog.open({ directory: true, title: t(param.labelKey) });
          return typeof picked === 'string' ? picked : null;
        },
        askForm: () => new Promise((resolve) => setForm({ row, resolve })),
        keychainSet: async (key, value) => void (await services.invoke('keychain_set', { key, value })),
        newId: () => crypto.randomUUID(),
      });
      if (server) save([...servers, server]);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setForm(null);
    }
  };
  const remove = async (row: CatalogRow) => {
    let next = servers;
    for (const server of servers.filter((s) => s.catalogId === row.id)) next = await removeServer(next, server.id, (key) => services.invoke('keychain_delete', { key }).then(() => {}));
    save(next);
  };
  const missing = (['node', 'uv'] as const).filter((runtime) => runtimes[runtime] === false);
  return (
    <>
      {missing.map((runtime) => (
        <InstallGuide key={runtime} runtime={runtime} />
      ))}
      <div className="catalog-grid">
        {TOOL_CATALOG.map((row) => {
          const added = servers.some((s) => s.catalogId === row.id);
          return (
            <section key={row.id} className="card settings-card catalog-card" data-catalog={row.id}>
              <h2>
                {row.name} <span className="badge">{t(row.categoryKey)}</span>
              </h2>
              <p className="catalog-tagline">{t(catalogTextKey(row, 'tagline'))}</p>
              <p className="hint catalog-desc">{t(catalogTextKey(row, 'desc'))}</p>
              <p className="hint catalog-example">{t('catalog.try_prompt', { prompt: t(catalogTextKey(row, 'example')) })}</p>
              {runtimes[row.runtime] === false && <p className="hint">{'⚠ ' + t('catalog.runtime_required_short', { name: RUNTIME_NAMES[row.runtime] })}</p>}
              {row.setupUrl && (
                <>
                  <p className="hint">{t(catalogTextKey(row, 'setup'))}</p>
                  <button className="link-button" onClick={() => void opener.openUrl(row.setupUrl!)}>
                    {t('catalog.setup_hint')}
                  </button>
                </>
              )}
              {form?.row.id === row.id ? (
                <ParamForm params={row.params.filter((p) => p.kind !== 'folder')} onSubmit={(values) => form.resolve(values)} onCancel={() => form.resolve(null)} />
              ) : added ? (
                <div className="settings-actions">
                  <span className="hint">{'✓ ' + t('catalog.added')}</span>
                  <button className="button small danger" onClick={() => void remove(row)}>
                    {t('settings.mcp_remove')}
                  </button>
                </div>
              ) : (
                <button className="button small primary" disabled={form !== null} onClick={() => void add(row)}>
                  {t('settings.mcp_add')}
                </button>
              )}
            </section>
          );
        })}
      </div>
      <Failure text={error} />
    </>
  );
}

function InstallGuide({ runtime }: { runtime: Runtime }) {
  const [copied, setCopied] = useState<string | null>(null);
  const copy = (command: string) => {
    void navigator.clipboard?.writeText(command).catch(() => {});
    setCopied(command);
    window.setTimeout(() => setCopied((current) => (current === command ? null : current)), 1500);
  };
  return (
    <section className="card settings-card" data-runtime-missing={runtime}>
      <p className="settings-error">{t('catalog.runtime_missing', { name: RUNTIME_NAMES[runtime] })}</p>
      <p className="hint">{t('catalog.install_with')}</p>
      {installGuide(runtime, userOs()).map((row) => (
        <div key={row.os} className="settings-row">
          <span className="settings-label">{t(choiceLabelKey.os(row.os))}</span>
          <code className="settings-grow">{row.command}</code>
          <button className="button small" onClick={() => copy(row.command)}>
            {copied === row.command ? t('common.copied') : t('common.copy')}
          </button>
        </div>
      ))}
      <button className="link-button" onClick={() => void opener.openUrl(RUNTIME_PAGES[runtime])}>
        {t('catalog.runtime_download')}
      </button>
    </section>
  );
}

interface ServerStatus {
  id: string;
  running: boolean;
  error: string | null;
}
interface ToolInfo {
  server: string;
  name: string;
  description?: string;
}

function ServersPane(props: ToolsProps) {
  const { services } = props;
  const [servers, save] = useServers(props);
  const [status, setStatus] = useState<ServerStatus[]>([]);
  const [tools, setTools] = useState<ToolInfo[]>([]);
  const [custom, setCustom] = useState({ name: '', command: '', args: '' });
  const [editing, setEditing] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const read = () => {
      services.invoke<ServerStatus[]>('mcp_server_status').then((s) => live && setStatus(Array.isArray(s) ? s : []), () => {});
      services.invoke<ToolInfo[]>('mcp_list_tools').then((list) => live && setTools(Array.isArray(list) ? list : []), () => {});
    };
    read();
    const every = window.setInterval(read, 2500);
    return () => {
      live = false;
      window.clearInterval(every);
    };
  }, [services]);
  const change = (id: string, patch: (s: McpServerConfig) => McpServerConfig) => save(servers.map((s) => (s.id === id ? patch(s) : s)));
  return (
    <>
      {servers.length === 0 && <p className="hint">{t('settings.mcp_empty')}</p>}
      {servers.map((server) => {
        const state = status.find((s) => s.id === server.id);
        const own = tools.filter((tool) => tool.server === server.id);
        const exposed = server.tools === undefined ? own.length : own.filter((tool) => server.tools!.includes(tool.name)).length;
        const row = TOOL_CATALOG.find((r) => r.id === server.catalogId);
        return (
          <section key={server.id} className="card settings-card" data-server={server.name}>
            <div className="settings-row">
              <span
                className="status-dot-small"
                role="img"
                data-state={state?.error ? 'error' : state?.running ? 'running' : 'idle'}
                aria-label={t(state?.error ? 'settings.mcp_status_error' : state?.running ? 'settings.mcp_status_running' : 'settings.mcp_status_idle')}
                title={state?.error ?? undefined}
              />
              <input type="checkbox" aria-label={server.name} checked={server.enabled} onChange={(e) => change(server.id, (s) => ({ ...s, enabled: e.target.checked }))} />
              <strong className="settings-grow">{server.name}</strong>
              <button className="button small danger" onClick={() => void removeServer(servers, server.id, (key) => services.invoke('keychain_delete', { key }).then(() => {})).then(save)}>
                {t('settings.mcp_remove')}
              </button>
            </div>
            <code className="settings-path">{[server.command, ...server.args].join(' ')}</code>
            {state?.error && <p className="settings-error">{state.error}</p>}
            {row && row.params.length > 0 && (
              <div className="settings-row">
                <span className="hint settings-grow">{Object.entries(server.paramValues ?? {}).map(([k, v]) => `${paramLabel(row, k)}: ${v}`).join(' · ')}</span>
                {row.params.some((p) => p.kind !== 'folder') && (
                  <button className="button small" onClick={() => setEditing(server.id)}>
                    {t('catalog.edit_params')}
                  </button>
                )}
              </div>
            )}
            {editing === server.id && row && (
              <ParamForm
                params={row.params.filter((p) => p.kind !== 'folder')}
                keepHint
                initial={server.paramValues}
                onCancel={() => setEditing(null)}
                onSubmit={(values) => {
                  setEditing(null);
                  void editCatalogParams(server, row, values, async (key, value) => void (await services.invoke('keychain_set', { key, value }))).then(
                    (edited) => (edited ? change(server.id, () => edited) : setError(t('catalog.params_required'))),
                    (failure) => setError(errorText(failure)),
                  );
                }}
              />
            )}
            <details>
              <summary>{t('settings.mcp_protected_browser')}</summary>
              <JsonEditor
                title={t('settings.mcp_protected_browser')}
                value={server.protected_browser ?? { playwright_module: '', headless: true, certificate_spki: [] }}
                parse={parseObject}
                validate={(value) => vaultCalls(services.invoke).validateBrowserConfig(value)}
                apply={(value) => change(server.id, (s) => ({ ...s, protected_browser: value as McpServerConfig['protected_browser'] }))}
                testId="protected-browser"
              />
            </details>
            <label className="field">
              <span>{t('settings.mcp_tags')}</span>
              <input defaultValue={(server.tags ?? []).join(', ')} onBlur={(e) => change(server.id, (s) => ({ ...s, tags: normaliseTags(e.target.value) }))} />
            </label>
            <span className="hint">{t('settings.mcp_tools_exposed', { exposed, total: own.length })}</span>
            <div className="tool-list">
              {own.map((tool) => (
                <label key={tool.name} className="settings-check" title={tool.description}>
                  <input
                    type="checkbox"
                    checked={server.tools === undefined || server.tools.includes(tool.name)}
                    onChange={(e) =>
                      change(server.id, (s) => {
                        const next = toggleExposed(s.tools, own.map((x) => x.name), tool.name, e.target.checked);
                        const { tools: _, ...rest } = s;
                        return next === undefined ? rest : { ...rest, tools: next };
                      })
                    }
                  />
                  <span>{tool.name}</span>
                </label>
              ))}
            </div>
          </section>
        );
      })}
      <section className="card settings-card" data-card="custom-server">
        <h2>{t('settings.mcp_custom')}</h2>
        <div className="settings-row">
          <label className="field">
            <span>{t('settings.mcp_name')}</span>
            <input value={custom.name} onChange={(e) => setCustom({ ...custom, name: e.target.value })} />
          </label>
          <label className="field">
            <span>{t('settings.mcp_command')}</span>
            <input value={custom.command} onChange={(e) => setCustom({ ...custom, command: e.target.value })} />
          </label>
          <label className="field settings-grow">
            <span>{t('settings.mcp_args')}</span>
            <input value={custom.args} onChange={(e) => setCustom({ ...custom, args: e.target.value })} />
          </label>
        </div>
        <button
          className="button small primary"
          disabled={custom.command.trim() === ''}
          onClick={() => {
            const server = customServer(custom, crypto.randomUUID());
            if (!server) return;
            save([...servers, server]);
            setCustom({ name: '', command: '', args: '' });
          }}
        >
          {t('settings.mcp_add')}
        </button>
      </section>
      <Failure text={error} />
      <ToolCallLog services={services} />
    </>
  );
}

function ToolCallLog({ services }: { services: Services }) {
  const [, setVersion] = useState(0);
  useBackendEvent('zarn://tool-call', () => setVersion((v) => v + 1));
  const journal = services.journals.byKind.tool;
  const rows = journal.records.map((record) => {
    const e = (record.entry ?? {}) as { tool?: string; status?: string; error?: string; durationMs?: number; duration_ms?: number; at?: number };
    return { at: e.at ?? record.ts, tool: e.tool ?? '', ok: e.status === 'ok', error: e.error ?? '', ms: e.durationMs ?? e.duration_ms ?? 0 };
  });
  return (
    <section className="card settings-card" data-card="tool-log">
      <h2>{t('settings.tools_log', { count: rows.length })}</h2>
      {rows.length > 0 && (
        <table className="settings-table">
          <thead>
            <tr>
              <th>{t('activity.col_time')}</th>
              <th>{t('activity.col_tool')}</th>
              <th>{t('activity.col_status')}</th>
              <th>{t('activity.col_duration')}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row, index) => (
              <tr key={index}>
                <td>{formatDate(language, 'clock', row.at)}</td>
                <td>{row.tool}</td>
                <td title={row.ok ? undefined : row.error}>{row.ok ? '✓' : '✗'}</td>
                <td>{`${row.ms} ms`}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <ClearLog journal={journal} label={t('settings.tools_log_clear')} cleared={() => setVersion((v) => v + 1)} />
    </section>
  );
}

function CredentialsPane(props: ToolsProps) {
  const { services, settings, update } = props;
  const catalog = services.catalog;
  // The store's methods read its private fields: subscribe through the store itself.
  const subscribe = useCallback((listener: () => void) => catalog.subscribe(listener), [catalog]);
  const snapshot = useStore(subscribe, () => catalog.snapshot);
  const storeError = useStore(subscribe, () => catalog.error);
  const [failed, setFailed] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const aliases = settings?.secretAliases ?? [];
  const vault = vaultCalls(services.invoke);
  const mutate = async (command: string, args: Record<string, unknown>) => {
    setFailed(null);
    try {
      const next = await catalog.mutate(command, args, aliases);
      update({ secretAliases: next.aliases });
    } catch (error) {
      // A refused or stale change reloads the catalog instead of overwriting it.
      setFailed(errorText(error));
      update({ secretAliases: await catalog.load(aliases) });
    }
  };
  const saveList = async (next: SecretAlias[]) => {
    const limit = checkCatalogLimits(next);
    if (limit) {
      setRefusal(refusalText(limit));
      return;
    }
    setRefusal(null);
    await mutate('secrets_catalog_save', { aliases: next });
  };
  const [native, setNative] = useState<{ alias: string; label: string; fields: Array<{ name: string; value: string }> } | null>(null);
  const addNative = async () => {
    if (!native) return;
    const aliasRefusal = checkAlias(native.alias, 'native', aliases);
    const fieldRefusal = checkFieldNames(native.fields.map((f) => f.name));
    if (aliasRefusal || fieldRefusal) {
      setRefusal(refusalText((aliasRefusal ?? fieldRefusal)!));
      return;
    }
    if (aliases.length >= 256) {
      setRefusal(t('settings.secrets_limit_entries', { max: 256 }));
      return;
    }
    const values = Object.fromEntries(native.fields.map((f) => [f.name.trim(), f.value]));
    setNative(null);
    setRefusal(null);
    await mutate('secrets_native_store', { alias: native.alias, label: native.label.trim() || null, values });
  };
  const [opAdding, setOpAdding] = useState(false);
  const [grantsOf, setGrantsOf] = useState<string | null>(null);
  const [changing, setChanging] = useState<SecretAlias | null>(null);
  const [changeNote, setChangeNote] = useState<{ text: string; failed: boolean } | null>(null);
  const changeValues = async (entry: SecretAlias, request: NativeChangeRequest) => {
    setChangeNote(null);
    const kind = nativeChangeKind(entry);
    const outcome = await changeToNative(entry, request, catalogChangeDeps(catalog, aliases, errorText));
    // Without a catalog read back the list keeps its last good state.
    if (outcome.kind !== 'unknown') update({ secretAliases: outcome.aliases });
    const params = { name: `secret://${String(entry.alias)}`, message: 'error' in outcome ? outcome.error : '' };
    setChangeNote({ text: t(outcomeKey(kind, outcome.kind), params), failed: outcome.kind !== 'done' });
  };
  const showError = failed !== null || storeError !== null;
  return (
    <>
      <section className="card settings-card" data-card="credentials">
        <h2>{t('settings.secrets_title')}</h2>
        {showError && <p className="settings-error">{t('settings.secrets_catalog_error') + (failed ? ` ${failed}` : '')}</p>}
        {typeof snapshot?.validation_error === 'string' && (
          <p className="settings-error">
            {t('settings.secrets_catalog_invalid')} {snapshot.validation_error}
          </p>
        )}
        {snapshot?.cleanup_pending === true && <p className="hint">{t('settings.secrets_cleanup_pending')}</p>}
        {aliases.length === 0 ? (
          <p className="hint">{t('settings.secrets_empty')}</p>
        ) : (
          <table className="settings-table">
            <thead>
              <tr>
                <th>{t('settings.secrets_col_reference')}</th>
                <th>{t('settings.secrets_label')}</th>
                <th>{t('settings.secrets_col_provider')}</th>
                <th>{t('settings.secrets_col_fields')}</th>
                <th>{t('settings.secrets_col_state')}</th>
                <th>{t('settings.secrets_col_grants')}</th>
                <th />
                <th />
              </tr>
            </thead>
            <tbody>
              {aliases.map((entry) => {
                const e = entry as { alias?: string; label?: string; account?: string; accountLabel?: string; provider?: string; locator?: string; fields?: unknown[] };
                const account = e.accountLabel ?? e.account;
                return (
                  <tr key={String(e.alias)} data-alias={e.alias}>
                    <td>
                      <code>{`secret://${e.alias}/…`}</code>
                    </td>
                    <td>
                      {e.label ?? ''}
                      {account && <span className="hint">{` · ${account}`}</span>}
                    </td>
                    <td>{e.provider === 'one_password' ? t('settings.secrets_provider_one_password') : t('settings.secrets_provider_native')}</td>
                    <td>{entryFields(entry).join(', ')}</td>
                    <td>{e.locator ? t('settings.secrets_configured') : t('settings.secrets_not_configured')}</td>
                    <td>
                      <button className="link-button" onClick={() => setGrantsOf(grantsOf === e.alias ? null : (e.alias ?? null))}>
                        {t('settings.secrets_grants', { count: entry.usages.length })}
                      </button>
                    </td>
                    <td>
                      <button
                        className="button small"
                        onClick={() => {
                          setChangeNote(null);
                          setChanging(entry);
                        }}
                      >
                        {t(nativeChangeKind(entry) === 'replace' ? 'settings.secrets_replace' : 'settings.secrets_move')}
                      </button>
                    </td>
                    <td>
                      <button
                        className="button small danger"
                        onClick={() =>
                          void (e.provider === 'one_password'
                            ? saveList(aliases.filter((a) => a !== entry))
                            : mutate('secrets_native_remove', { alias: e.alias }))
                        }
                      >
                        {t('settings.mcp_remove')}
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
        <div className="settings-actions">
          <button className="button small" onClick={() => setNative({ alias: '', label: '', fields: [{ name: 'token', value: '' }] })}>
            {t('settings.secrets_add_native')}
          </button>
          <button className="button small" onClick={() => setOpAdding(true)}>
            {t('settings.secrets_add_op')}
          </button>
          <button className="button small" onClick={() => void catalog.load(aliases).then((next) => update({ secretAliases: next }))}>
            {t('settings.secrets_catalog_reload')}
          </button>
          <button
            className="button small"
            onClick={() => void mutate('secrets_native_recover', {})}
          >
            {t('settings.secrets_native_recover')}
          </button>
        </div>
        {grantsOf && aliases.some((a) => a.alias === grantsOf) && (
          <Grants
            entry={aliases.find((a) => a.alias === grantsOf)!}
            servers={readServers(settings?.edgeMcpServers).filter((server) => server.protected_browser)}
            save={async (entry) => {
              const next = aliases.map((a) => (a.alias === entry.alias ? entry : a));
              await vault.validateCatalog(next);
              await saveList(next);
            }}
          />
        )}
        {changing && (
          <NativeChangeForm
            key={String(changing.alias)}
            entry={changing}
            close={() => setChanging(null)}
            send={(request) => {
              setChanging(null);
              void changeValues(changing, request);
            }}
          />
        )}
        {changeNote && (
          <p className={changeNote.failed ? 'settings-error' : 'hint'} role={changeNote.failed ? 'alert' : 'status'} data-change-note>
            {changeNote.text}
          </p>
        )}
        {opAdding && <OnePasswordAdd invoke={services.invoke} aliases={aliases} save={saveList} close={() => setOpAdding(false)} />}
        <Failure text={refusal} />
        {native && (
          <form
            className="settings-form"
            onSubmit={(e) => {
              e.preventDefault();
              void addNative();
            }}
          >
            <label className="field">
              <span>{t('settings.secrets_alias')}</span>
              <input value={native.alias} onChange={(e) => setNative({ ...native, alias: e.target.value })} />
            </label>
            <label className="field">
              <span>{t('settings.secrets_label')}</span>
              <input value={native.label} onChange={(e) => setNative({ ...native, label: e.target.value })} />
            </label>
            {native.fields.map((field, index) => (
              <div key={index} className="settings-row">
                <input
                  aria-label={t('settings.secrets_field_name')}
                  value={field.name}
                  onChange={(e) => setNative({ ...native, fields: native.fields.map((f, i) => (i === index ? { ...f, name: e.target.value } : f)) })}
                />
                <input
                  aria-label={t('settings.secrets_field_value')}
                  type="password"
                  autoComplete="off"
                  value={field.value}
                  onChange={(e) => setNative({ ...native, fields: native.fields.map((f, i) => (i === index ? { ...f, value: e.target.value } : f)) })}
                />
              </div>
            ))}
            <div className="settings-actions">
              <button type="button" className="button small" onClick={() => setNative({ ...native, fields: [...native.fields, { name: '', value: '' }] })}>
                {t('settings.secrets_add_field')}
              </button>
              <button type="button" className="button small" onClick={() => setNative(null)}>
                {t('common.cancel')}
              </button>
              <button type="submit" className="button small primary">
                {t('catalog.save')}
              </button>
            </div>
          </form>
        )}
      </section>
      <section className="card settings-card" data-card="catalog-json">
        <JsonEditor title={t('settings.secrets_json_title')} value={aliases} parse={parseAliasList} validate={(value) => vault.validateCatalog(value)} apply={(value) => saveList(value)} testId="catalog" />
      </section>
    </>
  );
}

/**
 * New values for a credential's own fields, typed hidden: the replacement of a native entry or the
 * move of a 1Password entry to this computer. Saving asks for a confirmation that says what is kept
 * and what is deleted; the values leave the form when they are sent.
 */
function NativeChangeForm(props: { entry: SecretAlias; close(): void; send(request: NativeChangeRequest): void }) {
  const { entry } = props;
  const kind = nativeChangeKind(entry);
  const fields = entryFields(entry);
  const [label, setLabel] = useState(typeof entry.label === 'string' ? entry.label : '');
  const [values, setValues] = useState<Record<string, string>>({});
  const [confirming, setConfirming] = useState<NativeChangeRequest | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const name = `secret://${String(entry.alias)}`;
  return (
    <form
      className="settings-form"
      data-native-change={String(entry.alias)}
      onSubmit={(e) => {
        e.preventDefault();
        const request = nativeChangeRequest(entry, { label, values });
        if ('key' in request) {
          setRefusal(refusalText(request));
          return;
        }
        setRefusal(null);
        setConfirming(request);
      }}
    >
      <strong>{t(kind === 'replace' ? 'settings.secrets_replace_title' : 'settings.secrets_move_title', { name })}</strong>
      <label className="field">
        <span>{t('settings.secrets_label')}</span>
        <input value={label} onChange={(e) => setLabel(e.target.value)} />
      </label>
      {fields.map((field) => (
        <label key={field} className="field">
          <span>{field}</span>
          <input type="password" autoComplete="off" value={values[field] ?? ''} onChange={(e) => setValues((all) => ({ ...all, [field]: e.target.value }))} />
        </label>
      ))}
      <Failure text={refusal} />
      {confirming ? (
        <div className="settings-confirm" role="alertdialog" aria-label={t(kind === 'replace' ? 'settings.secrets_replace_title' : 'settings.secrets_move_title', { name })}>
          <p className="hint">{t(kind === 'replace' ? 'settings.secrets_replace_confirm' : 'settings.secrets_move_confirm')}</p>
          <div className="settings-actions">
            <button type="button" className="button small" onClick={() => setConfirming(null)}>
              {t('common.cancel')}
            </button>
            <button
              type="button"
              className="button small primary"
              onClick={() => {
                const request = confirming;
                // The typed values leave the form once sent.
                setValues({});
                setConfirming(null);
                props.send(request);
              }}
            >
              {t(kind === 'replace' ? 'settings.secrets_replace' : 'settings.secrets_move')}
            </button>
          </div>
        </div>
      ) : (
        <div className="settings-actions">
          <button type="button" className="button small" onClick={props.close}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="button small primary">
            {t('catalog.save')}
          </button>
        </div>
      )}
    </form>
  );
}

const EMPTY_GRANT: HttpGrantForm = {
  origin: '',
  paths: '',
  methods: '',
  auth: 'bearer',
  field: '',
  header: '',
  usernameField: '',
  passwordField: '',
  extraHeaders: '',
  allowPrivate: false,
  extraCa: '',
};

/** An entry's usage grants: listed with a revoke each, an HTTP grant form and a browser grant editor. */
function Grants(props: { entry: SecretAlias; servers: McpServerConfig[]; save(entry: SecretAlias): Promise<void> }) {
  const { entry } = props;
  const [form, setForm] = useState<HttpGrantForm>(EMPTY_GRANT);
  const [error, setError] = useState<string | null>(null);
  const submit = async (grant: unknown) => {
    setError(null);
    const next = addGrant(entry, grant);
    if ('key' in next && !('alias' in next)) {
      setError(refusalText(next as Refusal));
      return;
    }
    try {
      await props.save(next as SecretAlias);
      setForm(EMPTY_GRANT);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const field = (key: keyof HttpGrantForm, label: string) => (
    <label className="field">
      <span>{label}</span>
      <input value={String(form[key])} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </label>
  );
  return (
    <div className="settings-form" data-grants={String(entry.alias)}>
      {entry.usages.map((usage, index) => (
        <div key={index} className="settings-row">
          <code className="settings-grow settings-path">{JSON.stringify(usage)}</code>
          <button className="button small danger" onClick={() => void props.save({ ...entry, usages: entry.usages.filter((_, i) => i !== index) }).catch((f) => setError(errorText(f)))}>
            {t('settings.secrets_grant_revoke')}
          </button>
        </div>
      ))}
      <strong>{t('settings.secrets_grant_http')}</strong>
      {field('origin', t('settings.secrets_grant_origin'))}
      <label className="field">
        <span>{t('settings.secrets_grant_paths')}</span>
        <textarea rows={2} value={form.paths} onChange={(e) => setForm({ ...form, paths: e.target.value })} />
      </label>
      {field('methods', t('settings.secrets_grant_methods'))}
      <label className="field">
        <span>{t('settings.secrets_grant_auth')}</span>
        <select value={form.auth} onChange={(e) => setForm({ ...form, auth: e.target.value as HttpGrantForm['auth'] })}>
          {GRANT_AUTH_MODES.map((mode) => (
            <option key={mode} value={mode}>
              {t(choiceLabelKey.grantAuth(mode))}
            </option>
          ))}
        </select>
      </label>
      {form.auth !== 'basic' && field('field', t('settings.secrets_field_name'))}
      {form.auth === 'header' && field('header', t('settings.secrets_grant_header'))}
      {form.auth === 'basic' && field('usernameField', t('settings.secrets_grant_username_field'))}
      {form.auth === 'basic' && field('passwordField', t('settings.secrets_grant_password_field'))}
      {field('extraHeaders', t('settings.secrets_grant_extra_headers'))}
      <label className="settings-check">
        <input type="checkbox" checked={form.allowPrivate} onChange={(e) => setForm({ ...form, allowPrivate: e.target.checked })} />
        <span>{t('settings.secrets_grant_private')}</span>
      </label>
      <label className="field">
        <span>{t('settings.secrets_grant_ca')}</span>
        <textarea rows={2} value={form.extraCa} onChange={(e) => setForm({ ...form, extraCa: e.target.value })} />
      </label>
      <div className="settings-actions">
        <button className="button small primary" disabled={form.origin.trim() === ''} onClick={() => void submit(httpGrant(form))}>
          {t('settings.secrets_grant_add')}
        </button>
      </div>
      {props.servers.length > 0 && (
        <JsonEditor
          title={t('settings.secrets_grant_browser')}
          value={browserGrantTemplate(props.servers[0].id)}
          parse={parseObject}
          validate={async () => undefined}
          apply={(grant) => submit(grant)}
          testId="browser-grant"
        />
      )}
      <Failure text={error} />
    </div>
  );
}
