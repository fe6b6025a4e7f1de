// Product conversations: when a channel takes a reply, what a new conversation sends, and the
// records of a conversation's filing.
import { z } from 'zod';
import { listOf } from '../modules/records';

const id = z.union([z.string(), z.number()]).transform(String);
const text = z.string().nullish();

/** Messenger takes replies for this long after the client's last message. */
export const MESSENGER_REPLY_WINDOW_MS = 7 * 24 * 3600 * 1000;

export type ReplyWindow = { open: true; closesAt: number | null } | { open: false; reason: 'conversation_messenger_closed' | 'conversation_messenger_no_message' };

/**
 * Whether a reply may go out on the conversation's channel at `now`: every channel but Messenger
 * always; Messenger only before 7 days have passed since the client's last message (a conversation
 * where the client never wrote, or whose time cannot be read, takes none).
 */
export function replyWindow(channel: string | null | undefined, lastClientMessageAt: string | null | undefined, now: number): ReplyWindow {
  if (channel !== 'messenger') return { open: true, closesAt: null };
  const last = lastClientMessageAt ? Date.parse(lastClientMessageAt) : Number.NaN;
  if (!Number.isFinite(last)) return { open: false, reason: 'conversation_messenger_no_message' };
  const closesAt = last + MESSENGER_REPLY_WINDOW_MS;
  return now < closesAt ? { open: true, closesAt } : { open: false, reason: 'conversation_messenger_closed' };
}

/** The channels a conversation can be started on from here (Messenger is started by the client). */
export const NEW_CHANNELS = ['sms', 'email'] as const;

export interface NewConversationForm {
  contact: string | null;
  channel: string;
  message: string;
  files: number;
}

export type NewConversationPlan =
  | { ok: true; body: { contact: string; channel: string; message?: string } }
  | { ok: false; reason: 'conversation_new_contact' | 'conversation_new_channel' | 'conversation_new_empty' };

/** The creation request: a contact, a channel it can be started on, and a message or at least one file. */
export function planNewConversation(form: NewConversationForm): NewConversationPlan {
  if (!form.contact) return { ok: false, reason: 'conversation_new_contact' };
  if (!(NEW_CHANNELS as readonly string[]).includes(form.channel)) return { ok: false, reason: 'conversation_new_channel' };
  const message = form.message.trim();
  if (message === '' && form.files === 0) return { ok: false, reason: 'conversation_new_empty' };
  return { ok: true, body: { contact: form.contact, channel: form.channel, ...(message === '' ? {} : { message }) } };
}

/** A document filed from a conversation (a deposit, or an archive of the contact). */
export const filedSchema = z.object({ id, name: text, title: text, created_at: text, status: text });
export const filedListSchema = listOf(filedSchema);
