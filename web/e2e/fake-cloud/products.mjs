// The product modules' records on the API host: contacts, signature requests, operations, phone
// recordings, faxes and conversations, each a paged list ("page", "page_size", "search"), a record
// (GET, PATCH, DELETE) and the record actions the modules post. Tests seed them through the control
// calls and tell the page of changes through the realtime socket.

import { PDFDocument } from 'pdf-lib';
import { parseMultipart } from './api.mjs';
import { jsonBody, newId, sendJson } from './common.mjs';
import { WORKFLOW_COLLECTIONS, workflowRoutes } from './product-workflows.mjs';

// Collection path → the record path prefix its records answer under.
const COLLECTIONS = {
  contacts: { list: 'contacts', record: 'contacts' },
  signatures: { list: 'signature-requests', record: 'signature-request' },
  operations: { list: 'operations', record: 'operations' },
  calls: { list: 'phone-recordings', record: 'phone-recordings' },
  faxes: { list: 'faxes', record: 'faxes' },
  conversations: { list: 'conversations', record: 'conversations' },
  ...WORKFLOW_COLLECTIONS,
};

const isMultipart = (request) => /^multipart\/form-data/i.test(request.headers['content-type'] ?? '');

const searchable = (record) => Object.values(record).filter((value) => typeof value === 'string').join(' ').toLowerCase();

