// The product's workflows beyond a record's list and actions: contacts' duplicates (detection, merge,
// split back) and sources, a contact record's tabs, new conversations and their attachments, the
// compliance kit's workspace with its review rule, and the settings sections the flows save.

import { parseMultipart } from './api.mjs';
import { jsonBody, newId, sendJson } from './common.mjs';

export const COMPLIANCE_KINDS = ['actions', 'flags', 'tools', 'pias', 'incidents', 'officers', 'documents'];

const page = (list) => ({ count: list.length, next: null, previous: null, results: list });
const noContent = (response) => {
  response.writeHead(204);
  response.end();
};
const REVIEW = {
  in_review: { from: ['draft', 'changes_requested'], approver: false },
  approved: { from: ['in_review'], approver: true },
  changes_requested: { from: ['in_review'], approver: true },
  draft: { from: ['approved'], approver: false },
};

/** The routes, answered from the product service's records (`products.records`) and its own state. */
export function workflowRoutes(products) {
  const contacts = () => products.records.contacts;
  const merged = new Map();
  const conflictStatus = { status: 'idle', processed: 0, total: 0 };
  products.operationPreferences = { enabled: true, digest_frequency_hours: 0, transitions: ['assigned'] };
  products.invitations = [];
  products.complianceWorkspace = null;
  products.dids = [{ id: 'did-1', phone_number: '+15145550100', label: 'Front desk', region: 'qc' }];
  products.testMessages = [];
  const INVOICES = Array.from({ length: 12 }, (_, i) => ({ id: `in_${String(12 - i).padStart(2, '0')}`, number: `INV-${12 - i}`, created: new Date(Date.UTC(2026, 11 - i, 1)).toISOString(), total: 4900, currency: 'cad', status: 'paid', pdf_url: null }));
  products.billing = { subscription: { status: 'active', plan: 'team', interval: 'month', current_period_end: '2027-01-01T00:00:00Z', cancel_at_period_end: false }, plan: 'team' };
  products.viefund = { logged_in: false, username: null, rep_codes: [], last_harvest_at: null };
  products.ipTemplates = [{ id: 'ipt-1', name: 'Annual review', status: 'draft' }];
  products.ipActions = Array.from({ length: 23 }, (_, i) => ({ id: `ipa-${i + 1}`, kind: 'reminder', status: 'scheduled', scheduled_for: '2027-01-15T14:00:00Z', contact_name: `Client ${i + 1}` }));
  products.recipients = [];
  products.operationTags = [{ id: 'tag-1', name: 'Urgent' }];
  products.equisoft = { auth: { connected: true, account: 'advisor@firm.example', authorize_url: null }, sync: { status: 'idle', processed: 0, total: 0, last_sync_at: null, error: null } };
  products.equisoft.journal = Array.from({ length: 25 }, (_, i) => ({ id: `ej-${i + 1}`, created_at: '2026-11-02T10:00:00Z', level: i % 5 === 0 ? 'error' : 'info', message: `Delivery ${i + 1}`, contact_name: null }));
  products.distributorProfile = { display_name: 'Lovelace Distribution', contact_email: 'desk@lovelace.example', phone: null, website: null, description: null };
  products.sponsorships = Array.from({ length: 23 }, (_, i) => ({ id: `sp-${i + 1}`, team_name: `Sponsored ${i + 1}`, status: i < 3 ? 'active' : 'ended', started_at: '2026-01-05T00:00:00Z', ended_at: null, amount: 2500, currency: 'cad' }));
  products.equisoft.eventTypes = [{ id: 'et-meeting', name: 'Meeting' }, { id: 'et-call', name: 'Call' }];
  products.equisoft.eventTypeConfig = { enabled_event_types: ['et-call'], default_event_type: null };
  const duplicates = () => {
    const byKey = new Map();
    for (const contact of contacts().values()) {
      const key = String(contact.email ?? '').toLowerCase() || `${contact.first_name ?? ''} ${contact.last_name ?? ''}`.trim().toLowerCase();
      if (key) byKey.set(key, [...(byKey.get(key) ?? []), contact]);
    }
    return [...byKey].filter(([, list]) => list.length >= 2).map(([key, list]) => ({ id: `dup-${key}`, key, contacts: list }));
  };
  const find = (response, collection, id) => {
    const record = products.records[collection].get(decodeURIComponent(id));
    if (!record) sendJson(response, 404, { detail: 'Not found.' });
    return record;
  };
  const log = (entry) => products.actions.push(entry);

  const routes = [
    ['GET', /^\/contacts\/conflicts\/$/, 'user', ({ response }) => sendJson(response, 200, page(duplicates()))],
    ['GET', /^\/contacts\/conflicts\/status\/$/, 'user', ({ response }) => sendJson(response, 200, conflictStatus)],
    // Detection runs at once here: the flows send its progress through the realtime socket themselves.
    ['POST', /^\/contacts\/conflicts\/(initialize|resync)\/$/, 'user', ({ response, match, url }) => {
      log({ collection: 'contacts', id: 'conflicts', action: match[1], clear: url.searchParams.get('clear') === 'true' });
      Object.assign(conflictStatus, { status: 'done', processed: contacts().size, total: contacts().size });
      return sendJson(response, 200, conflictStatus);
    }],
    ['POST', /^\/contacts\/merge\/$/, 'user', ({ response, body }) => {
      const { primary, contacts: ids } = jsonBody(body) ?? {};
      const kept = contacts().get(String(primary));
      if (!kept || !Array.isArray(ids) || ids.length < 2 || !ids.includes(primary)) return sendJson(response, 400, { non_field_errors: ['Choose at least two contacts, the kept one among them.'] });
      const sources = ids.filter((id) => id !== primary).map((id) => contacts().get(String(id)));
      if (sources.some((source) => !source)) return sendJson(response, 400, { contacts: ['Unknown contact.'] });
      for (const source of sources) contacts().delete(String(source.id));
      merged.set(String(primary), [...(merged.get(String(primary)) ?? []), ...sources]);
      log({ collection: 'contacts', id: kept.id, action: 'merge', contacts: ids });
      return sendJson(response, 200, kept);
    }],
    ['GET', /^\/contacts\/([^/]+)\/merged-contacts\/$/, 'user', ({ response, match }) => sendJson(response, 200, merged.get(decodeURIComponent(match[1])) ?? [])],
    ['POST', /^\/contacts\/([^/]+)\/unmerge\/$/, 'user', ({ response, match, body }) => {
      const id = decodeURIComponent(match[1]);
      const { contacts: ids } = jsonBody(body) ?? {};
      const sources = merged.get(id) ?? [];
      const back = sources.filter((source) => Array.isArray(ids) && ids.includes(String(source.id)));
      if (back.length === 0) return sendJson(response, 400, { contacts: ['None of these contacts was merged into this one.'] });
      for (const source of back) contacts().set(String(source.id), source);
      merged.set(id, sources.filter((source) => !back.includes(source)));
      log({ collection: 'contacts', id, action: 'unmerge', contacts: back.map((source) => String(source.id)) });
      return sendJson(response, 200, { contacts: back });
    }],
    ['GET', /^\/contacts\/([^/]+)\/(signatures|documents|files|document-actions|activities)\/$/, 'user', ({ response }) => sendJson(response, 200, page([]))],
    ['GET', /^\/contacts\/([^/]+)\/document-actions\/summary\/$/, 'user', ({ response }) => sendJson(response, 200, {})],
    ['GET', /^\/contacts\/([^/]+)\/statistics\/$/, 'user', ({ response, url }) =>
      sendJson(response, 200, { sections: Object.fromEntries((url.searchParams.get('sections') ?? '').split(',').filter(Boolean).map((s) => [s, { total: 0 }])) })],
    ['GET', /^\/contacts\/([^/]+)\/conversation-archives\/$/, 'user', ({ response }) => sendJson(response, 200, [])],
    ['POST', /^\/contact-sources\/([^/]+)\/test-connection\/$/, 'user', ({ response, match }) => {
      const source = find(response, 'contactSources', match[1]);
      return source && sendJson(response, 200, source.is_active === false ? { ok: false, message: 'The source is paused.' } : { ok: true, message: null });
    }],

    ['POST', /^\/conversations\/$/, 'user', ({ response, body, account }) => {
      const { contact, channel, message } = jsonBody(body) ?? {};
      const person = contacts().get(String(contact));
      if (!person) return sendJson(response, 400, { contact: ['Unknown contact.'] });
      if (!['sms', 'email'].includes(channel)) return sendJson(response, 400, { channel: ['This channel cannot start a conversation.'] });
      const record = products.add('conversations', {
        id: newId('conv'),
        contact: { id: person.id, first_name: person.first_name ?? null, last_name: person.last_name ?? null },
        channel,
        last_message: message ?? null,
      });
      if (message) products.addThreadEvent(`conversations:${record.id}`, { body: message, author_name: account.firstName });
      return sendJson(response, 201, record);
    }],
    ['POST', /^\/conversations\/([^/]+)\/attachments\/$/, 'user', async ({ request, response, match, body }) => {
      const record = find(response, 'conversations', match[1]);
      if (!record) return undefined;
      const form = await parseMultipart(request.headers, body).catch(() => null);
      if (!form || form.files.length === 0) return sendJson(response, 400, { files: ['No file was submitted.'] });
      products.edited.push({ kind: 'conversation-attachment', conversation: record.id, files: form.files.map((f) => ({ field: f.field, filename: f.filename, sha256: f.sha256 })) });
      return sendJson(response, 201, { attachments: form.files.map((f) => ({ id: newId('att'), name: f.filename })) });
    }],
    ['GET', /^\/conversations\/([^/]+)\/deposits$/, 'user', ({ response }) => sendJson(response, 200, [])],

    ['GET', /^\/compliance\/workspace\/$/, 'user', ({ response }) =>
      products.complianceWorkspace ? sendJson(response, 200, products.complianceWorkspace) : sendJson(response, 404, { detail: 'No compliance workspace.' })],
    ['GET', /^\/compliance\/progress\/$/, 'user', ({ response }) =>
      sendJson(response, 200, {
        sections: COMPLIANCE_KINDS.map((kind) => {
          const list = [...products.records[`compliance-${kind}`].values()];
          return { kind, total: list.length, done: list.filter((r) => r.review_status === 'approved').length };
        }),
      })],
    ['GET', /^\/compliance\/priorities\/$/, 'user', ({ response }) =>
      sendJson(response, 200, page([...products.records['compliance-actions'].values()].filter((r) => r.due_date && r.review_status !== 'approved').map((r) => ({ id: `p-${r.id}`, title: r.title, kind: 'actions', record_id: r.id, due_date: r.due_date, status: r.status ?? 'todo' }))))],
    ['GET', /^\/compliance\/([a-z]+)\/([^/]+)\/history\/$/, 'user', ({ response, match }) => {
      const record = COMPLIANCE_KINDS.includes(match[1]) ? products.records[`compliance-${match[1]}`].get(decodeURIComponent(match[2])) : null;
      return record ? sendJson(response, 200, page(record.history ?? [])) : sendJson(response, 404, { detail: 'Not found.' });
    }],
    // A record's change is taken on the version it was made from; a review step must follow the
    // workflow, and a decision comes from one of the record's approvers who did not submit it.
    ['PATCH', /^\/compliance\/([a-z]+)\/([^/]+)\/$/, 'user', ({ response, match, body, account }) => {
      if (!COMPLIANCE_KINDS.includes(match[1])) return sendJson(response, 404, { detail: 'Not found.' });
      const record = find(response, `compliance-${match[1]}`, match[2]);
      if (!record) return undefined;
      const change = jsonBody(body) ?? {};
      if (change.version !== (record.version ?? 0)) return sendJson(response, 409, { detail: 'This record was changed by someone else.' });
      if (change.review_status !== undefined) {
        const rule = REVIEW[change.review_status];
        const status = record.review_status ?? 'draft';
        if (!rule || !rule.from.includes(status)) return sendJson(response, 400, { review_status: [`A record in "${status}" cannot go to "${change.review_status}".`] });
        if (rule.approver && (!(record.approver_ids ?? []).includes(account.userId) || record.submitted_by === account.userId))
          return sendJson(response, 403, { detail: 'Only an approver who did not submit this record can decide.' });
        if (change.review_status === 'in_review') record.submitted_by = account.userId;
      }
      const { version: _version, ...fields } = change;
      Object.assign(record, fields, { version: (record.version ?? 0) + 1 });
      record.history = [...(record.history ?? []), { id: newId('h'), action: change.review_status ?? 'edited', at: new Date().toISOString() }];
      log({ collection: `compliance-${match[1]}`, id: record.id, action: change.review_status ?? 'edit', by: account.userId });
      return sendJson(response, 200, record);
    }],

    ['PATCH', /^\/teams\/([^/]+)\/$/, 'user', async ({ request, response, match, body, account }) => {
      const team = products.cloud.teams.get(decodeURIComponent(match[1]));
      if (!team || !account.memberships.some((m) => m.teamId === team.id)) return sendJson(response, 404, { detail: 'Not found.' });
      if (String(request.headers['content-type'] ?? '').startsWith('multipart/')) {
        const form = await parseMultipart(request.headers, body).catch(() => null);
        const logo = form?.files.find((f) => f.field === 'logo');
        if (!logo) return sendJson(response, 400, { logo: ['No file was submitted.'] });
        products.edited.push({ kind: 'team-logo', team: team.id, filename: logo.filename });
        team.logo = null;
        return sendJson(response, 200, team);
      }
      const change = jsonBody(body) ?? {};
      if (typeof change.name === 'string' && change.name.trim() === '') return sendJson(response, 400, { name: ['This field may not be blank.'] });
      Object.assign(team, change);
      log({ collection: 'teams', id: team.id, action: 'patch', fields: Object.keys(change) });
      return sendJson(response, 200, team);
    }],
    // The signed-in account's own settings; an e-mail change takes the code sent to the new address.
    ['PATCH', /^\/accounts\/self\/$/, 'user', ({ response, body, account }) => {
      const change = jsonBody(body) ?? {};
      if (typeof change.first_name === 'string') account.firstName = change.first_name;
      if (typeof change.last_name === 'string') account.lastName = change.last_name;
      if (typeof change.enable_email_notifications === 'boolean') account.enableEmailNotifications = change.enable_email_notifications;
      if (typeof change.email_reminder_preference === 'string') account.emailReminderPreference = change.email_reminder_preference;
      log({ collection: 'accounts', id: account.userId, action: 'patch', fields: Object.keys(change) });
      return sendJson(response, 200, {
        id: account.userId,
        email: account.email,
        first_name: account.firstName,
        last_name: account.lastName,
        enable_email_notifications: account.enableEmailNotifications ?? true,
        email_reminder_preference: account.emailReminderPreference ?? 'never',
      });
    }],
    ['POST', /^\/accounts\/self\/email\/request-change\/$/, 'user', ({ response, body, account }) => {
      const { new_email: next } = jsonBody(body) ?? {};
      if (typeof next !== 'string' || !/^[^\s@]+@[^\s@]+$/.test(next)) return sendJson(response, 400, { new_email: ['Enter a valid email address.'] });
      if (products.cloud.accountByEmail(next)) return sendJson(response, 400, { new_email: ['This address is already in use.'] });
      products.emailChange = { userId: account.userId, email: next, code: '482913' };
      return sendJson(response, 200, {});
    }],
    ['POST', /^\/accounts\/self\/email\/confirm-change\/$/, 'user', ({ response, body, account }) => {
      const { code } = jsonBody(body) ?? {};
      const pending = products.emailChange;
      if (!pending || pending.userId !== account.userId || code !== pending.code) return sendJson(response, 400, { code: ['This code is not valid.'] });
      account.email = pending.email;
      products.emailChange = null;
      return sendJson(response, 200, {});
    }],
    ['GET', /^\/equisoft-auth\/$/, 'user', ({ response }) => sendJson(response, 200, products.equisoft.auth)],
    ['POST', /^\/equisoft-auth\/logout\/$/, 'user', ({ response }) => {
      products.equisoft.auth = { connected: false, account: null, authorize_url: null };
      log({ collection: 'equisoft', id: 'auth', action: 'logout' });
      return sendJson(response, 200, {});
    }],
    ['GET', /^\/teams\/([^/]+)\/equisoft-sync-status\/$/, 'user', ({ response }) => sendJson(response, 200, products.equisoft.sync)],
    ['POST', /^\/teams\/([^/]+)\/(retry|reset)-equisoft-sync\/$/, 'user', ({ response, match }) => {
      log({ collection: 'equisoft', id: decodeURIComponent(match[1]), action: `${match[2]}-sync` });
      return sendJson(response, 200, products.equisoft.sync);
    }],
    ['GET', /^\/teams\/([^/]+)\/distributor-profile\/$/, 'user', ({ response }) => sendJson(response, 200, products.distributorProfile)],
    ['PATCH', /^\/teams\/([^/]+)\/distributor-profile\/$/, 'user', ({ response, body, match }) => {
      const patch = jsonBody(body) ?? {};
      if (patch.contact_email && !/^[^\s@]+@[^\s@]+$/.test(patch.contact_email)) return sendJson(response, 400, { contact_email: ['Enter a valid email address.'] });
      products.distributorProfile = { ...products.distributorProfile, ...patch };
      log({ collection: 'distributor-profile', id: decodeURIComponent(match[1]), action: 'patch', fields: Object.keys(patch) });
      return sendJson(response, 200, products.distributorProfile);
    }],
    ['GET', /^\/teams\/([^/]+)\/sponsorship-overview\/$/, 'user', ({ response }) =>
      sendJson(response, 200, { sponsored_teams: products.sponsorships.length, active_sponsorships: products.sponsorships.filter((s) => s.status === 'active').length, total_amount: 2500 * products.sponsorships.length, currency: 'cad' })],
    ['GET', /^\/teams\/([^/]+)\/sponsorship-history\/$/, 'user', ({ response, url }) => {
      const offset = Number(url.searchParams.get('offset') ?? 0);
      const limit = Number(url.searchParams.get('limit') ?? 20);
      const list = products.sponsorships;
      return sendJson(response, 200, { count: list.length, next: offset + limit < list.length ? `?offset=${offset + limit}` : null, previous: null, results: list.slice(offset, offset + limit) });
    }],
    // The journal pages by limit and offset, filtered by level when asked.
    ['GET', /^\/teams\/([^/]+)\/equisoft-journal\/$/, 'user', ({ response, url }) => {
      const level = url.searchParams.get('level');
      const list = products.equisoft.journal.filter((entry) => !level || entry.level === level);
      const offset = Number(url.searchParams.get('offset') ?? 0);
      const limit = Number(url.searchParams.get('limit') ?? 20);
      const results = list.slice(offset, offset + limit);
      return sendJson(response, 200, { count: list.length, next: offset + limit < list.length ? `?offset=${offset + limit}` : null, previous: null, results });
    }],
    ['DELETE', /^\/teams\/([^/]+)\/equisoft-journal\/([^/]+)\/$/, 'user', ({ response, match }) => {
      const entry = decodeURIComponent(match[2]);
      const before = products.equisoft.journal.length;
      products.equisoft.journal = products.equisoft.journal.filter((e) => e.id !== entry);
      if (products.equisoft.journal.length === before) return sendJson(response, 404, { detail: 'Not found.' });
      log({ collection: 'equisoft-journal', id: entry, action: 'delete' });
      return noContent(response);
    }],
    ['GET', /^\/equisoft\/event-types\/$/, 'user', ({ response }) => sendJson(response, 200, products.equisoft.eventTypes)],
    ['GET', /^\/teams\/([^/]+)\/equisoft-event-type-config\/$/, 'user', ({ response }) => sendJson(response, 200, products.equisoft.eventTypeConfig)],
    ['PATCH', /^\/teams\/([^/]+)\/equisoft-event-type-config\/$/, 'user', ({ response, body }) => {
      const patch = jsonBody(body) ?? {};
      if (patch.enabled_event_types !== undefined && !Array.isArray(patch.enabled_event_types)) return sendJson(response, 400, { enabled_event_types: ['Expected a list of items.'] });
      products.equisoft.eventTypeConfig = { ...products.equisoft.eventTypeConfig, ...patch };
      log({ collection: 'equisoft', id: 'event-type-config', action: 'patch', enabled: products.equisoft.eventTypeConfig.enabled_event_types });
      return sendJson(response, 200, products.equisoft.eventTypeConfig);
    }],
    // Creating the types answers at once; the flows send the realtime outcome themselves.
    ['POST', /^\/teams\/([^/]+)\/equisoft\/create-(document-types|event-types)\/$/, 'user', ({ response, match }) => {
      log({ collection: 'equisoft', id: decodeURIComponent(match[1]), action: `create-${match[2]}` });
      return sendJson(response, 202, {});
    }],
    ['GET', /^\/operation-notification-preferences\/$/, 'user', ({ response }) => sendJson(response, 200, products.operationPreferences)],
    ['PUT', /^\/operation-notification-preferences\/$/, 'user', ({ response, body }) => {
      const prefs = jsonBody(body) ?? {};
      if (typeof prefs.enabled !== 'boolean') return sendJson(response, 400, { enabled: ['This field is required.'] });
      products.operationPreferences = prefs;
      return sendJson(response, 200, prefs);
    }],
    ['GET', /^\/memberships\/$/, 'user', ({ response, account }) =>
      sendJson(response, 200, account.memberships.map((m) => ({ id: m.id, type: m.type, user: { first_name: account.firstName, last_name: account.lastName, email: account.email } })))],
    // Text-message numbers: the team's, those a region offers, and test messages.
    ['GET', /^\/did\/list\/$/, 'user', ({ response }) => sendJson(response, 200, products.dids)],
    ['GET', /^\/did\/regions\/$/, 'user', ({ response }) => sendJson(response, 200, [{ code: 'qc', name: 'Québec' }, { code: 'on', name: 'Ontario' }])],
    ['GET', /^\/did\/new\/([^/]+)$/, 'user', ({ response, match }) =>
      sendJson(response, 200, decodeURIComponent(match[1]) === 'on' ? [{ phone_number: '+14165550123' }, { phone_number: '+14165550124' }] : [])],
    ['POST', /^\/did\/new\/$/, 'user', ({ response, body }) => {
      const { phone_number: phone, region } = jsonBody(body) ?? {};
      if (typeof phone !== 'string' || typeof region !== 'string') return sendJson(response, 400, { phone_number: ['This field is required.'] });
      const did = { id: newId('did'), phone_number: phone, label: null, region };
      products.dids.push(did);
      log({ collection: 'dids', id: did.id, action: 'create' });
      return sendJson(response, 201, did);
    }],
    ['PUT', /^\/did\/manage\/([^/]+)\/$/, 'user', ({ response, match, body }) => {
      const did = products.dids.find((d) => d.id === decodeURIComponent(match[1]));
      if (!did) return sendJson(response, 404, { detail: 'Not found.' });
      Object.assign(did, { label: (jsonBody(body) ?? {}).label ?? did.label });
      log({ collection: 'dids', id: did.id, action: 'manage' });
      return sendJson(response, 200, did);
    }],
    ['POST', /^\/did\/([^/]+)\/send-test-sms\/$/, 'user', ({ response, match, body }) => {
      const { to } = jsonBody(body) ?? {};
      products.testMessages.push({ from: decodeURIComponent(match[1]), to });
      return sendJson(response, 200, {});
    }],
    // Billing: a subscription, plans, usage and twelve invoices paged by cursor.
    ['GET', /^\/billing\/subscription\/$/, 'user', ({ response }) => sendJson(response, 200, products.billing.subscription)],
    ['GET', /^\/billing\/usage\/$/, 'user', ({ response }) => sendJson(response, 200, { items: [{ name: 'Text messages', used: 120, included: 500 }] })],
    ['GET', /^\/billing\/plan\/$/, 'user', ({ response }) =>
      sendJson(response, 200, { plan: products.billing.plan, available: [{ id: 'solo', name: 'Solo' }, { id: 'team', name: 'Team' }, { id: 'firm', name: 'Firm' }] })],
    ['POST', /^\/billing\/plan\/$/, 'user', ({ response, body }) => {
      const { plan } = jsonBody(body) ?? {};
      products.billing.plan = plan;
      products.billing.subscription.plan = plan;
      log({ collection: 'billing', id: 'plan', action: 'choose', plan });
      return sendJson(response, 200, { plan });
    }],
    ['DELETE', /^\/billing\/plan\/$/, 'user', ({ response }) => {
      products.billing.subscription.cancel_at_period_end = true;
      return noContent(response);
    }],
    ['GET', /^\/billing\/activation\/$/, 'user', ({ response }) => sendJson(response, 200, { activated: true, activation_url: null })],
    ['GET', /^\/billing\/invoices\/$/, 'user', ({ response, url }) => {
      const query = url.searchParams;
      const limit = Number(query.get('limit') ?? 10);
      const after = query.get('starting_after');
      const start = after === null ? 0 : INVOICES.findIndex((i) => i.id === after) + 1;
      if (start === 0 && after !== null) return sendJson(response, 400, { starting_after: ['No such invoice.'] });
      return sendJson(response, 200, { data: INVOICES.slice(start, start + limit), has_more: start + limit < INVOICES.length });
    }],
    ['POST', /^\/billing\/interval\/$/, 'user', ({ response, body }) => {
      const { interval } = jsonBody(body) ?? {};
      if (interval !== 'month' && interval !== 'year') return sendJson(response, 400, { interval: ['Not a valid choice.'] });
      products.billing.subscription.interval = interval;
      log({ collection: 'billing', id: 'interval', action: 'set', interval });
      return sendJson(response, 200, products.billing.subscription);
    }],
    ['POST', /^\/billing\/portal-session\/$/, 'user', ({ response }) => sendJson(response, 200, { url: 'https://billing.example.test/portal/session-1' })],
    // The Viefund connector: a sign-in that takes one user name and password, rep codes, harvests.
    ['GET', /^\/teams\/([^/]+)\/viefund\/config\/$/, 'user', ({ response }) => sendJson(response, 200, products.viefund)],
    ['PATCH', /^\/teams\/([^/]+)\/viefund\/config\/$/, 'user', ({ response, body }) => {
      const { rep_codes: codes } = jsonBody(body) ?? {};
      if (!Array.isArray(codes)) return sendJson(response, 400, { rep_codes: ['Expected a list of items.'] });
      products.viefund.rep_codes = codes;
      log({ collection: 'viefund', id: 'config', action: 'patch', rep_codes: codes });
      return sendJson(response, 200, products.viefund);
    }],
    ['POST', /^\/teams\/([^/]+)\/viefund\/config\/login\/$/, 'user', ({ response, body }) => {
      const { username, password } = jsonBody(body) ?? {};
      if (username !== 'advisor' || password !== 'viefund-secret') return sendJson(response, 400, { non_field_errors: ['Viefund refused this user name or password.'] });
      Object.assign(products.viefund, { logged_in: true, username });
      return sendJson(response, 200, products.viefund);
    }],
    ['POST', /^\/teams\/([^/]+)\/viefund\/config\/logout\/$/, 'user', ({ response }) => {
      Object.assign(products.viefund, { logged_in: false, username: null });
      return sendJson(response, 200, products.viefund);
    }],
    ['GET', /^\/teams\/([^/]+)\/viefund\/rep-codes\/$/, 'user', ({ response }) => sendJson(response, 200, [{ code: 'A12', name: 'Montréal' }, { code: 'B07', name: null }])],
    ['POST', /^\/teams\/([^/]+)\/viefund\/harvest\/$/, 'user', ({ response }) => {
      log({ collection: 'viefund', id: 'harvest', action: 'harvest' });
      return sendJson(response, 202, {});
    }],
    // Linking a provider to the account: the browser page that finishes it.
    ['POST', /^\/accounts\/oidc-link\/$/, 'user', ({ response, body }) => {
      const { provider } = jsonBody(body) ?? {};
      if (provider !== 'google' && provider !== 'microsoft') return sendJson(response, 400, { provider: ['Not a valid choice.'] });
      return sendJson(response, 200, { authorization_url: `https://accounts.example.test/link?provider=${provider}` });
    }],
    // Investor profiles: templates and their life cycle, scheduled actions paged by offset, recipients.
    ['GET', /^\/investor-profile-templates\/$/, 'user', ({ response }) => sendJson(response, 200, products.ipTemplates)],
    ['GET', /^\/investor-profile-templates\/starters\/$/, 'user', ({ response }) => sendJson(response, 200, [{ id: 'starter-kyc', name: 'Know your client', status: null }])],
    ['POST', /^\/investor-profile-templates\/([^/]+)\/(publish|archive|duplicate)\/$/, 'user', ({ response, match }) => {
      const id = decodeURIComponent(match[1]);
      const template = products.ipTemplates.find((t) => t.id === id) ?? (id === 'starter-kyc' ? { id, name: 'Know your client', status: null } : null);
      if (!template) return sendJson(response, 404, { detail: 'Not found.' });
      log({ collection: 'investor-profile-templates', id, action: match[2] });
      if (match[2] === 'duplicate') {
        const copy = { id: newId('ipt'), name: `${template.name} (copy)`, status: 'draft' };
        products.ipTemplates.push(copy);
        return sendJson(response, 201, copy);
      }
      if (template.status !== (match[2] === 'publish' ? 'draft' : 'published')) return sendJson(response, 400, { status: [`A ${template.status} template cannot be ${match[2]}d.`] });
      template.status = match[2] === 'publish' ? 'published' : 'archived';
      return sendJson(response, 200, template);
    }],
    ['PATCH', /^\/investor-profile-templates\/([^/]+)\/$/, 'user', ({ response, match, body }) => {
      const template = products.ipTemplates.find((t) => t.id === decodeURIComponent(match[1]));
      if (!template) return sendJson(response, 404, { detail: 'Not found.' });
      Object.assign(template, { name: (jsonBody(body) ?? {}).name ?? template.name });
      return sendJson(response, 200, template);
    }],
    ['DELETE', /^\/investor-profile-templates\/([^/]+)\/$/, 'user', ({ response, match }) => {
      products.ipTemplates = products.ipTemplates.filter((t) => t.id !== decodeURIComponent(match[1]));
      return noContent(response);
    }],
    ['POST', /^\/investor-profile-previews\/$/, 'user', ({ response, body }) =>
      sendJson(response, 200, { url: `https://app.example.test/investor-profile/preview/${encodeURIComponent(String((jsonBody(body) ?? {}).template))}` })],
    ['GET', /^\/investor-profile-actions\/$/, 'user', ({ response, url }) => {
      const offset = Math.max(0, Number(url.searchParams.get('offset') ?? 0));
      const results = products.ipActions.slice(offset, offset + 20);
      const more = offset + 20 < products.ipActions.length;
      return sendJson(response, 200, { count: products.ipActions.length, next: more ? `/investor-profile-actions/?offset=${offset + 20}` : null, previous: null, results });
    }],
    ['POST', /^\/investor-profile-actions\/([^/]+)\/$/, 'user', ({ response, match, body }) => {
      const action = products.ipActions.find((a) => a.id === decodeURIComponent(match[1]));
      if (!action) return sendJson(response, 404, { detail: 'Not found.' });
      Object.assign(action, { status: (jsonBody(body) ?? {}).status ?? action.status });
      return sendJson(response, 200, action);
    }],
    ['GET', /^\/recipients\/$/, 'user', ({ response }) => sendJson(response, 200, products.recipients)],
    ['POST', /^\/recipients\/$/, 'user', ({ response, body }) => {
      const { name, email } = jsonBody(body) ?? {};
      if (typeof email !== 'string' || !email.includes('@')) return sendJson(response, 400, { email: ['Enter a valid email address.'] });
      const recipient = { id: newId('rcp'), name: name ?? null, email };
      products.recipients.push(recipient);
      return sendJson(response, 201, recipient);
    }],
    ['PATCH', /^\/recipients\/([^/]+)\/$/, 'user', ({ response, match, body }) => {
      const recipient = products.recipients.find((r) => r.id === decodeURIComponent(match[1]));
      if (!recipient) return sendJson(response, 404, { detail: 'Not found.' });
      Object.assign(recipient, { name: (jsonBody(body) ?? {}).name ?? recipient.name });
      return sendJson(response, 200, recipient);
    }],
    ['DELETE', /^\/recipients\/([^/]+)\/$/, 'user', ({ response, match }) => {
      products.recipients = products.recipients.filter((r) => r.id !== decodeURIComponent(match[1]));
      return noContent(response);
    }],
    // Operation tags, each name once.
    ['GET', /^\/operation-tags\/$/, 'user', ({ response }) => sendJson(response, 200, products.operationTags)],
    ['POST', /^\/operation-tags\/$/, 'user', ({ response, body }) => {
      const { name } = jsonBody(body) ?? {};
      if (typeof name !== 'string' || name.trim() === '') return sendJson(response, 400, { name: ['This field may not be blank.'] });
      if (products.operationTags.some((t) => t.name.toLowerCase() === name.trim().toLowerCase())) return sendJson(response, 400, { name: ['A tag with this name already exists.'] });
      const tag = { id: newId('tag'), name: name.trim() };
      products.operationTags.push(tag);
      return sendJson(response, 201, tag);
    }],
    ['PATCH', /^\/operation-tags\/([^/]+)\/$/, 'user', ({ response, match, body }) => {
      const tag = products.operationTags.find((t) => t.id === decodeURIComponent(match[1]));
      if (!tag) return sendJson(response, 404, { detail: 'Not found.' });
      Object.assign(tag, { name: (jsonBody(body) ?? {}).name ?? tag.name });
      return sendJson(response, 200, tag);
    }],
    ['DELETE', /^\/operation-tags\/([^/]+)\/$/, 'user', ({ response, match }) => {
      products.operationTags = products.operationTags.filter((t) => t.id !== decodeURIComponent(match[1]));
      return noContent(response);
    }],
    ['GET', /^\/team-invitations\/$/, 'user', ({ response }) => sendJson(response, 200, products.invitations)],
    ['POST', /^\/team-invitations\/$/, 'user', ({ response, body }) => {
      const { email, type } = jsonBody(body) ?? {};
      if (typeof email !== 'string' || !email.includes('@')) return sendJson(response, 400, { email: ['Enter a valid email address.'] });
      const invitation = { id: newId('inv'), email, type: type ?? 'member', status: 'pending', created_at: new Date().toISOString() };
      products.invitations.push(invitation);
      return sendJson(response, 201, invitation);
    }],
    ['DELETE', /^\/team-invitations\/([^/]+)\/$/, 'user', ({ response, match }) => {
      products.invitations = products.invitations.filter((i) => i.id !== decodeURIComponent(match[1]));
      return noContent(response);
    }],
  ];
  return routes;
}

/** The collections these workflows keep as plain records (listed, read, deleted like the others). */
export const WORKFLOW_COLLECTIONS = {
  contactSources: { list: 'contact-sources', record: 'contact-sources' },
  ...Object.fromEntries(COMPLIANCE_KINDS.map((kind) => [`compliance-${kind}`, { list: `compliance/${kind}`, record: `compliance/${kind}` }])),
};
