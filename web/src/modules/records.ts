// The product modules' records as the product API sends them, read through schemas (an answer that
// does not match fails the read), and the rows the screens show.
import { z } from 'zod';

const id = z.union([z.string(), z.number()]).transform(String);
const text = z.string().nullish();
const when = z.string().nullish();

/** A page of the product API: `results` with the total `count`. */
export function pageOf<T extends z.ZodType>(record: T) {
  return z.object({ count: z.number().int().nonnegative(), next: z.string().nullish(), previous: z.string().nullish(), results: z.array(record) });
}

/** A list answer: a page (`results`) or a plain array. */
export function listOf<T extends z.ZodType>(record: T) {
  return z.union([pageOf(record).transform((page) => page.results), z.array(record)]);
}

export const contactSchema = z.object({
  id,
  first_name: text,
  last_name: text,
  company_name: text,
  email: text,
  phone_number: text,
  updated_at: when,
  sync_state: text,
});
export type ContactRecord = z.infer<typeof contactSchema>;

export const signatureRequestSchema = z.object({
  id,
  title: z.string(),
  status: z.enum(['preparation', 'signature', 'complete', 'terminated']),
  created_at: when,
  created_by: z.object({ id: id.nullish(), first_name: text, last_name: text }).nullish(),
  signers_count: z.number().int().nullish(),
  signed_count: z.number().int().nullish(),
  current_wave_awaits_me: z.boolean().nullish(),
  files: z.array(z.object({ id, name: z.string() })).nullish(),
});
export type SignatureRequestRecord = z.infer<typeof signatureRequestSchema>;

export const operationSchema = z.object({
  id,
  title: text,
  reference: text,
  status: z.string(),
  priority: text,
  assignee: z.object({ id: id.nullish(), first_name: text, last_name: text }).nullish(),
  is_unread: z.boolean().nullish(),
  version: z.number().int().nullish(),
  files: z.array(z.object({ id, name: z.string() })).nullish(),
  updated_at: when,
});
export type OperationRecord = z.infer<typeof operationSchema>;

export const phoneRecordingSchema = z.object({
  id,
  phone_number: z.string(),
  created_at: when,
  duration: z.number().nullish(),
  status: z.string(),
  direction: text,
  contacts: z.array(z.object({ id, first_name: text, last_name: text })).nullish(),
});
export type PhoneRecordingRecord = z.infer<typeof phoneRecordingSchema>;

export const faxSchema = z.object({
  id,
  subject: text,
  contact: z.object({ id, first_name: text, last_name: text }).nullish(),
  pages: z.number().int().nullish(),
  created_at: when,
  status: z.string(),
  direction: z.enum(['inbound', 'outbound']).nullish(),
});
export type FaxRecord = z.infer<typeof faxSchema>;

export const productConversationSchema = z.object({
  id,
  title: text,
  contact: z.object({ id, first_name: text, last_name: text }).nullish(),
  channel: text,
  last_message: text,
  last_message_at: when,
  /** When the client last wrote (Messenger takes replies for 7 days after it). */
  last_client_message_at: when,
  unread: z.boolean().nullish(),
  is_resolved: z.boolean().nullish(),
});
export type ProductConversationRecord = z.infer<typeof productConversationSchema>;

export interface Row {
  id: string;
  title: string;
  subtitle: string;
  status: string | null;
  time: string | null;
  marked: boolean;
}

const person = (p: { first_name?: string | null; last_name?: string | null } | null | undefined) =>
  p ? [p.first_name ?? '', p.last_name ?? ''].join(' ').trim() : '';

export function contactRow(c: ContactRecord): Row {
  const name = person(c) || c.company_name || c.email || c.phone_number || c.id;
  return { id: c.id, title: name, subtitle: [c.email, c.phone_number].filter(Boolean).join(' · '), status: c.sync_state ?? null, time: c.updated_at ?? null, marked: false };
}

