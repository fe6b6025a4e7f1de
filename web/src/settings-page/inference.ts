// The inference tab's rules that need no screen: the model fit note, sizes, the device's own cloud
// agents, the system summary and the rows of the activity logs.

const GIB = 1024 ** 3;

export interface SystemInfo {
  cpu_brand?: string;
  cpu_cores?: number;
  ram_total_bytes?: number;
  ram_available_bytes?: number;
  gpu_name?: string | null;
  gpu_budget_bytes?: number | null;
}

export type FitNote = 'settings.edge_fit_tight' | 'settings.edge_fit_risky' | null;

/**
 * Whether a model fits: it needs its size × 1.5 plus 0.5 GiB, against the graphics budget or else
 * the free memory. Within 85 % of the budget it fits (no note), within the budget it is tight,
 * above it risky; without figures nothing is said.
 */
export function fitNote(sizeBytes: number | null | undefined, system: SystemInfo | null): FitNote {
  const budget = system?.gpu_budget_bytes ?? system?.ram_available_bytes ?? null;
  if (!sizeBytes || sizeBytes <= 0 || !budget || budget <= 0) return null;
  const need = sizeBytes * 1.5 + 0.5 * GIB;
  if (need <= budget * 0.85) return null;
  if (need <= budget) return 'settings.edge_fit_tight';
  return 'settings.edge_fit_risky';
}

/** A model size in GB (10^9 bytes) with two decimals. */
export const modelGb = (bytes: number) => (bytes / 1e9).toFixed(2);
/** Memory in GB as the system card shows it (1073741824 bytes), one decimal. */
export const memoryGb = (bytes: number) => (bytes / GIB).toFixed(1);

export interface CatalogModel {
  id: string;
  label: string;
  size: number;
}

export function readModelCatalog(answer: unknown): CatalogModel[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (m): m is CatalogModel => !!m && typeof m === 'object' && typeof m.id === 'string' && typeof m.label === 'string' && typeof m.size === 'number',
  );
}

/** The chosen model: the stored one when the catalogue lists it (or is empty), else the first entry. */
export function chosenModel(stored: string, catalog: readonly CatalogModel[]): string {
  if (catalog.length === 0 || catalog.some((m) => m.id === stored)) return stored;
  return catalog[0].id;
}

export interface CloudAgent {
  id: string;
  edge_device_id?: string | null;
  channel_type?: string | null;
  [member: string]: unknown;
}

/** This device's two agents among the user's: the device agent and the transcription agent. */
export function deviceAgents(answer: unknown, deviceId: string): { device: CloudAgent | null; transcription: CloudAgent | null } {
  const list = Array.isArray(answer) ? answer : Array.isArray((answer as { items?: unknown })?.items) ? (answer as { items: unknown[] }).items : [];
  const mine = list.filter((a): a is CloudAgent => !!a && typeof a === 'object' && typeof a.id === 'string' && a.edge_device_id === deviceId);
  return {
    device: mine.find((a) => a.channel_type !== 'transcription') ?? null,
    transcription: mine.find((a) => a.channel_type === 'transcription') ?? null,
  };
}

export function linkStatusKey(status: string): string {
  switch (status) {
    case 'open':
      return 'settings.device_status_connected';
    case 'closed':
      return 'settings.device_status_offline';
    case 'unauthorized':
      return 'account.session_expired';
    case 'unavailable':
      return 'account.assistant_unavailable';
    default:
      return 'settings.device_status_connecting';
  }
}

/** The last `max` characters with a leading "…" when longer, cut between code points. */
export function lastChars(text: string, max = 18): string {
  const points = Array.from(text);
  return points.length <= max ? text : `…${points.slice(-max).join('')}`;
}

export interface InferenceLogEntry {
  id: string;
  startedAt: number;
  status: 'pending' | 'ok' | 'error';
  source: 'backend' | 'test';
  model?: string;
  conversationId?: string | null;
  messageCount?: number;
  toolCount?: number;
  toolsCalled?: number;
  maxTokens?: number;
  ctxSize?: number;
  promptTokens?: number | null;
  completionTokens?: number | null;
  durationMs?: number;
  error?: string | null;
}

