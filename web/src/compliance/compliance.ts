// The compliance kit's reads: the firm's workspace through the product API, or the example workspace
// built into the interface (the same paging, "Not found in the example" for anything else); record reads
// checked against the workspace they were asked for; and the unsaved drafts kept per record and version.

export const KINDS = ['actions', 'flags', 'tools', 'pias', 'incidents', 'officers', 'documents'] as const;
export type Kind = (typeof KINDS)[number];

export const EXAMPLE_WORKSPACE_ID = 'example-workspace';
export const NOT_IN_EXAMPLE = 'Not found in the example';
const DEFAULT_PAGE_SIZE = 25;
const MAX_PAGE_SIZE = 100;

type Json = Record<string, unknown>;

export class ComplianceError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ComplianceError';
  }
}

const at = (day: number) => new Date(Date.UTC(2026, 0, day, 9)).toISOString();
const titles: Record<Kind, string[]> = {
  actions: ['Name the privacy officer', 'Publish the privacy policy', 'Train the team on incidents', 'Review service contracts', 'Map where personal data lives'],
  flags: ['Client files kept past their term', 'Shared passwords on the front desk'],
  tools: ['Self-assessment of the firm', 'Vendor assessment: document storage'],
  pias: ['New client portal'],
  incidents: ['E-mail sent to the wrong client'],
  officers: ['Privacy officer'],
  documents: ['Privacy policy', 'Retention schedule', 'Incident register'],
};
const statuses = ['todo', 'in_progress', 'done'];

/** The example workspace's records, the same on every run. */
export const exampleRecords: Record<Kind, Json[]> = Object.fromEntries(
  KINDS.map((kind) => [
    kind,
    titles[kind].map((title, index) => ({
      id: `example-${kind}-${index + 1}`,
      workspace_id: EXAMPLE_WORKSPACE_ID,
      title,
      status: statuses[index % statuses.length],
      version: 1,
      updated_at: at(index + 2),
      due_date: at(index + 10).slice(0, 10),
      review_status: 'draft',
    })),
  ]),
) as unknown as Record<Kind, Json[]>;

const exampleWorkspace = { id: EXAMPLE_WORKSPACE_ID, name: 'Example advisory firm', is_example: true };

function page<T>(items: T[], query: URLSearchParams) {
  const number = Math.max(1, Number.parseInt(query.get('page') ?? '1', 10) || 1);
  const size = Math.min(MAX_PAGE_SIZE, Math.max(1, Number.parseInt(query.get('page_size') ?? String(DEFAULT_PAGE_SIZE), 10) || DEFAULT_PAGE_SIZE));
  const results = items.slice((number - 1) * size, number * size);
  return { count: items.length, next: number * size < items.length ? number + 1 : null, previous: number > 1 ? number - 1 : null, results };
}

/** The example workspace's answer to a read of the kit's API (a path with its query). */
export function exampleAnswer(pathWithQuery: string): unknown {
  const [path, rawQuery = ''] = pathWithQuery.split('?');
  const query = new URLSearchParams(rawQuery);
  if (path === '/compliance/workspace/') return exampleWorkspace;
  if (path === '/compliance/progress/')
    return { sections: KINDS.map((kind) => ({ kind, total: exampleRecords[kind].length, done: exampleRecords[kind].filter((r) => r.status === 'done').length })) };
  if (path === '/compliance/priorities/')
    return page(
      exampleRecords.actions.filter((r) => r.status !== 'done').map((r) => ({ id: `priority-${String(r.id)}`, title: r.title, kind: 'actions', record_id: r.id, due_date: r.due_date, status: r.status })),
      query,
    );
  const match = /^\/compliance\/([a-z]+)\/(?:([^/]+)\/(history\/)?)?$/.exec(path ?? '');
  const kind = match?.[1] as Kind | undefined;
  if (!match || !kind || !KINDS.includes(kind)) throw new ComplianceError(NOT_IN_EXAMPLE);
  if (!match[2]) return page(exampleRecords[kind], query);
  const record = exampleRecords[kind].find((r) => r.id === match[2]);
  if (!record) throw new ComplianceError(NOT_IN_EXAMPLE);
  if (match[3]) return page([{ id: `${record.id}-created`, action: 'created', at: record.updated_at }], query);
  return record;
}

/** A record read for `workspace`: one of another workspace is refused. */
export function checkRecordWorkspace(kind: Kind, record: Json, workspace: string): Json {
  if (String(record.workspace_id ?? '') !== workspace)
    throw new ComplianceError(kind === 'tools' ? 'Assessment belongs to another cabinet' : 'Selected record belongs to another cabinet');
  return record;
}