export function signatureRow(s: SignatureRequestRecord): Row {
  const progress = s.signers_count ? `${s.signed_count ?? 0}/${s.signers_count}` : '';
  return { id: s.id, title: s.title, subtitle: [person(s.created_by), progress].filter(Boolean).join(' · '), status: s.status, time: s.created_at ?? null, marked: s.current_wave_awaits_me === true };
}

/** The statuses of an active operation (counted on the home screen). */
export const ACTIVE_OPERATION = new Set(['draft', 'waiting_for_assignation', 'in_progress', 'on_hold']);

export function operationRow(o: OperationRecord): Row {
  return { id: o.id, title: o.title || o.reference || o.id, subtitle: [o.reference, person(o.assignee)].filter(Boolean).join(' · '), status: o.status, time: o.updated_at ?? null, marked: o.is_unread === true };
}

export function callRow(r: PhoneRecordingRecord): Row {
  const minutes = r.duration ? `${Math.floor(r.duration / 60)}:${String(Math.round(r.duration % 60)).padStart(2, '0')}` : '';
  const names = (r.contacts ?? []).map(person).filter(Boolean).join(', ');
  return { id: r.id, title: r.phone_number, subtitle: [minutes, names].filter(Boolean).join(' · '), status: r.status, time: r.created_at ?? null, marked: false };
}

export function faxRow(f: FaxRecord): Row {
  return { id: f.id, title: f.subject || person(f.contact) || f.id, subtitle: [person(f.contact), f.pages ? `${f.pages} p.` : ''].filter(Boolean).join(' · '), status: f.status, time: f.created_at ?? null, marked: false };
}

export function conversationRow(c: ProductConversationRecord): Row {
  return { id: c.id, title: c.title || person(c.contact) || c.id, subtitle: c.last_message ?? '', status: c.channel ?? null, time: c.last_message_at ?? null, marked: c.unread === true };
}

/**
 * The query keys a realtime message refreshes in a module: "ws_reconnected" every read of it; a
 * "refresh_notification" of one of its instance types (or one of its own message types) its lists
 * and the record when one is named.
 */
export function refreshTargets(module: { cacheKey: string; instanceTypes: readonly string[]; messageTypes: readonly string[] }, message: Record<string, unknown>): unknown[][] {
  const type = String(message.type ?? '');
  if (type === 'ws_reconnected') return [[module.cacheKey]];
  const instance = String(message.instance_type ?? (message.data as Record<string, unknown> | undefined)?.instance_type ?? '');
  const ours = (type === 'refresh_notification' && module.instanceTypes.includes(instance)) || module.messageTypes.includes(type);
  if (!ours) return [];
  const data = (message.data ?? {}) as Record<string, unknown>;
  const recordId = message.instance_id ?? message.conversation_id ?? message.operation_id ?? message.id ?? data.instance_id ?? data.id;
  const targets: unknown[][] = [[module.cacheKey, 'list']];
  if (recordId !== undefined && recordId !== null) targets.push([module.cacheKey, 'record', String(recordId)]);
  return targets;
}

/** The cache key of a PDF preview: the address without its query, a hash of the whole address, and whether a token went. */
export function previewKey(url: string, withToken: boolean): [string, number, boolean] {
  let hash = 0;
  for (let i = 0; i < url.length; i++) hash = (Math.imul(hash, 31) + url.charCodeAt(i)) | 0;
  return [url.split('?')[0]!, hash, withToken];
}

/** One message of a conversation or an operation's discussion. */
export const threadEventSchema = z.object({
  id,
  body: text,
  message: text,
  created_at: when,
  is_internal: z.boolean().nullish(),
  author: z.object({ first_name: text, last_name: text }).nullish(),
  author_name: text,
});
export type ThreadEvent = z.infer<typeof threadEventSchema>;

export function threadLine(event: ThreadEvent) {
  return {
    id: event.id,
    text: event.body ?? event.message ?? '',
    author: event.author_name ?? person(event.author),
    time: event.created_at ?? null,
    internal: event.is_internal === true,
  };
}

/** A thread read: a page (`results`) or a plain list. */
export const threadSchema = listOf(threadEventSchema);