type Translate = (key: string, params?: Record<string, string | number>) => string;

/** The cells of an inference log row after the time: conversation, tokens, tools, context. */
export function inferenceCells(entry: InferenceLogEntry, t: Translate): { conversation: string; tokens: string; tools: string; context: string } {
  const conversation = entry.source === 'test' ? t('settings.edge_log_source_test') : entry.conversationId ? Array.from(entry.conversationId).slice(0, 8).join('') : '—';
  const tokens =
    entry.status === 'pending'
      ? t('settings.edge_log_running')
      : entry.status === 'error'
        ? t('settings.edge_log_error')
        : t('settings.edge_log_tokens', { prompt: entry.promptTokens ?? 0, completion: entry.completionTokens ?? 0 });
  const count = entry.toolCount ?? 0;
  const tools = entry.toolsCalled ? `${count} · ${entry.toolsCalled}` : String(count);
  return { conversation, tokens, tools, context: entry.ctxSize ? String(entry.ctxSize) : '—' };
}

export interface TranscribeLogEntry {
  file?: string;
  segments?: number;
  audioSeconds?: number;
  status?: string;
  durationMs?: number;
  error?: string | null;
}

export function transcribeCells(entry: TranscribeLogEntry, t: Translate): { file: string; segments: string; audio: string; status: string } {
  return {
    file: lastChars(entry.file ?? ''),
    segments: String(entry.segments ?? 0),
    audio: `${(entry.audioSeconds ?? 0).toFixed(1)}s`,
    status: entry.status === 'ok' ? '✓' : t('settings.edge_log_error'),
  };
}

/** A journal record's entry read as a transcription log entry (the backend writes snake case). */
export function readTranscribeEntry(entry: unknown): TranscribeLogEntry {
  const e = (entry && typeof entry === 'object' ? entry : {}) as Record<string, unknown>;
  const num = (...values: unknown[]) => values.find((v): v is number => typeof v === 'number');
  const str = (...values: unknown[]) => values.find((v): v is string => typeof v === 'string');
  return {
    file: str(e.file, e.path),
    segments: num(e.segments, e.segment_count),
    audioSeconds: num(e.audioSeconds, e.audio_seconds, e.audio_secs),
    status: str(e.status),
    durationMs: num(e.durationMs, e.duration_ms),
    error: str(e.error) ?? null,
  };
}

/** A journal record's entry read as an inference log entry. */
export function readInferenceEntry(entry: unknown, fallbackId: string): InferenceLogEntry {
  const e = (entry && typeof entry === 'object' ? entry : {}) as Record<string, unknown>;
  const num = (...values: unknown[]) => values.find((v): v is number => typeof v === 'number');
  const str = (...values: unknown[]) => values.find((v): v is string => typeof v === 'string');
  const status = str(e.status);
  return {
    id: str(e.id) ?? fallbackId,
    startedAt: num(e.startedAt, e.started_at) ?? 0,
    status: status === 'ok' || status === 'error' || status === 'pending' ? status : 'ok',
    source: e.source === 'test' ? 'test' : 'backend',
    model: str(e.model),
    conversationId: str(e.conversationId, e.conversation_id) ?? null,
    messageCount: num(e.messageCount, e.message_count),
    toolCount: num(e.toolCount, e.tool_count),
    toolsCalled: num(e.toolsCalled, e.tools_called),
    maxTokens: num(e.maxTokens, e.max_tokens),
    ctxSize: num(e.ctxSize, e.ctx_size),
    promptTokens: num(e.promptTokens, e.prompt_tokens) ?? null,
    completionTokens: num(e.completionTokens, e.completion_tokens) ?? null,
    durationMs: num(e.durationMs, e.duration_ms),
    error: str(e.error) ?? null,
  };
}
