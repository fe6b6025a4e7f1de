// The inference tab: this device and its cloud agents, the system, the local model, local
// transcription and their activity logs.
import { useEffect, useState } from 'react';
import type { AppState } from '../app/session-controller';
import type { Services } from '../app/services';
import { errorText } from '../api/errors';
import { useBackendEvent } from '../backend/use-backend-event';
import { formatDate } from '../i18n/format';
import { language, t } from '../i18n';
import { Channel } from '../ipc';
import type { DesktopSettings } from '../settings/settings';
import {
  chosenModel,
  deviceAgents,
  fitNote,
  inferenceCells,
  linkStatusKey,
  memoryGb,
  modelGb,
  readInferenceEntry,
  readModelCatalog,
  readTranscribeEntry,
  transcribeCells,
  type CatalogModel,
  type CloudAgent,
  type SystemInfo,
} from './inference';
import { ACTIVITY_LOG_TABS, choiceLabelKey, CONTEXT_SIZES, FLASH_ATTENTION, KV_CACHE_TYPES } from './model';
import { Card, ClearLog, Failure, type Apply } from './parts';

type SignedIn = Extract<AppState, { kind: 'signed-in' }>;
interface ModelStatus {
  id: string;
  present: boolean;
  path: string | null;
  size: number;
}
interface Progress {
  downloaded?: number;
  total?: number;
  done?: boolean;
}

const percentOf = (p: Progress) => (p.total ? Math.min(100, Math.floor(((p.downloaded ?? 0) / p.total) * 100)) : 0);

export function InferenceTab(props: { services: Services; state: SignedIn; settings: DesktopSettings | null; apply: Apply }) {
  const { services } = props;
  const [system, setSystem] = useState<SystemInfo | null>(null);
  const [systemError, setSystemError] = useState<string | null>(null);
  useEffect(() => {
    services.invoke<SystemInfo>('system_info').then(setSystem, (error) => setSystemError(errorText(error)));
  }, [services]);
  return (
    <div className="settings-cards">
      <DeviceCard {...props} />
      <Card title={t('settings.system_title')} testId="system">
        {system && (
          <dl className="settings-facts">
            <dt>{t('settings.system_cpu')}</dt>
            <dd>
              {system.cpu_brand} · {system.cpu_cores} {t('settings.system_cores')}
            </dd>
            <dt>{t('settings.system_memory')}</dt>
            <dd>{t('settings.size_gb', { gb: memoryGb(system.ram_total_bytes ?? 0) })}</dd>
            {system.gpu_name && (
              <>
                <dt>{t('settings.system_gpu')}</dt>
                <dd>
                  {system.gpu_name}
                  {system.gpu_budget_bytes ? ` · ${t('settings.size_gb', { gb: memoryGb(system.gpu_budget_bytes) })}` : ''}
                </dd>
              </>
            )}
          </dl>
        )}
        <Failure text={systemError} />
      </Card>
      <LocalModelCard {...props} system={system} />
      <TranscriptionCard {...props} />
      <ActivityLog services={services} />
    </div>
  );
}

