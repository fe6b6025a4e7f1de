// The product modules that list and show records: their requests, schemas, rows, realtime messages,
// gates and the record actions each offers.
import type { ZodType } from 'zod';
import type { Team } from '../apps/ai-gate';
import {
  callRow,
  contactRow,
  contactSchema,
  conversationRow,
  faxRow,
  faxSchema,
  operationRow,
  operationSchema,
  phoneRecordingSchema,
  productConversationSchema,
  signatureRequestSchema,
  signatureRow,
  type Row,
} from './records';
import type { CreateDef } from './create-request';

export interface RecordAction {
  /** Cloud catalogue key of the button. */
  labelKey: string;
  method: 'POST' | 'DELETE' | 'PATCH';
  path(id: string): string;
  body?: unknown;
  /** Only offered when true for the record. */
  when?(record: Record<string, unknown>): boolean;
  /** The record is gone afterwards. */
  removes?: boolean;
  confirm?: boolean;
}

export interface ModuleDef {
  appId: string;
  cacheKey: string;
  titleKey: string;
  /** The team flag that enables the module (features are always on). */
  flag?: keyof Team;
  listPath(search: string): string;
  /** Filter chips kept in the view store `key`; the chosen values go into the list's query member `param`. */
  filters?: { key: string; param: string; values: readonly string[] };
  recordPath(id: string): string;
  schema: ZodType<Record<string, unknown> & { id: string }>;
  row(record: never): Row;
  instanceTypes: readonly string[];
  messageTypes: readonly string[];
  /** Cloud catalogue key of the mark a row may carry (default: a dot for unread). */
  markKey?: string;
  /** Session storage key of the search text. */
  searchKey: string;
  fields: ReadonlyArray<[string, (record: Record<string, unknown>) => unknown]>;
  actions: readonly RecordAction[];
  /** Files saved from the record: {labelKey, path, name}. */
  downloads?: ReadonlyArray<{ labelKey: string; path(id: string): string; name(record: Record<string, unknown>): string }>;
  /** The record's discussion: its read, and the post of a message (internal notes where offered). */
  thread?: { listPath(id: string): string; postPath(id: string, internal: boolean): string; body(id: string, text: string, internal: boolean): unknown; internalNotes: boolean };
  create?: CreateDef;
}

const q = encodeURIComponent;
const person = (value: unknown) => {
  const p = (value ?? {}) as { first_name?: string | null; last_name?: string | null };
  return [p.first_name ?? '', p.last_name ?? ''].join(' ').trim();
};

