import { describe, expect, it } from 'vitest';
import { modules } from './catalog';
import {
  callRow,
  contactRow,
  contactSchema,
  conversationRow,
  faxRow,
  faxSchema,
  operationRow,
  operationSchema,
  pageOf,
  phoneRecordingSchema,
  previewKey,
  productConversationSchema,
  refreshTargets,
  signatureRequestSchema,
  signatureRow,
} from './records';

describe('module records', () => {
  it.each<[string, () => unknown, Record<string, unknown>]>([
    ['a contact with a name', () => contactRow(contactSchema.parse({ id: 7, first_name: 'Ada', last_name: 'Lovelace', email: 'ada@x.test', phone_number: '+1 555' })), { id: '7', title: 'Ada Lovelace', subtitle: 'ada@x.test · +1 555' }],
    ['a contact with only a company', () => contactRow(contactSchema.parse({ id: 'c', company_name: 'Babbage Ltd' })), { title: 'Babbage Ltd', subtitle: '' }],
    [
      'a signature request awaiting me, with progress',
      () => signatureRow(signatureRequestSchema.parse({ id: 's', title: 'Mandate', status: 'signature', signers_count: 3, signed_count: 1, created_by: { first_name: 'Bo' }, current_wave_awaits_me: true })),
      { title: 'Mandate', subtitle: 'Bo · 1/3', status: 'signature', marked: true },
    ],
    ['an operation without title shows its reference', () => operationRow(operationSchema.parse({ id: 'o', reference: 'OP-12', status: 'on_hold', is_unread: true })), { title: 'OP-12', status: 'on_hold', marked: true }],
    ['a call with duration and contacts', () => callRow(phoneRecordingSchema.parse({ id: 1, phone_number: '+1 514', status: 'done', duration: 125, contacts: [{ id: 2, first_name: 'Ann' }] })), { title: '+1 514', subtitle: '2:05 · Ann' }],
    ['a fax without subject shows its contact', () => faxRow(faxSchema.parse({ id: 'f', status: 'sent', pages: 3, contact: { id: 1, last_name: 'Hopper' } })), { title: 'Hopper', subtitle: 'Hopper · 3 p.' }],
    ['an unread conversation', () => conversationRow(productConversationSchema.parse({ id: 'v', contact: { id: 1, first_name: 'Zoé' }, last_message: 'Merci', unread: true, channel: 'sms' })), { title: 'Zoé', subtitle: 'Merci', status: 'sms', marked: true }],
  ])('%s', (_name, read, expected) => {
    expect(read()).toMatchObject(expected);
  });

  it.each<[string, unknown]>([
    ['a signature status outside the four', { id: 's', title: 't', status: 'lost' }],
    ['a signature request without title', { id: 's', status: 'complete' }],
    ['a fax with another direction', { id: 'f', status: 'sent', direction: 'sideways' }],
  ])('refuses %s', (_name, raw) => {
    const schema = String((raw as { status: string }).status) === 'sent' ? faxSchema : signatureRequestSchema;
    expect(schema.safeParse(raw).success).toBe(false);
  });

  it('reads a page and refuses one without results', () => {
    const page = pageOf(contactSchema);
    expect(page.parse({ count: 1, next: null, results: [{ id: 1 }] }).results[0]!.id).toBe('1');
    expect(page.safeParse({ count: 1, items: [] }).success).toBe(false);
  });
});

describe('realtime refreshes', () => {
  const contacts = modules.find((m) => m.cacheKey === 'contacts')!;
  const calls = modules.find((m) => m.cacheKey === 'calls')!;
  it.each<[string, typeof contacts, Record<string, unknown>, unknown[][]]>([
    ['a reconnection refreshes every read', contacts, { type: 'ws_reconnected' }, [['contacts']]],
    ['refresh_contact refreshes the lists and the record', contacts, { type: 'refresh_contact', id: 42 }, [['contacts', 'list'], ['contacts', 'record', '42']]],
    ['a notification of its instance type', calls, { type: 'refresh_notification', instance_type: 'phone_recording', instance_id: 'r1' }, [['calls', 'list'], ['calls', 'record', 'r1']]],
    ['a notification of another module', calls, { type: 'refresh_notification', instance_type: 'fax', instance_id: 'f1' }, []],
    ['an unrelated message', contacts, { type: 'user_is_typing' }, []],
    ['a new message names its conversation', modules.find((m) => m.cacheKey === 'conversations')!, { type: 'message', conversation_id: 'v1', id: 'ev-9' }, [['conversations', 'list'], ['conversations', 'record', 'v1']]],
  ])('%s', (_name, module, message, expected) => {
    expect(refreshTargets(module, message)).toEqual(expected);
  });
});

describe('the PDF preview key', () => {
  it('drops the query, hashes the whole address with 32-bit wrap-around and notes the token', () => {
    const [path, hash, token] = previewKey('https://api.zarn.dev/files/a.pdf?sig=1', true);
    expect(path).toBe('https://api.zarn.dev/files/a.pdf');
    expect(token).toBe(true);
    expect(hash).toBe(previewKey('https://api.zarn.dev/files/a.pdf?sig=1', false)[1]);
    expect(hash).not.toBe(previewKey('https://api.zarn.dev/files/a.pdf?sig=2', true)[1]);
    expect(previewKey('ab', false)[1]).toBe(97 * 31 + 98);
    expect(Number.isInteger(hash) && hash >= -(2 ** 31) && hash < 2 ** 31).toBe(true);
  });
});

describe('threads', () => {
  it('reads a page or a list, with the author and the internal mark', async () => {
    const { threadSchema, threadLine } = await import('./records');
    const page = threadSchema.parse({ count: 1, results: [{ id: 1, body: 'Hello', author: { first_name: 'Ann' }, is_internal: true }] });
    expect(page.map(threadLine)).toEqual([{ id: '1', text: 'Hello', author: 'Ann', time: null, internal: true }]);
    const list = threadSchema.parse([{ id: 'e', message: 'Hi', author_name: 'Bo' }]);
    expect(list.map(threadLine)[0]).toMatchObject({ text: 'Hi', author: 'Bo', internal: false });
    expect(threadSchema.safeParse({ results: 'x' }).success).toBe(false);
  });
});

describe('status texts', () => {
  it.each([
    ['signatures', 'signature', 'Out for signature'],
    ['operations', 'waiting_for_assignation', 'Waiting for assignment'],
    ['operations', 'brand_new_state', 'brand new state'],
  ])('%s %s reads %s', async (cacheKey, status, expected) => {
    const { statusText } = await import('./catalog');
    const { cloudCatalogue, translate } = await import('../i18n/catalogue');
    expect(statusText({ cacheKey }, status, cloudCatalogue.en, (key) => translate(cloudCatalogue, 'en', key, undefined, {}, 'single'))).toBe(expected);
  });
});

describe('list filters', () => {
  it.each<[string, string[], string]>([
    ['none chosen', [], '/signature-requests/?page=1&page_size=50&search=ada'],
    ['two statuses', ['preparation', 'complete'], '/signature-requests/?page=1&page_size=50&search=ada&status=preparation,complete'],
    ['a stored value the module does not know is left out', ['galaxy', 'signature'], '/signature-requests/?page=1&page_size=50&search=ada&status=signature'],
  ])('%s', async (_name, chosen, expected) => {
    const { filteredPath } = await import('./catalog');
    expect(filteredPath(modules.find((m) => m.cacheKey === 'signatures')!, 'ada', chosen)).toBe(expected);
  });
});