function DeviceCard(props: { services: Services; state: SignedIn }) {
  const { services, state } = props;
  const device = state.device;
  const [agents, setAgents] = useState<{ device: CloudAgent | null; transcription: CloudAgent | null }>({ device: null, transcription: null });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const reload = () =>
    services.edgeApi.listMyAgents().then(
      (answer) => setAgents(deviceAgents(answer, device?.device_id ?? '')),
      (failure) => setError(t('settings.device_agent_error', { message: errorText(failure) })),
    );
  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [services, device?.device_id]);
  const toggle = async (kind: 'device' | 'transcription', on: boolean) => {
    if (!device) return;
    setBusy(true);
    setError(null);
    try {
      if (on) {
        const common = { apiUrl: services.edgeApi.baseUrl(), token: services.session.accessToken() ?? '', deviceId: device.device_id, name: device.device_name };
        if (kind === 'device') await services.invoke('create_edge_agent', { ...common, model: device.inference_model ?? '', thinking: 'high' });
        else await services.invoke('create_transcription_agent', { ...common, language: null });
      } else {
        const agent = agents[kind];
        if (agent) await services.edgeApi.deleteMyAgent(agent.id);
      }
      await reload();
    } catch (failure) {
      setError(t('settings.device_agent_error', { message: errorText(failure) }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title={t('settings.device_title')} testId="device">
      <dl className="settings-facts">
        <dt>{t('settings.device_name')}</dt>
        <dd>{device?.device_name ?? '—'}</dd>
        <dt>{t('settings.device_identifier')}</dt>
        <dd>
          <code>{device?.device_id ?? '—'}</code>
        </dd>
        <dt>{t('settings.device_model')}</dt>
        <dd>{device?.inference_model ?? '—'}</dd>
        <dt>{t('settings.device_status')}</dt>
        <dd data-link-status={state.wsStatus}>{t(linkStatusKey(state.wsStatus))}</dd>
      </dl>
      <label className="settings-check">
        <input type="checkbox" checked={agents.device !== null} disabled={busy || !device?.inference_capable} onChange={(e) => void toggle('device', e.target.checked)} />
        <span>
          <strong>{t('settings.device_agent')}</strong>
          {!device?.inference_capable && <span className="hint">{t('settings.device_agent_needs_inference')}</span>}
        </span>
      </label>
      <label className="settings-check">
        <input type="checkbox" checked={agents.transcription !== null} disabled={busy || !device?.transcribe_capable} onChange={(e) => void toggle('transcription', e.target.checked)} />
        <span>
          <strong>{t('settings.device_transcribe_agent')}</strong>
          {!device?.transcribe_capable && <span className="hint">{t('settings.device_transcribe_needs')}</span>}
        </span>
      </label>
      <Failure text={error} />
    </Card>
  );
}

function LocalModelCard(props: { services: Services; settings: DesktopSettings | null; apply: Apply; system: SystemInfo | null }) {
  const { services, settings, apply, system } = props;
  const [catalog, setCatalog] = useState<CatalogModel[]>([]);
  const [status, setStatus] = useState<ModelStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [output, setOutput] = useState('');
  const [testing, setTesting] = useState(false);
  const [download, setDownload] = useState<number | null>(null);
  const stored = settings?.edgeModel ?? '';
  const model = chosenModel(stored, catalog);
  useEffect(() => {
    services.invoke('model_catalog').then(
      (answer) => setCatalog(readModelCatalog(answer)),
      (failure) => setError(t('settings.edge_error', { message: errorText(failure) })),
    );
  }, [services]);
  useEffect(() => {
    if (catalog.length > 0 && model !== stored) apply({ kind: 'choice', field: 'edgeModel', value: model });
  }, [catalog, model, stored, apply]);
  const readStatus = () =>
    services.invoke<ModelStatus>('model_status', { id: model }).then(setStatus, (failure) => setError(t('settings.edge_error', { message: errorText(failure) })));
  useEffect(() => {
    setOutput('');
    setError(null);
    setStatus(null);
    if (model) void readStatus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [services, model]);
  const runTest = async () => {
    if (!status?.path || !settings) return;
    setTesting(true);
    setOutput('');
    setError(null);
    const journal = services.journals.byKind.inference;
    const started = Date.now();
    const id = `test-${started}`;
    const opts = { ctxSize: settings.edgeContextSize, flashAttn: settings.edgeFlashAttn, kvCacheType: settings.edgeKvCacheType };
    // The log's entry is shown at once as running; the token counts come with the stream's last
    // message, which may be handed over after the run's answer.
    const entry: Record<string, unknown> = { id, startedAt: started, status: 'pending', source: 'test', model, messageCount: 1, toolCount: 0, maxTokens: 128, ctxSize: settings.edgeContextSize };
    const redraw = () => window.dispatchEvent(new Event('zarn:edge-journal'));
    journal.addLive(entry, started);
    redraw();
    const onToken = new Channel<{ type?: string; text?: string; prompt_tokens?: number | null; completion_tokens?: number | null }>((event) => {
      if (event.type === 'token' && event.text) setOutput((text) => text + event.text);
      if (event.type === 'done') {
        entry.promptTokens = event.prompt_tokens ?? null;
        entry.completionTokens = event.completion_tokens ?? null;
        redraw();
      }
    });
    try {
      await services.invoke('inference_run', {
        modelPath: status.path,
        messages: [{ role: 'user', content: t('settings.edge_test_prompt') }],
        maxTokens: 128,
        opts,
        onToken,
      });
      entry.status = 'ok';
    } catch (failure) {
      setError(t('settings.edge_error', { message: errorText(failure) }));
      entry.status = 'error';
      entry.error = errorText(failure);
    } finally {
      entry.durationMs = Date.now() - started;
      setTesting(false);
      redraw();
    }
  };
  const startDownload = async () => {
    setError(null);
    setDownload(0);
    try {
      const onProgress = new Channel<Progress>((p) => setDownload(percentOf(p)));
      await services.invoke('download_model', { id: model, onProgress });
      await readStatus();
      window.dispatchEvent(new Event('zarn:capability-changed'));
    } catch (failure) {
      setError(t('settings.edge_error', { message: errorText(failure) }));
    } finally {
      setDownload(null);
    }
  };
  const enabled = settings?.edgeInferenceEnabled ?? false;
  const chosen = catalog.find((m) => m.id === model);
  return (
    <Card title={t('settings.edge_title')} testId="local-model">
      <label className="settings-check">
        <input type="checkbox" checked={enabled} onChange={(e) => apply({ kind: 'toggle', field: 'edgeInferenceEnabled', value: e.target.checked })} />
        <span>
          <strong>{t('settings.edge_enable')}</strong>
          {system && !system.gpu_name && <span className="hint">{t('settings.edge_gpu_required')}</span>}
        </span>
      </label>
      {enabled && (
        <>
          <label className="field">
            <span>{t('settings.edge_model')}</span>
            <select value={model} onChange={(e) => apply({ kind: 'choice', field: 'edgeModel', value: e.target.value })}>
              {catalog.map((m) => {
                const note = fitNote(m.size, system);
                return (
                  <option key={m.id} value={m.id}>
                    {`${m.label} · ${t('settings.size_gb', { gb: modelGb(m.size) })}${note ? ` · ${t(note)}` : ''}`}
                  </option>
                );
              })}
            </select>
          </label>
          {chosen && fitNote(chosen.size, system) && <p className="hint" data-fit="note">{t(fitNote(chosen.size, system)!)}</p>}
          {status?.present ? (
            <div className="settings-actions">
              <span className="hint" data-model-status="present">
                {t('settings.edge_present')}
              </span>
              <button className="button small" disabled={testing} onClick={() => void runTest()}>
                {t('settings.edge_test')}
              </button>
            </div>
          ) : status ? (
            download !== null ? (
              <div className="settings-progress">
                <progress max={100} value={download} />
                <span className="hint">{t('settings.edge_downloading', { percent: download })}</span>
              </div>
            ) : (
              <button className="button small" data-model-status="absent" onClick={() => void startDownload()}>
                {t('settings.edge_download', { gb: modelGb(status.size) })}
              </button>
            )
          ) : null}
          {output && (
            <pre className="settings-output" data-testid="edge-test-output">
              {output}
            </pre>
          )}
          <details>
            <summary>{t('settings.edge_advanced')}</summary>
            <div className="settings-row">
              <label className="field">
                <span>{t('settings.edge_flash_attn')}</span>
                <select value={settings?.edgeFlashAttn} onChange={(e) => apply({ kind: 'choice', field: 'edgeFlashAttn', value: e.target.value })}>
                  {FLASH_ATTENTION.map((v) => (
                    <option key={v}>{v}</option>
                  ))}
                </select>
              </label>
              <label className="field">
                <span>{t('settings.edge_kv_cache')}</span>
                <select value={settings?.edgeKvCacheType} onChange={(e) => apply({ kind: 'choice', field: 'edgeKvCacheType', value: e.target.value })}>
                  {KV_CACHE_TYPES.map((v) => (
                    <option key={v}>{v}</option>
                  ))}
                </select>
              </label>
              <label className="field">
                <span>{t('settings.edge_context')}</span>
                <select value={settings?.edgeContextSize} onChange={(e) => apply({ kind: 'contextSize', value: Number(e.target.value) })}>
                  {CONTEXT_SIZES.map((size) => (
                    <option key={size.value} value={size.value}>
                      {size.label}
                    </option>
                  ))}
                </select>
              </label>
            </div>
          </details>
        </>
      )}
      <Failure text={error} />
    </Card>
  );
}

const DIARIZATION = 'speaker-diarization';

function TranscriptionCard(props: { services: Services; settings: DesktopSettings | null; apply: Apply }) {
  const { services, settings, apply } = props;
  const [catalog, setCatalog] = useState<CatalogModel[]>([]);
  const [statuses, setStatuses] = useState<Record<string, ModelStatus>>({});
  const [downloads, setDownloads] = useState<Record<string, number>>({});
  const [error, setError] = useState<string | null>(null);
  const [lastStatus, setLastStatus] = useState<string | null>(null);
  useBackendEvent<unknown>('zarn://transcribe-status', (payload) => {
    const text = typeof payload === 'string' ? payload : (payload as { text?: unknown; status?: unknown } | null)?.text ?? (payload as { status?: unknown } | null)?.status;
    if (typeof text === 'string') setLastStatus(text);
  });
  const stored = settings?.edgeTranscribeModel ?? '';
  const models = catalog.filter((m) => m.id !== DIARIZATION);
  const model = chosenModel(stored, models);
  const fail = (failure: unknown) => setError(t('settings.transcribe_error', { message: errorText(failure) }));
  useEffect(() => {
    services.invoke('transcription_model_catalog').then((answer) => setCatalog(readModelCatalog(answer)), fail);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [services]);
  useEffect(() => {
    if (models.length > 0 && model !== stored) apply({ kind: 'choice', field: 'edgeTranscribeModel', value: model });
  }, [models.length, model, stored, apply]);
  const readStatus = (id: string) =>
    services.invoke<ModelStatus>('transcription_model_status', { id }).then((status) => setStatuses((all) => ({ ...all, [id]: status })), fail);
  useEffect(() => {
    setError(null);
    if (model) void readStatus(model);
    void readStatus(DIARIZATION);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [services, model]);
  const startDownload = async (id: string) => {
    setError(null);
    setDownloads((all) => ({ ...all, [id]: 0 }));
    try {
      const onProgress = new Channel<Progress>((p) => setDownloads((all) => ({ ...all, [id]: percentOf(p) })));
      await services.invoke('download_transcription_model', { id, onProgress });
      await readStatus(id);
      window.dispatchEvent(new Event('zarn:capability-changed'));
      if (id !== DIARIZATION && settings?.edgeTranscriptionEnabled) await services.invoke('edge_transcription_start', { model: id });
    } catch (failure) {
      fail(failure);
    } finally {
      setDownloads(({ [id]: _, ...rest }) => rest);
    }
  };
  const row = (id: string, presentKey: string, downloadKey: string) => {
    const status = statuses[id];
    const progress = downloads[id];
    if (status?.present) return <p className="hint" data-model-status="present">{t(presentKey)}</p>;
    if (progress !== undefined)
      return (
        <div className="settings-progress">
          <progress max={100} value={progress} />
          <span className="hint">{t('settings.transcribe_downloading', { percent: progress })}</span>
        </div>
      );
    return (
      <button className="button small" data-download={id} onClick={() => void startDownload(id)}>
        {t(downloadKey)}
      </button>
    );
  };
  return (
    <Card title={t('settings.transcribe_title')} testId="local-transcription">
      <label className="settings-check">
        <input type="checkbox" checked={settings?.edgeTranscriptionEnabled ?? false} onChange={(e) => apply({ kind: 'toggle', field: 'edgeTranscriptionEnabled', value: e.target.checked })} />
        <span>
          <strong>{t('settings.transcribe_enable')}</strong>
        </span>
      </label>
      <label className="field">
        <span>{t('settings.transcribe_model')}</span>
        <select value={model} onChange={(e) => apply({ kind: 'choice', field: 'edgeTranscribeModel', value: e.target.value })}>
          {models.map((m) => (
            <option key={m.id} value={m.id}>{`${m.label} · ${t('settings.size_gb', { gb: modelGb(m.size) })}`}</option>
          ))}
        </select>
      </label>
      {model && row(model, 'settings.transcribe_present', 'settings.transcribe_download')}
      {statuses[model]?.present && lastStatus && <p className="hint">{lastStatus}</p>}
      <div className="settings-row">
        <span className="settings-label">{t('settings.transcribe_diarization')}</span>
        {row(DIARIZATION, 'settings.transcribe_diarization_present', 'settings.transcribe_download')}
      </div>
      <Failure text={error} />
    </Card>
  );
}

function ActivityLog({ services }: { services: Services }) {
  const [tab, setTab] = useState<'inference' | 'transcription'>('inference');
  const [, setVersion] = useState(0);
  const bump = () => setVersion((v) => v + 1);
  // The journals are fed by the window's own listeners; these only draw again.
  useBackendEvent('zarn://inference-log', bump);
  useBackendEvent('zarn://transcribe-log', bump);
  useBackendEvent('zarn://transcribe-start', bump);
  useEffect(() => {
    window.addEventListener('zarn:edge-journal', bump);
    return () => window.removeEventListener('zarn:edge-journal', bump);
  }, []);
  const journal = tab === 'inference' ? services.journals.byKind.inference : services.journals.byKind.transcribe;
  const clock = (ts: number) => formatDate(language, 'clock', ts);
  const running = services.journals.running.value;
  return (
    <Card title={t('settings.activity_title')} testId="activity">
      <div className="tabs" role="tablist">
        {ACTIVITY_LOG_TABS.map((id) => (
          <button key={id} role="tab" className="tab" aria-selected={tab === id} onClick={() => setTab(id)}>
            {t(choiceLabelKey.activityTab(id))}
          </button>
        ))}
      </div>
      {tab === 'transcription' && running > 0 && <p className="hint">{t('settings.transcribe_in_progress', { count: running })}</p>}
      {journal.records.length === 0 ? (
        <p className="hint">{t('activity.log_empty')}</p>
      ) : tab === 'inference' ? (
        <table className="settings-table">
          <thead>
            <tr>
              <th>{t('activity.col_time')}</th>
              <th>{t('activity.col_conversation')}</th>
              <th>{t('activity.col_tokens')}</th>
              <th>{t('activity.col_tools')}</th>
              <th>{t('activity.col_context')}</th>
            </tr>
          </thead>
          <tbody>
            {journal.records.map((record, index) => {
              const cells = inferenceCells(readInferenceEntry(record.entry, String(index)), t);
              return (
                <tr key={index}>
                  <td>{clock(record.ts)}</td>
                  <td>{cells.conversation}</td>
                  <td>{cells.tokens}</td>
                  <td>{cells.tools}</td>
                  <td>{cells.context}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ) : (
        <table className="settings-table">
          <thead>
            <tr>
              <th>{t('activity.col_time')}</th>
              <th>{t('activity.col_file')}</th>
              <th>{t('activity.col_segments')}</th>
              <th>{t('activity.col_audio')}</th>
              <th>{t('activity.col_status')}</th>
            </tr>
          </thead>
          <tbody>
            {journal.records.map((record, index) => {
              const cells = transcribeCells(readTranscribeEntry(record.entry), t);
              return (
                <tr key={index}>
                  <td>{clock(record.ts)}</td>
                  <td>{cells.file}</td>
                  <td>{cells.segments}</td>
                  <td>{cells.audio}</td>
                  <td>{cells.status}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <ClearLog journal={journal} label={t('settings.edge_log_clear')} cleared={bump} />
    </Card>
  );
}