export const modules: readonly ModuleDef[] = [
  {
    appId: 'qzx-contacts',
    cacheKey: 'contacts',
    titleKey: 'contacts_app_title',
    listPath: (search) => `/contacts/?page=1&page_size=50&search=${q(search)}`,
    recordPath: (id) => `/contacts/${q(id)}/`,
    schema: contactSchema as never,
    row: contactRow as never,
    instanceTypes: ['contact', 'contact_sync'],
    messageTypes: ['refresh_contact'],
    searchKey: 'qzx.contacts.search',
    fields: [
      ['contact_first_name', (r) => r.first_name],
      ['contact_last_name', (r) => r.last_name],
      ['contact_company', (r) => r.company_name],
      ['contact_email', (r) => r.email],
      ['contact_phone', (r) => r.phone_number],
      ['contact_sync_state', (r) => r.sync_state],
    ],
    actions: [
      { labelKey: 'contact_sync', method: 'POST', path: (id) => `/contacts/${q(id)}/sync/` },
      { labelKey: 'ui_delete', method: 'DELETE', path: (id) => `/contacts/${q(id)}/`, removes: true, confirm: true },
    ],
    create: {
      labelKey: 'contact_new',
      path: '/contacts/',
      fields: [
        { name: 'first_name', labelKey: 'contact_first_name', required: true },
        { name: 'last_name', labelKey: 'contact_last_name' },
        { name: 'email', labelKey: 'contact_email', type: 'email' },
        { name: 'phone_number', labelKey: 'contact_phone', type: 'tel' },
      ],
    },
  },
  {
    appId: 'qzx-signatures',
    cacheKey: 'signatures',
    titleKey: 'signatures_title',
    filters: { key: 'qzx.signatures.filters', param: 'status', values: ['preparation', 'signature', 'complete', 'terminated'] },
    listPath: (search) => `/signature-requests/?page=1&page_size=50&search=${q(search)}`,
    recordPath: (id) => `/signature-request/${q(id)}/`,
    schema: signatureRequestSchema as never,
    row: signatureRow as never,
    markKey: 'home_your_turn',
    instanceTypes: ['signature_request'],
    messageTypes: ['signature_tracking_update', 'files_processing_update', 'document_action_progress'],
    searchKey: 'qzx.signatures.search',
    fields: [
      ['signature_status', (r) => r.status],
      ['signature_created_by', (r) => person(r.created_by)],
      ['signature_progress', (r) => (r.signers_count ? `${String(r.signed_count ?? 0)}/${String(r.signers_count)}` : null)],
    ],
    actions: [
      { labelKey: 'signature_duplicate', method: 'PATCH', path: (id) => `/signature-request/${q(id)}/duplicate/` },
      { labelKey: 'signature_terminate', method: 'POST', path: (id) => `/signature-request/${q(id)}/terminate/`, when: (r) => r.status === 'signature', confirm: true },
    ],
    downloads: [{ labelKey: 'signature_download_all', path: (id) => `/signature-request/${q(id)}/download-completed-files/`, name: (r) => `${String(r.title)}.zip` }],
  },
  {
    appId: 'qzx-operations',
    cacheKey: 'operations',
    titleKey: 'ops_title',
    flag: 'is_operation_support_activated',
    listPath: (search) => `/operations/?page=1&page_size=50&search=${q(search)}`,
    recordPath: (id) => `/operations/${q(id)}/`,
    schema: operationSchema as never,
    row: operationRow as never,
    instanceTypes: ['operation'],
    messageTypes: ['operation_message', 'priority_update', 'tags_update', 'details_update'],
    searchKey: 'qzx.operations.search',
    thread: {
      listPath: (id) => `/operations/${q(id)}/events/`,
      postPath: (id, internal) => (internal ? `/operations/${q(id)}/internal-message/` : `/operations/${q(id)}/events/`),
      body: (_id, text) => ({ body: text }),
      internalNotes: true,
    },
    fields: [
      ['operation_reference', (r) => r.reference],
      ['operation_status', (r) => r.status],
      ['operation_priority', (r) => r.priority],
      ['operation_assignee', (r) => person(r.assignee)],
    ],
    actions: [
      { labelKey: 'operation_mark_unread', method: 'POST', path: (id) => `/operations/${q(id)}/mark-as-unread/` },
      { labelKey: 'operation_on_hold', method: 'POST', path: (id) => `/operations/${q(id)}/on_hold/`, when: (r) => r.status === 'in_progress' },
      { labelKey: 'operation_resume', method: 'POST', path: (id) => `/operations/${q(id)}/resume/`, when: (r) => r.status === 'on_hold' },
      { labelKey: 'operation_resolve', method: 'POST', path: (id) => `/operations/${q(id)}/terminate/`, when: (r) => r.status !== 'resolved' && r.status !== 'draft' },
      { labelKey: 'operation_complete', method: 'POST', path: (id) => `/operations/${q(id)}/complete/`, when: (r) => r.status === 'draft' },
      { labelKey: 'ui_delete', method: 'DELETE', path: (id) => `/operations/${q(id)}/`, when: (r) => r.status === 'draft', removes: true, confirm: true },
    ],
    downloads: [{ labelKey: 'operation_download_pdf', path: (id) => `/operations/${q(id)}/download-pdf/?file_type=conversation`, name: (r) => `${String(r.reference ?? r.id)}.pdf` }],
  },
  {
    appId: 'qzx-calls',
    cacheKey: 'calls',
    titleKey: 'calls_title',
    flag: 'is_phone_recording_support_activated',
    listPath: (search) => `/phone-recordings/?page=1&page_size=50&search=${q(search)}`,
    recordPath: (id) => `/phone-recordings/${q(id)}/`,
    schema: phoneRecordingSchema as never,
    row: callRow as never,
    instanceTypes: ['phone_recording'],
    messageTypes: [],
    searchKey: 'qzx.calls.search',
    fields: [
      ['call_number', (r) => r.phone_number],
      ['call_status', (r) => r.status],
      ['call_direction', (r) => r.direction],
      ['call_duration', (r) => r.duration],
    ],
    actions: [
      { labelKey: 'call_stop', method: 'POST', path: (id) => `/phone-recordings/${q(id)}/terminate/`, when: (r) => r.status === 'processing' },
      { labelKey: 'ui_delete', method: 'DELETE', path: (id) => `/phone-recordings/${q(id)}/`, removes: true, confirm: true },
    ],
  },
  {
    appId: 'qzx-fax',
    cacheKey: 'fax',
    titleKey: 'fax_title',
    filters: { key: 'qzx.fax.filters', param: 'filter', values: ['inbound', 'outbound', 'sending', 'failed'] },
    flag: 'is_fax_support_enabled',
    listPath: (search) => `/faxes/?page=1&page_size=50&search=${q(search)}`,
    recordPath: (id) => `/faxes/${q(id)}/`,
    schema: faxSchema as never,
    row: faxRow as never,
    instanceTypes: ['fax'],
    messageTypes: [],
    searchKey: 'qzx.fax.search',
    fields: [
      ['fax_subject', (r) => r.subject],
      ['fax_contact', (r) => person(r.contact)],
      ['fax_pages', (r) => r.pages],
      ['fax_status', (r) => r.status],
    ],
    actions: [
      { labelKey: 'fax_stop', method: 'POST', path: (id) => `/faxes/${q(id)}/terminate/`, when: (r) => r.status === 'sending' },
      { labelKey: 'ui_delete', method: 'DELETE', path: (id) => `/faxes/${q(id)}/`, removes: true, confirm: true },
    ],
    create: {
      labelKey: 'fax_new',
      submitKey: 'fax_send',
      path: '/faxes/',
      fields: [
        { name: 'fax_number', labelKey: 'fax_recipient', type: 'tel', required: true },
        { name: 'subject', labelKey: 'fax_subject' },
      ],
      files: { field: 'files', labelKey: 'fax_add_pdf', extensions: ['pdf'], required: true },
    },
    downloads: [
      { labelKey: 'fax_download', path: (id) => `/faxes/${q(id)}/download/`, name: (r) => `${String(r.subject || r.id)}.pdf` },
      { labelKey: 'fax_receipt', path: (id) => `/faxes/${q(id)}/receipt/`, name: (r) => `${String(r.subject || r.id)}-receipt.pdf` },
    ],
  },
  {
    appId: 'qzx-conversations',
    cacheKey: 'conversations',
    titleKey: 'conv_title',
    listPath: (search) => `/conversations/?page=1&page_size=50&search=${q(search)}`,
    recordPath: (id) => `/conversations/${q(id)}/`,
    schema: productConversationSchema as never,
    row: conversationRow as never,
    instanceTypes: ['conversation'],
    messageTypes: ['message', 'conversation-deleted', 'refresh_contact'],
    searchKey: 'qzx.conversations.search',
    thread: {
      listPath: (id) => `/conversation-events/?conversation_id=${q(id)}&paginated=true&page=1&page_size=50`,
      postPath: () => '/conversation-events/',
      body: (id, text, internal) => ({ conversation: id, body: text, is_internal: internal }),
      internalNotes: true,
    },
    fields: [
      ['conversation_contact', (r) => person(r.contact)],
      ['conversation_channel', (r) => r.channel],
      ['conversation_last_message', (r) => r.last_message],
    ],
    actions: [
      { labelKey: 'conversation_mark_unread', method: 'POST', path: (id) => `/conversations/${q(id)}/mark-as-unread/` },
      { labelKey: 'conversation_send_secure_link', method: 'POST', path: (id) => `/conversations/${q(id)}/send-secure-link/`, when: (r) => r.channel !== 'messenger' },
      { labelKey: 'conversation_resolve', method: 'POST', path: (id) => `/conversations/${q(id)}/resolve/`, when: (r) => r.is_resolved !== true },
    ],
    // Drawn by the conversations' own form (a contact, a channel, files).
    create: { labelKey: 'conversation_new', path: '/conversations/', fields: [] },
  },
];

export const moduleByApp = new Map(modules.map((module) => [module.appId, module]));

/** A record's status as the module names it (its own text when the catalogue has one, else the code in words). */
export function statusText(module: Pick<ModuleDef, 'cacheKey'>, status: string, texts: Readonly<Record<string, string>>, translate: (key: string) => string): string {
  const key = `${module.cacheKey}_status_${status}`;
  return key in texts ? translate(key) : status.replace(/_/g, ' ');
}

/** The list address with the chosen filter values (none chosen: no filter). */
export function filteredPath(module: Pick<ModuleDef, 'listPath' | 'filters'>, search: string, chosen: readonly string[]): string {
  const path = module.listPath(search);
  const values = module.filters ? chosen.filter((value) => module.filters!.values.includes(value)) : [];
  return values.length === 0 ? path : `${path}&${module.filters!.param}=${values.map(encodeURIComponent).join(',')}`;
}
