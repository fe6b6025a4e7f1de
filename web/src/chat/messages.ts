// Chat messages as the runtime keeps them, read from the socket's events and the history pages, and
// the folding of coding-agent cards before display.

export type Delivery = 'pending' | 'sent' | 'confirmed' | 'uncertain' | 'failed';

export interface ToolCall {
  id: string;
  name: string;
  status: string;
  arguments: unknown;
  result: unknown;
  error: unknown;
}

export interface ChatMessage {
  id: string;
  sequence: number | null;
  createdAt: string;
  role: 'user' | 'assistant' | 'system';
  senderId: string | null;
  senderName: string | null;
  body: string;
  contentCode: string | null;
  metadata: Record<string, unknown>;
  toolCalls: ToolCall[];
  clientNonce: string | null;
  delivery?: Delivery;
  error?: { code: string; message: string };
}

type Json = Record<string, unknown>;
const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);
const record = (value: unknown): Json => (value && typeof value === 'object' && !Array.isArray(value) ? (value as Json) : {});

export function normaliseToolCall(raw: Json): ToolCall {
  return {
    id: String(raw.tool_call_id ?? raw.id ?? ''),
    name: text(raw.tool_name) ?? text(raw.name) ?? '',
    status: text(raw.status) ?? (raw.error ? 'failed' : raw.result !== undefined ? 'completed' : 'running'),
    arguments: raw.arguments ?? null,
    result: raw.result ?? null,
    error: raw.error ?? null,
  };
}

export function normaliseMessage(raw: Json): ChatMessage {
  const metadata = record(raw.metadata ?? raw.message_metadata);
  const role = raw.role ?? raw.sender_type;
  const calls = Array.isArray(raw.tool_calls) ? raw.tool_calls : Array.isArray(metadata.tool_calls) ? metadata.tool_calls : [];
  return {
    id: String(raw.id ?? raw.message_id ?? ''),
    sequence: typeof raw.sequence === 'number' ? raw.sequence : null,
    createdAt: text(raw.created_at) ?? text(raw.timestamp) ?? '',
    role: role === 'user' || role === 'human' ? 'user' : role === 'system' ? 'system' : 'assistant',
    senderId: text(raw.user_id) ?? text(raw.sender_id),
    senderName: text(raw.sender_name) ?? text(raw.agent_name),
    body: text(raw.body) ?? text(raw.content) ?? text(raw.text) ?? '',
    contentCode: text(raw.content_code) ?? text(metadata.content_code),
    metadata,
    toolCalls: calls.map((call) => normaliseToolCall(record(call))),
    clientNonce: text(metadata.client_nonce),
  };
}

/** Ordered by `sequence` when both have one, else by time. */
export function compareMessages(a: ChatMessage, b: ChatMessage): number {
  if (a.sequence !== null && b.sequence !== null) return a.sequence - b.sequence;
  return Date.parse(a.createdAt || '0') - Date.parse(b.createdAt || '0');
}

export function sortMessages(messages: ChatMessage[]): ChatMessage[] {
  // A stable sort keeps messages of equal time in the order they arrived.
  return [...messages].sort(compareMessages);
}

const CARD_CODES = new Set(['acp_plan', 'acp_session', 'acp_recovery']);
export const TOOL_PROGRESS = 'acp_tool_progress';

function cardUpdate(message: ChatMessage): Json {
  return record(record(message.metadata.acp).update ?? message.metadata.update);
}

function cardKey(message: ChatMessage): string {
  const acp = record(message.metadata.acp);
  const update = cardUpdate(message);
  const parts = [acp.agent_id, acp.session_id, acp.turn_id, message.contentCode];
  if (message.contentCode === 'acp_plan') parts.push(record(update.plan).id ?? update.id ?? 'untitled');
  return JSON.stringify(parts.map((part) => (part === undefined ? null : part)));
}

function progressCallId(message: ChatMessage): string {
  const update = cardUpdate(message);
  return String(update.toolCallId ?? update.tool_call_id ?? '');
}

/** A progress update applied to a running call: its title, raw input and raw output. */
function applyProgress(call: ToolCall, progress: ChatMessage): ToolCall {
  const update = cardUpdate(progress);
  const next = { ...call };
  if (typeof update.title === 'string') next.name = update.title;
  if ('rawInput' in update) {
    const input = update.rawInput;
    next.arguments = input && typeof input === 'object' ? input : { value: input };
  }
  if ('rawOutput' in update) next.result = update.rawOutput;
  return next;
}

/**
 * The timeline with coding-agent cards folded: a plan, session or recovery card replaces the earlier
 * one of the same agent, session, turn, kind (and plan), in its place and under its id; tool progress
 * cards merge into their running tool call. A user message starts the folding afresh.
 */
export function foldTimeline(messages: ChatMessage[]): ChatMessage[] {
  const out: Array<ChatMessage | null> = [];
  let cards = new Map<string, number>();
  let running = new Map<string, number>();
  let waiting = new Map<string, number[]>();
  for (const message of messages) {
    if (message.role === 'user') {
      cards = new Map();
      running = new Map();
      waiting = new Map();
      out.push(message);
      continue;
    }
    const code = message.contentCode;
    if (code === TOOL_PROGRESS) {
      const callId = progressCallId(message);
      const at = running.get(callId);
      if (at !== undefined) {
        const host = out[at]!;
        out[at] = { ...host, toolCalls: [applyProgress(host.toolCalls[0]!, message)] };
        continue;
      }
      waiting.set(callId, [...(waiting.get(callId) ?? []), out.length]);
      out.push(message);
      continue;
    }
    if (code && CARD_CODES.has(code)) {
      const key = cardKey(message);
      const at = cards.get(key);
      if (at !== undefined) {
        out[at] = { ...message, id: out[at]!.id };
        continue;
      }
      cards.set(key, out.length);
      out.push(message);
      continue;
    }
    const only = message.toolCalls.length === 1 ? message.toolCalls[0]! : null;
    if (only && only.status === 'running') {
      let call = only;
      for (const index of waiting.get(only.id) ?? []) {
        call = applyProgress(call, out[index]!);
        out[index] = null;
      }
      waiting.delete(only.id);
      running.set(only.id, out.length);
      out.push(call === only ? message : { ...message, toolCalls: [call] });
      continue;
    }
    out.push(message);
  }
  return out.filter((message): message is ChatMessage => message !== null);
}