export interface Draft {
  version: number;
  /** The stored values the edit started from. */
  base: Json;
  changes: Json;
}

/**
 * An unsaved draft once the stored record is known: kept while the version is the same; when the
 * stored version moved on, the draft's changes to fields nobody else changed are kept (merged onto the
 * new version) and the others dropped; a draft left with no change is discarded (null).
 */
export function reconcileDraft(draft: Draft, stored: { version: number; fields: Json }): Draft | null {
  if (stored.version === draft.version) return Object.keys(draft.changes).length > 0 ? draft : null;
  const kept: Json = {};
  for (const [field, value] of Object.entries(draft.changes))
    if (JSON.stringify(stored.fields[field]) === JSON.stringify(draft.base[field]) && JSON.stringify(stored.fields[field]) !== JSON.stringify(value)) kept[field] = value;
  if (Object.keys(kept).length === 0) return null;
  const base: Json = {};
  for (const field of Object.keys(kept)) base[field] = stored.fields[field];
  return { version: stored.version, base, changes: kept };
}

export const draftKey = (kind: Kind, id: string) => `qzx.compliance.draft.${kind}.${id}`;

/**
 * The review of a record: a draft (or one sent back with changes asked) is submitted; an approver
 * then records the decision, approving it or asking for changes. An approved record is reopened as a
 * draft to be changed again.
 */
export type ReviewStatus = 'draft' | 'in_review' | 'approved' | 'changes_requested';
export type ReviewStep = 'submit' | 'approve' | 'request_changes' | 'reopen';

const TRANSITIONS: Record<ReviewStep, { from: readonly ReviewStatus[]; to: ReviewStatus; approver: boolean }> = {
  submit: { from: ['draft', 'changes_requested'], to: 'in_review', approver: false },
  approve: { from: ['in_review'], to: 'approved', approver: true },
  request_changes: { from: ['in_review'], to: 'changes_requested', approver: true },
  reopen: { from: ['approved'], to: 'draft', approver: false },
};

/** A stored review status; anything unknown (or none) reads as a draft. */
export function reviewStatus(value: unknown): ReviewStatus {
  return value === 'in_review' || value === 'approved' || value === 'changes_requested' ? value : 'draft';
}

export interface ReviewRecord {
  review_status?: string | null;
  approver_ids?: readonly string[] | null;
  submitted_by?: string | null;
}

/**
 * The steps `user` may take on the record: a decision needs one of the record's approvers who is
 * not the one who submitted it (nobody approves their own work); the other steps anyone who edits.
 */
export function reviewSteps(record: ReviewRecord, user: string): ReviewStep[] {
  const status = reviewStatus(record.review_status);
  const approver = (record.approver_ids ?? []).includes(user) && record.submitted_by !== user;
  return (Object.keys(TRANSITIONS) as ReviewStep[]).filter((step) => TRANSITIONS[step].from.includes(status) && (!TRANSITIONS[step].approver || approver));
}

/** The change a step sends: the new status, the version it was taken on, and the decision's comment. */
export function reviewChange(record: ReviewRecord & { version?: number | null }, step: ReviewStep, user: string, comment = ''): Json | null {
  if (!reviewSteps(record, user).includes(step)) return null;
  const change: Json = { review_status: TRANSITIONS[step].to, version: record.version ?? 0 };
  if (TRANSITIONS[step].approver) change.review_comment = comment.trim();
  return change;
}

export interface Priority {
  id: string;
  title: string;
  kind?: string | null;
  record_id?: string | null;
  due_date?: string | null;
  status?: string | null;
  rank?: number | null;
}

const isOpen = (p: Priority) => p.status !== 'done';
const dueDay = (p: Priority) => (p.due_date ?? '').slice(0, 10);
const byUrgency = (a: Priority, b: Priority) => {
  const due = (dueDay(a) || '9999-99-99').localeCompare(dueDay(b) || '9999-99-99');
  return due !== 0 ? due : (a.rank ?? Number.MAX_SAFE_INTEGER) - (b.rank ?? Number.MAX_SAFE_INTEGER);
};

/** What is pressing on `today` ("YYYY-MM-DD"): open priorities due that day or before, the most overdue first. */
export function pressingToday<T extends Priority>(priorities: readonly T[], today: string): T[] {
  return priorities.filter((p) => isOpen(p) && dueDay(p) !== '' && dueDay(p) <= today).sort(byUrgency);
}

/** The next step: the most urgent open priority (by due day, then rank; undated ones last). */
export function nextStep<T extends Priority>(priorities: readonly T[]): T | null {
  return [...priorities].filter(isOpen).sort(byUrgency)[0] ?? null;
}
