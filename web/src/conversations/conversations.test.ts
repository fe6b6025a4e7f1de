import { describe, expect, it } from 'vitest';
import { MESSENGER_REPLY_WINDOW_MS, planNewConversation, replyWindow } from './conversations';

const last = '2026-03-01T12:00:00.000Z';
const at = (ms: number) => Date.parse(last) + ms;

describe('the reply window', () => {
  it.each<[string, string | null, string | null, number, ReturnType<typeof replyWindow>]>([
    ['a text message always takes a reply', 'sms', null, at(0), { open: true, closesAt: null }],
    ['a secure link always takes a reply', 'email', last, at(30 * MESSENGER_REPLY_WINDOW_MS), { open: true, closesAt: null }],
    ['Messenger within the 7 days', 'messenger', last, at(MESSENGER_REPLY_WINDOW_MS - 1), { open: true, closesAt: at(MESSENGER_REPLY_WINDOW_MS) }],
    ['Messenger at exactly 7 days is closed', 'messenger', last, at(MESSENGER_REPLY_WINDOW_MS), { open: false, reason: 'conversation_messenger_closed' }],
    ['Messenger after 7 days', 'messenger', last, at(MESSENGER_REPLY_WINDOW_MS + 60_000), { open: false, reason: 'conversation_messenger_closed' }],
    ['Messenger where the client never wrote', 'messenger', null, at(0), { open: false, reason: 'conversation_messenger_no_message' }],
    ['Messenger with a time that cannot be read', 'messenger', 'yesterday', at(0), { open: false, reason: 'conversation_messenger_no_message' }],
  ])('%s', (_name, channel, lastAt, now, expected) => {
    expect(replyWindow(channel, lastAt, now)).toEqual(expected);
  });
});

describe('a new conversation', () => {
  it.each<[string, Parameters<typeof planNewConversation>[0], ReturnType<typeof planNewConversation>]>([
    ['a contact, a channel and a trimmed message', { contact: 'c1', channel: 'sms', message: ' Hello ', files: 0 }, { ok: true, body: { contact: 'c1', channel: 'sms', message: 'Hello' } }],
    ['files without a message', { contact: 'c1', channel: 'email', message: '  ', files: 2 }, { ok: true, body: { contact: 'c1', channel: 'email' } }],
    ['no contact', { contact: null, channel: 'sms', message: 'Hi', files: 0 }, { ok: false, reason: 'conversation_new_contact' }],
    ['Messenger cannot be started from here', { contact: 'c1', channel: 'messenger', message: 'Hi', files: 0 }, { ok: false, reason: 'conversation_new_channel' }],
    ['nothing to send', { contact: 'c1', channel: 'sms', message: ' ', files: 0 }, { ok: false, reason: 'conversation_new_empty' }],
  ])('%s', (_name, form, expected) => {
    expect(planNewConversation(form)).toEqual(expected);
  });
});