export class ProductService {
  /** @param {import('./server.mjs').CloudState} cloud */
  constructor(cloud) {
    this.cloud = cloud;
    this.records = Object.fromEntries(Object.keys(COLLECTIONS).map((name) => [name, new Map()]));
    this.actions = [];
    this.threads = new Map();
    this.fields = new Map();
    this.files = new Map();
    this.edited = [];
    /** Document actions by id: `{id, document_type, document_id, action_type, status, progress, …}`. */
    this.documentActions = new Map();
    this.routes = [
      // Ahead of the records' own routes, whose patterns also match these paths.
      ...workflowRoutes(this),
      // A document's automated deliveries: listed per document, run and cancelled.
      ['GET', /^\/document-actions\/$/, 'user', (c) => this.#documentActions(c)],
      ['POST', /^\/document-actions\/([^/]+)\/(execute|cancel)\/$/, 'user', (c) => this.#runDocumentAction(c)],
      // An operation's files: the stored bytes, and the edited copies and new attachments the page sends.
      ['GET', /^\/operations\/([^/]+)\/download-attachment\/([^/]+)\/$/, 'user', (c) => this.#download(c)],
      ['POST', /^\/operations\/([^/]+)\/(save-edited-file|attachments)\/$/, 'user', (c) => this.#upload(c)],
      ['DELETE', /^\/operations\/([^/]+)\/reset-edited-file\/([^/]+)\/$/, 'user', (c) => this.#reset(c)],
      // The preparation of a signature request: waves, participants, fields on the files' pages.
      ['POST', /^\/signature-request\/([^/]+)\/signature-wave\/$/, 'user', (c) => this.#addWave(c)],
      ['DELETE', /^\/signature-request\/([^/]+)\/signature-wave\/([^/]+)\/$/, 'user', (c) => this.#deleteWave(c)],
      ['POST', /^\/signature-wave\/([^/]+)\/(contact|advisor|external)\/$/, 'user', (c) => this.#addParticipant(c)],
      ['DELETE', /^\/signature-wave\/([^/]+)\/participation\/([^/]+)\/$/, 'user', (c) => this.#removeParticipant(c)],
      ['GET', /^\/signature-request-files\/([^/]+)\/fields\/$/, 'user', (c) => sendJson(c.response, 200, this.fields.get(decodeURIComponent(c.match[1])) ?? [])],
      ['POST', /^\/signature-request-files\/([^/]+)\/fields\/$/, 'user', (c) => this.#addField(c)],
      ['DELETE', /^\/signature-request-files\/([^/]+)\/fields\/([^/]+)\/$/, 'user', (c) => this.#deleteField(c)],
      ['POST', /^\/signature-request\/([^/]+)\/send-first-wave\/$/, 'user', (c) => this.#sendFirstWave(c)],
      ['PATCH', /^\/signature-request-files\/([^/]+)\/fields\/([^/]+)\/$/, 'user', (c) => this.#moveField(c)],
      // A signature request's documents: made with its first files, more added while in preparation, and read back.
      ['POST', /^\/signature-requests\/$/, 'user', (c) => this.#createSignatureRequest(c)],
      ['PATCH', /^\/signature-request\/([^/]+)\/$/, 'user', (c) => (isMultipart(c.request) ? this.#addSignatureFiles(c) : this.#patch(c, 'signatures'))],
      ['GET', /^\/signature-request\/([^/]+)\/files\/([^/]+)\/$/, 'user', (c) => this.#sendFile(c.response, `signature:${decodeURIComponent(c.match[1])}/${decodeURIComponent(c.match[2])}`)],
      ['GET', /^\/faxes\/([^/]+)\/download\/$/, 'user', (c) => this.#sendFile(c.response, `fax:${decodeURIComponent(c.match[1])}`)],
      ['GET', /^\/conversation-events\/$/, 'user', (c) => this.#thread(c, `conversations:${c.url.searchParams.get('conversation_id')}`, true)],
      ['POST', /^\/conversation-events\/$/, 'user', (c) => this.#post(c, (body) => `conversations:${body.conversation}`)],
      ['GET', /^\/operations\/([^/]+)\/events\/$/, 'user', (c) => this.#thread(c, `operations:${decodeURIComponent(c.match[1])}`, false)],
      ['POST', /^\/operations\/([^/]+)\/(events|internal-message)\/$/, 'user', (c) =>
        this.#post(c, () => `operations:${decodeURIComponent(c.match[1])}`, c.match[2] === 'internal-message')],
    ];
    for (const [name, { list, record }] of Object.entries(COLLECTIONS)) {
      this.routes.push(
        ['GET', new RegExp(`^/${list}/$`), 'user', (c) => this.#list(c, name)],
        ['GET', new RegExp(`^/${record}/([^/]+)/$`), 'user', (c) => this.#record(c, name)],
        ['PATCH', new RegExp(`^/${record}/([^/]+)/$`), 'user', (c) => this.#patch(c, name)],
        ['DELETE', new RegExp(`^/${record}/([^/]+)/$`), 'user', (c) => this.#delete(c, name)],
        ['POST', new RegExp(`^/${record}/([^/]+)/([a-z_-]+)/$`), 'user', (c) => this.#action(c, name)],
      );
    }
    this.routes.push(['POST', /^\/contacts\/$/, 'user', (c) => this.#createContact(c)]);
    this.routes.push(['POST', /^\/faxes\/$/, 'user', (c) => this.#sendFax(c)]);
  }

  add(collection, fields = {}) {
    const records = this.records[collection];
    if (!records) throw new Error(`no product collection ${collection}`);
    const record = { id: fields.id ?? newId(collection.slice(0, 3)), ...fields };
    records.set(String(record.id), record);
    return record;
  }

  /** The bytes of an operation's file. */
  addFile(operation, file, bytes) {
    this.files.set(`${operation}/${file}`, Buffer.from(bytes));
  }

  /** The bytes of a signature request's file (owner "signature:REQUEST") or of a fax ("fax:ID", no file). */
  addOwnedFile(owner, file, bytes) {
    this.files.set(file ? `${owner}/${file}` : owner, Buffer.from(bytes));
  }

  #download({ response, match }) {
    return this.#sendFile(response, `${decodeURIComponent(match[1])}/${decodeURIComponent(match[2])}`);
  }

  #sendFile(response, key) {
    const bytes = this.files.get(key);
    if (!bytes) return sendJson(response, 404, { detail: 'Not found.' });
    this.cloud.count('products.file_download');
    response.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': bytes.length });
    return response.end(bytes);
  }

  async #upload({ request, response, match, body }) {
    const form = await parseMultipart(request.headers, body).catch(() => null);
    if (!form || form.files.length === 0) return sendJson(response, 400, { file: ['No file was submitted.'] });
    const [file] = form.files;
    this.edited.push({ operation: decodeURIComponent(match[1]), kind: match[2], fields: form.fields, filename: file.filename, bytes: file.bytes.toString('base64') });
    return sendJson(response, 201, { id: newId('file'), name: file.filename });
  }

  #reset({ response, match }) {
    this.edited.push({ operation: decodeURIComponent(match[1]), kind: 'reset', fields: { file: decodeURIComponent(match[2]) } });
    response.writeHead(204);
    return response.end();
  }

  #request(response, id) {
    return this.#find(response, 'signatures', id);
  }

  #waveOf(waveId) {
    for (const request of this.records.signatures.values())
      for (const wave of request.waves ?? []) if (String(wave.id) === waveId) return { request, wave };
    return null;
  }

  #addWave({ response, match }) {
    const request = this.#request(response, match[1]);
    if (!request) return undefined;
    request.waves = request.waves ?? [];
    const wave = { id: newId('wave'), order: request.waves.length + 1, participations: [] };
    request.waves.push(wave);
    return sendJson(response, 201, wave);
  }

  #deleteWave({ response, match }) {
    const request = this.#request(response, match[1]);
    if (!request) return undefined;
    request.waves = (request.waves ?? []).filter((wave) => String(wave.id) !== decodeURIComponent(match[2]));
    response.writeHead(204);
    return response.end();
  }

  #addParticipant({ response, match, body }) {
    const found = this.#waveOf(decodeURIComponent(match[1]));
    if (!found) return sendJson(response, 404, { detail: 'Not found.' });
    const fields = jsonBody(body) ?? {};
    let person = fields;
    if (match[2] === 'contact') {
      person = this.records.contacts.get(String(fields.contact));
      if (!person) return sendJson(response, 400, { contact: ['Unknown contact.'] });
    } else if (match[2] === 'external' && !fields.email) return sendJson(response, 400, { email: ['This field is required.'] });
    const participation = { id: newId('part'), kind: match[2], first_name: person.first_name ?? null, last_name: person.last_name ?? null, email: person.email ?? null, state: 'waiting' };
    found.wave.participations.push(participation);
    return sendJson(response, 201, participation);
  }

  #removeParticipant({ response, match }) {
    const found = this.#waveOf(decodeURIComponent(match[1]));
    if (!found) return sendJson(response, 404, { detail: 'Not found.' });
    found.wave.participations = found.wave.participations.filter((p) => String(p.id) !== decodeURIComponent(match[2]));
    response.writeHead(204);
    return response.end();
  }

  #addField({ response, match, body }) {
    const file = decodeURIComponent(match[1]);
    const fields = jsonBody(body) ?? {};
    for (const name of ['participation', 'page', 'x', 'y', 'width', 'height', 'type'])
      if (fields[name] === undefined) return sendJson(response, 400, { [name]: ['This field is required.'] });
    const field = { id: newId('field'), ...fields };
    this.fields.set(file, [...(this.fields.get(file) ?? []), field]);
    return sendJson(response, 201, field);
  }

  #deleteField({ response, match }) {
    const file = decodeURIComponent(match[1]);
    this.fields.set(file, (this.fields.get(file) ?? []).filter((field) => String(field.id) !== decodeURIComponent(match[2])));
    response.writeHead(204);
    return response.end();
  }

  #moveField({ response, match, body }) {
    const file = decodeURIComponent(match[1]);
    const field = (this.fields.get(file) ?? []).find((f) => String(f.id) === decodeURIComponent(match[2]));
    if (!field) return sendJson(response, 404, { detail: 'Not found.' });
    Object.assign(field, jsonBody(body) ?? {});
    this.actions.push({ collection: 'signature-fields', id: field.id, action: 'move' });
    return sendJson(response, 200, field);
  }

  /** The PDF files of a multipart form as documents of `request`, their bytes kept; null when one is no PDF. */
  async #documents(request, form) {
    const files = [];
    for (const file of form.files) {
      const pages = await PDFDocument.load(file.bytes).then((doc) => doc.getPageCount(), () => null);
      if (pages === null) return null;
      const id = newId('sfile');
      this.addOwnedFile(`signature:${request}`, id, file.bytes);
      files.push({ id, name: file.filename, pages });
    }
    this.edited.push({ kind: 'signature-files', request, fields: form.fields, files: form.files.map((file) => file.filename) });
    return files;
  }

  async #createSignatureRequest({ request, response, body }) {
    const form = await parseMultipart(request.headers, body).catch(() => null);
    if (!form) return sendJson(response, 400, { detail: 'A multipart form is required.' });
    if (!(form.fields.title ?? '').trim()) return sendJson(response, 400, { title: ['This field is required.'] });
    const id = newId('sig');
    const files = await this.#documents(id, form);
    if (!files || files.length === 0) return sendJson(response, 400, { files: ['Only PDF files can be signed.'] });
    const record = this.add('signatures', { id, title: form.fields.title, status: 'preparation', created_at: new Date().toISOString(), files, waves: [] });
    return sendJson(response, 201, record);
  }

  async #addSignatureFiles({ request, response, match, body }) {
    const record = this.#request(response, match[1]);
    if (!record) return undefined;
    if (record.status !== 'preparation') return sendJson(response, 400, { detail: 'Only a request in preparation takes new files.' });
    const form = await parseMultipart(request.headers, body).catch(() => null);
    const files = form && (await this.#documents(record.id, form));
    if (!files) return sendJson(response, 400, { files: ['Only PDF files can be signed.'] });
    record.files = [...(record.files ?? []), ...files];
    return sendJson(response, 200, record);
  }

  #sendFirstWave({ response, match }) {
    const request = this.#request(response, match[1]);
    if (!request) return undefined;
    this.actions.push({ collection: 'signatures', id: request.id, action: 'send-first-wave' });
    request.status = 'signature';
    return sendJson(response, 200, request);
  }

  /** A message of a conversation ("conversations:ID") or an operation ("operations:ID"). */
  addThreadEvent(key, fields) {
    const event = { id: fields.id ?? newId('evt'), created_at: new Date().toISOString(), is_internal: false, ...fields };
    this.threads.set(key, [...(this.threads.get(key) ?? []), event]);
    return event;
  }

  #thread({ response }, key, paged) {
    const events = this.threads.get(key) ?? [];
    return sendJson(response, 200, paged ? { count: events.length, next: null, previous: null, results: events } : events);
  }

  #post({ response, body, account }, keyOf, internal = false) {
    const fields = jsonBody(body) ?? {};
    if (typeof fields.body !== 'string' || fields.body.trim() === '') return sendJson(response, 400, { body: ['This field is required.'] });
    const event = this.addThreadEvent(keyOf(fields), { body: fields.body, is_internal: internal || fields.is_internal === true, author_name: account.firstName });
    return sendJson(response, 201, event);
  }

  #list({ response, url }, name) {
    this.cloud.count(`products.${name}.list`);
    const search = (url.searchParams.get('search') ?? '').toLowerCase();
    const page = Math.max(1, Number(url.searchParams.get('page') ?? 1));
    const size = Math.min(100, Math.max(1, Number(url.searchParams.get('page_size') ?? 25)));
    const statuses = url.searchParams.get('status')?.split(',') ?? null;
    const all = [...this.records[name].values()].filter((record) => (search === '' || searchable(record).includes(search)) && (statuses === null || statuses.includes(record.status)));
    const results = all.slice((page - 1) * size, page * size);
    return sendJson(response, 200, { count: all.length, next: page * size < all.length ? `?page=${page + 1}` : null, previous: null, results });
  }

  #find(response, name, id) {
    const record = this.records[name].get(decodeURIComponent(id));
    if (!record) sendJson(response, 404, { detail: 'Not found.' });
    return record;
  }

  #record({ response, match }, name) {
    this.cloud.count(`products.${name}.record`);
    const record = this.#find(response, name, match[1]);
    return record && sendJson(response, 200, record);
  }

  #patch({ response, match, body }, name) {
    const record = this.#find(response, name, match[1]);
    if (!record) return undefined;
    Object.assign(record, jsonBody(body) ?? {});
    return sendJson(response, 200, record);
  }

  #delete({ response, match }, name) {
    if (!this.records[name].delete(decodeURIComponent(match[1]))) return sendJson(response, 404, { detail: 'Not found.' });
    response.writeHead(204);
    return response.end();
  }

  #action({ response, match }, name) {
    const record = this.#find(response, name, match[1]);
    if (!record) return undefined;
    this.actions.push({ collection: name, id: record.id, action: match[2] });
    return sendJson(response, 200, record);
  }

  /** A multipart fax: `fax_number` and at least one PDF under "files"; it is recorded as outbound and sending. */
  async #sendFax({ request, response, body }) {
    const form = await parseMultipart(request.headers, body).catch(() => null);
    if (!form) return sendJson(response, 400, { detail: 'A multipart form is required.' });
    if (!(form.fields.fax_number ?? '').trim()) return sendJson(response, 400, { fax_number: ['This field is required.'] });
    const pdfs = form.files.filter((file) => file.field === 'files' && file.bytes.subarray(0, 5).toString('latin1') === '%PDF-');
    if (pdfs.length === 0 || pdfs.length !== form.files.length) return sendJson(response, 400, { files: ['Only PDF files can be faxed.'] });
    this.edited.push({ kind: 'fax', fields: form.fields, files: pdfs.map((file) => file.filename) });
    const record = this.add('faxes', { id: newId('fax'), subject: form.fields.subject ?? '', contact: null, pages: pdfs.length, created_at: new Date().toISOString(), status: 'sending', direction: 'outbound' });
    this.addOwnedFile(`fax:${record.id}`, null, pdfs[0].bytes);
    return sendJson(response, 201, record);
  }

  #documentActions({ response, url }) {
    const type = url.searchParams.get('document_type');
    const document = url.searchParams.get('document_id');
    const list = [...this.documentActions.values()].filter((a) => a.document_type === type && a.document_id === document);
    return sendJson(response, 200, { count: list.length, next: null, previous: null, results: list });
  }

  /** execute: a pending or failed action starts running; cancel: a running one is cancelled; else 409. */
  #runDocumentAction({ response, match }) {
    const action = this.documentActions.get(decodeURIComponent(match[1]));
    if (!action) return sendJson(response, 404, { detail: 'Not found.' });
    const step = match[2];
    if (step === 'execute' && !['pending', 'failed'].includes(action.status)) return sendJson(response, 409, { detail: 'This action cannot run now.' });
    if (step === 'cancel' && action.status !== 'running') return sendJson(response, 409, { detail: 'This action is not running.' });
    Object.assign(action, step === 'execute' ? { status: 'running', progress: 0, error: null, current_step: 'queued' } : { status: 'cancelled' });
    this.actions.push({ collection: 'document-actions', id: action.id, action: step });
    return sendJson(response, 200, action);
  }

  #createContact({ response, body }) {
    const fields = jsonBody(body) ?? {};
    if (typeof fields.first_name !== 'string' || fields.first_name.trim() === '') return sendJson(response, 400, { first_name: ['This field is required.'] });
    return sendJson(response, 201, this.add('contacts', { ...fields, id: newId('con') }));
  }
}
