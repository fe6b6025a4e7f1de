// The contacts' views beyond the directory: duplicate detection (its progress, merging a group and
// splitting a merged contact back into its sources) and the contact sources; and the contact record's
// tabs. Every answer is read through its schema.
import { z } from 'zod';
import { contactSchema, listOf } from '../modules/records';
import { oneOf, type ViewStoreRule } from '../modules/view-state';

const id = z.union([z.string(), z.number()]).transform(String);
const text = z.string().nullish();

/** A group of contacts that look like the same person. */
export const conflictGroupSchema = z.object({
  id,
  /** What the contacts share (a name, an e-mail, a number). */
  key: text,
  contacts: z.array(contactSchema),
});
export type ConflictGroup = z.infer<typeof conflictGroupSchema>;
export const conflictListSchema = listOf(conflictGroupSchema);

export const conflictStatusSchema = z.object({
  status: z.string(),
  processed: z.number().nullish(),
  total: z.number().nullish(),
});
export type ConflictStatus = z.infer<typeof conflictStatusSchema>;

export interface ConflictProgress {
  running: boolean;
  processed: number;
  total: number;
  /** 0 to 100, whole. */
  percent: number;
}

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0);

/**
 * Duplicate detection's progress from the status read or a "conflict_index_progress" message (its
 * members at the top or under `data`): counts below zero or not numbers read as 0, the processed count
 * never exceeds the total, and a detection without a total shows 0 %.
 */
export function conflictProgress(source: Record<string, unknown> | null | undefined): ConflictProgress {
  const data = (source && typeof source.data === 'object' && source.data !== null ? source.data : source ?? {}) as Record<string, unknown>;
  const total = count(data.total);
  const processed = Math.min(count(data.processed), total);
  const status = String(data.status ?? '');
  const running = status === 'running' || status === 'in_progress' || status === 'pending';
  return { running, processed, total, percent: total === 0 ? 0 : Math.floor((processed * 100) / total) };
}

export type MergePlan = { ok: true; body: { primary: string; contacts: string[] } } | { ok: false; reason: 'contact_merge_need_two' | 'contact_merge_primary' };

/**
 * The merge of the chosen contacts of a group: at least two of the group's own contacts (ids from
 * elsewhere are ignored), kept in the group's order; the one kept is the chosen primary, which must
 * be among them (by default the first).
 */
export function planMerge(group: ConflictGroup, chosen: readonly string[], primary: string | null): MergePlan {
  const contacts = group.contacts.map((c) => c.id).filter((c) => chosen.includes(c));
  if (contacts.length < 2) return { ok: false, reason: 'contact_merge_need_two' };
  const kept = primary ?? contacts[0]!;
  if (!contacts.includes(kept)) return { ok: false, reason: 'contact_merge_primary' };
  return { ok: true, body: { primary: kept, contacts } };
}

/**
 * The groups after a merge: the merged contacts leave their group, the kept one stays (as the
 * merged record when the cloud sent it back); a group left with fewer than two contacts is gone.
 */
export function groupsAfterMerge(groups: readonly ConflictGroup[], groupId: string, body: { primary: string; contacts: readonly string[] }, merged?: z.infer<typeof contactSchema>): ConflictGroup[] {
  return groups
    .map((group) => {
      if (group.id !== groupId) return group;
      const contacts = group.contacts
        .filter((c) => c.id === body.primary || !body.contacts.includes(c.id))
        .map((c) => (c.id === body.primary && merged ? merged : c));
      return { ...group, contacts };
    })
    .filter((group) => group.contacts.length >= 2);
}

export type UnmergePlan = { ok: true; body: { contacts: string[] } } | { ok: false; reason: 'contact_unmerge_none' };

/** The split of a merged contact: the chosen sources among its own, at least one. */
export function planUnmerge(sources: readonly { id: string }[], chosen: readonly string[]): UnmergePlan {
  const contacts = sources.map((s) => s.id).filter((s) => chosen.includes(s));
  return contacts.length === 0 ? { ok: false, reason: 'contact_unmerge_none' } : { ok: true, body: { contacts } };
}

export const mergedSourcesSchema = listOf(contactSchema);

/** A place contacts are synchronised from (a CRM, an address book). */
export const contactSourceSchema = z.object({
  id,
  name: z.string(),
  source_type: text,
  is_active: z.boolean().nullish(),
  last_sync_at: text,
  status: text,
});
export type ContactSource = z.infer<typeof contactSourceSchema>;
export const contactSourcesSchema = listOf(contactSourceSchema);
export const connectionTestSchema = z.object({ ok: z.boolean(), message: text });

/** The changes of a source's edit form: only what differs, a blank name refused. */
export function sourceChanges(source: ContactSource, form: { name: string; is_active: boolean }): { ok: true; body: Record<string, unknown> } | { ok: false; reason: 'contact_source_name_required' } {
  const name = form.name.trim();
  if (name === '') return { ok: false, reason: 'contact_source_name_required' };
  const body: Record<string, unknown> = {};
  if (name !== source.name) body.name = name;
  if (form.is_active !== (source.is_active ?? true)) body.is_active = form.is_active;
  return { ok: true, body };
}

export const RECORD_TABS = ['info', 'signatures', 'documents', 'actions', 'dashboard', 'investor'] as const;
export type RecordTab = (typeof RECORD_TABS)[number];

/** The record's tabs the team has: the investor profile only with its flag. */
export function recordTabs(team: { is_investor_profile_enabled?: boolean | null } | undefined): RecordTab[] {
  return RECORD_TABS.filter((tab) => tab !== 'investor' || team?.is_investor_profile_enabled === true);
}

export const recordTabStore: ViewStoreRule<RecordTab> = { key: 'qzx.contacts.record-tab', fallback: 'info', valid: oneOf(...RECORD_TABS) };

/** A tab kept from before that the team no longer has opens as "info". */
export function shownTab(stored: RecordTab, tabs: readonly RecordTab[]): RecordTab {
  return tabs.includes(stored) ? stored : 'info';
}

export const contactDocumentSchema = z.object({ id, name: z.string(), created_at: text, size: z.number().nullish() });
export const contactActivitySchema = z.object({ id, title: text, description: text, created_at: text });
export const documentActionSummarySchema = z.record(z.string(), z.number());
export const statisticsSchema = z.object({ sections: z.record(z.string(), z.record(z.string(), z.number())) });
export const STAT_SECTIONS = ['signatures', 'conversations', 'documents', 'operations'] as const;
export const investorRequestSchema = z.object({ id, status: z.string(), template_name: text, sent_at: text, created_at: text });
export const financialFormSchema = z.object({ id, name: text, title: text, created_at: text });
