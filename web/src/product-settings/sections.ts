// The product's settings sections by group, each shown when its gate lets it, with the rules of their
// forms that need no screen: the e-mail change, the team's opening hours, the operation notification
// preferences and the Equisoft synchronisation state kept current by realtime updates.
import { z } from 'zod';
import type { Team } from '../apps/ai-gate';
import { listOf, pageOf } from '../modules/records';

const id = z.union([z.string(), z.number()]).transform(String);
const text = z.string().nullish();

export type Group = 'account' | 'team' | 'connections';
export interface Section {
  id: string;
  group: Group;
  titleKey: string;
  /** Shown only when true for the team. */
  when?(team: Team | undefined): boolean;
}

export const SECTIONS: readonly Section[] = [
  { id: 'profile', group: 'account', titleKey: 'settings_section_profile' },
  { id: 'security', group: 'account', titleKey: 'settings_section_security' },
  { id: 'notifications', group: 'account', titleKey: 'settings_section_notifications' },
  { id: 'team', group: 'team', titleKey: 'settings_section_team' },
  { id: 'members', group: 'team', titleKey: 'settings_section_members' },
  { id: 'partners', group: 'team', titleKey: 'settings_section_partners' },
  { id: 'numbers', group: 'team', titleKey: 'settings_section_numbers' },
  { id: 'billing', group: 'team', titleKey: 'settings_section_billing' },
  { id: 'operation-tags', group: 'team', titleKey: 'settings_section_operation_tags', when: (team) => team?.team_type === 'distributor' },
  { id: 'investor-profile', group: 'team', titleKey: 'settings_section_investor_profile' },
  { id: 'sharepoint', group: 'connections', titleKey: 'settings_section_sharepoint' },
  { id: 'facebook', group: 'connections', titleKey: 'settings_section_facebook' },
  { id: 'equisoft', group: 'connections', titleKey: 'settings_section_equisoft' },
  { id: 'viefund', group: 'connections', titleKey: 'settings_section_viefund', when: (team) => !!team?.is_cms_enabled && (team.enabled_connectors ?? []).includes('viefund') },
  { id: 'assistant', group: 'connections', titleKey: 'settings_section_assistant' },
];

export const GROUPS: readonly Group[] = ['account', 'team', 'connections'];

/** The sections of a group the team has, in their order. */
export function groupSections(group: Group, team: Team | undefined): Section[] {
  return SECTIONS.filter((section) => section.group === group && (section.when?.(team) ?? true));
}

/** The group and section an "open this section" request lands on; null for a section that is not here. */
export function sectionTarget(section: string, team: Team | undefined): { group: Group; section: string } | null {
  const found = SECTIONS.find((s) => s.id === section && (s.when?.(team) ?? true));
  return found ? { group: found.group, section: found.id } : null;
}

export const ALIGNMENTS = ['team', 'mine'] as const;

export const accountSchema = z.looseObject({
  id,
  email: z.string(),
  first_name: text,
  last_name: text,
  enable_email_notifications: z.boolean().nullish(),
  email_reminder_preference: text,
  selected_membership: z.looseObject({ type: z.string() }).nullish(),
  is_two_factor_enabled: z.boolean().nullish(),
});
export type Account = z.infer<typeof accountSchema>;
export const REMINDER_PREFERENCES = ['never', 'daily', 'weekly'] as const;

/** A new e-mail address worth asking a code for: one "@" with text on both sides, no spaces, not the current one. */
export function emailChangeProblem(current: string, next: string): string | null {
  const value = next.trim();
  if (!/^[^\s@]+@[^\s@]+$/.test(value)) return 'settings_email_invalid';
  if (value.toLowerCase() === current.trim().toLowerCase()) return 'settings_email_same';
  return null;
}

export const WEEKDAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'] as const;
export type Weekday = (typeof WEEKDAYS)[number];
export interface DayHours {
  open: boolean;
  start: string;
  end: string;
}
export type OpeningHours = Record<Weekday, DayHours>;

const TIME = /^([01]\d|2[0-3]):[0-5]\d$/;
const CLOSED: DayHours = { open: false, start: '09:00', end: '17:00' };

/** The team's opening hours as stored: every weekday present, a day that cannot be read closed. */
export function readOpeningHours(value: unknown): OpeningHours {
  const stored = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  return Object.fromEntries(
    WEEKDAYS.map((day) => {
      const d = stored[day] as Partial<DayHours> | undefined;
      const valid = d && typeof d === 'object' && typeof d.start === 'string' && typeof d.end === 'string' && TIME.test(d.start) && TIME.test(d.end);
      return [day, valid ? { open: d.open === true, start: d.start!, end: d.end! } : { ...CLOSED }];
    }),
  ) as OpeningHours;
}

/** The open days whose hours do not make sense (a time not "HH:MM", or an end not after the start). */
export function badOpeningDays(hours: OpeningHours): Weekday[] {
  return WEEKDAYS.filter((day) => hours[day].open && !(TIME.test(hours[day].start) && TIME.test(hours[day].end) && hours[day].start < hours[day].end));
}

export const teamSettingsSchema = z.looseObject({
  id,
  name: z.string(),
  logo: text,
  opening_hours: z.unknown().optional(),
  reminder_delay_hours: z.number().nullish(),
  out_of_hours_auto_answer: z.boolean().nullish(),
  out_of_hours_message: text,
});

export const OPERATION_TRANSITIONS = ['assigned', 'completed', 'on_hold', 'reopened', 'resolved', 'resumed', 'split'] as const;
export const operationPreferencesSchema = z.object({
  enabled: z.boolean(),
  digest_frequency_hours: z.number().int().nonnegative().nullish(),
  transitions: z.array(z.string()).nullish(),
});
export type OperationPreferences = z.infer<typeof operationPreferencesSchema>;

/** The preferences to store: transitions known and each once, a digest of 0 to 168 hours (whole). */
export function normalisePreferences(prefs: OperationPreferences): { enabled: boolean; digest_frequency_hours: number; transitions: string[] } {
  const hours = Math.round(prefs.digest_frequency_hours ?? 0);
  return {
    enabled: prefs.enabled,
    digest_frequency_hours: Math.min(168, Math.max(0, Number.isFinite(hours) ? hours : 0)),
    transitions: OPERATION_TRANSITIONS.filter((t) => (prefs.transitions ?? []).includes(t)),
  };
}

const person = z.object({ first_name: text, last_name: text, email: text }).nullish();
export const membershipSchema = z.object({ id, type: z.string(), user: person });
export const membershipsSchema = listOf(membershipSchema);
export const MEMBERSHIP_TYPES = ['administrator', 'member'] as const;
export const invitationSchema = z.object({ id, email: z.string(), type: text, status: text, created_at: text });
export const invitationsSchema = listOf(invitationSchema);

export const partnerSchema = z.object({ id, name: z.string(), domain: text });
export const partnersSchema = listOf(partnerSchema);
export const partnershipSchema = z.object({ id, partner: partnerSchema, is_active: z.boolean().nullish() });
export const partnershipsSchema = listOf(partnershipSchema);

/** A connection's state: connected (with the account), or the address where the user authorises it. */
export const connectionSchema = z.object({ connected: z.boolean(), account: text, authorize_url: text });
export const sharepointSitesSchema = listOf(z.object({ id, name: z.string(), url: text, selected: z.boolean().nullish() }));
export const facebookPagesSchema = listOf(z.object({ id, name: z.string(), selected: z.boolean().nullish() }));

export const equisoftSyncSchema = z.looseObject({
  status: z.string(),
  processed: z.number().nullish(),
  total: z.number().nullish(),
  last_sync_at: text,
  error: text,
  /** When progress was last seen arrive (set here, not by the cloud). */
  progress_seen_at: z.number().nullish(),
});
export type EquisoftSync = z.infer<typeof equisoftSyncSchema>;

/**
 * The synchronisation state after an "equisoft_sync_update": the update's state members over the
 * cached ones (members it does not carry are kept), marked with `now` when it carries progress. An
 * update whose state cannot be read changes nothing.
 */
export function mergeEquisoftSync(cached: EquisoftSync | undefined, update: unknown, now: number): EquisoftSync | undefined {
  const raw = (update && typeof update === 'object' ? update : {}) as Record<string, unknown>;
  const state = (raw.state && typeof raw.state === 'object' ? raw.state : raw.data && typeof raw.data === 'object' ? raw.data : raw) as Record<string, unknown>;
  const carried = Object.fromEntries(Object.entries(state).filter(([key, value]) => value !== undefined && key !== 'type' && key !== 'instance_type' && key !== 'progress_seen_at'));
  const merged = equisoftSyncSchema.safeParse({ ...cached, ...carried });
  if (!merged.success) return cached;
  const progressed = ['processed', 'total'].some((key) => typeof carried[key] === 'number');
  return progressed ? { ...merged.data, progress_seen_at: now } : merged.data;
}

/** A text-message number of the team. */
export const didSchema = z.object({ id, phone_number: z.string(), label: text, region: text });
export const didsSchema = listOf(didSchema);
export const regionsSchema = listOf(z.object({ code: z.string(), name: z.string() }));
export const availableNumbersSchema = listOf(z.object({ phone_number: z.string() }));

/** A number a test message may go to: "+" then 8 to 15 digits once spaces, dashes, dots and brackets are dropped; null when not one. */
export function testSmsNumber(typed: string): string | null {
  const compact = typed.trim().replace(/[\s().-]/g, '');
  return /^\+[1-9]\d{7,14}$/.test(compact) ? compact : null;
}

export const subscriptionSchema = z.looseObject({ status: z.string(), plan: text, interval: text, current_period_end: text, cancel_at_period_end: z.boolean().nullish() });
export const usageSchema = z.looseObject({ items: z.array(z.object({ name: z.string(), used: z.number(), included: z.number().nullish() })).nullish() });
export const planSchema = z.looseObject({ plan: text, available: z.array(z.object({ id: z.string(), name: z.string() })).nullish() });
export const activationSchema = z.looseObject({ activated: z.boolean(), activation_url: text });
export const invoiceSchema = z.object({ id, number: text, created: text, total: z.number().nullish(), currency: text, status: text, pdf_url: text });
export const invoicesSchema = z.object({ data: z.array(invoiceSchema), has_more: z.boolean().nullish() });
export type Invoices = z.infer<typeof invoicesSchema>;
export const INTERVALS = ['month', 'year'] as const;

/** The invoices page after `cursor` (the first page without one). */
export function invoicesPath(cursor: string | null): string {
  return cursor === null ? '/billing/invoices/?limit=10' : `/billing/invoices/?limit=10&starting_after=${encodeURIComponent(cursor)}`;
}

/** The cursor of the page after this one: its last invoice, when the cloud says there are more; else null. */
export function nextInvoiceCursor(page: Invoices): string | null {
  const last = page.data.at(-1);
  return page.has_more === true && last ? last.id : null;
}

/** An answer read for one member, checked where it is used. */
export const anyObjectSchema = z.looseObject({});

/** The payment portal's address to open in the browser: only an https one is opened. */
export function portalAddress(answer: unknown): string | null {
  const url = answer && typeof answer === 'object' ? (answer as { url?: unknown }).url : undefined;
  return typeof url === 'string' && /^https:\/\/[^\s]+$/i.test(url) ? url : null;
}

/** The text of a failed AI consent by its status. */
export function consentFailureKey(status: number | undefined): string {
  if (status === 503) return 'assistant_consent_not_configured';
  if (status === 502 || status === 504) return 'assistant_consent_unavailable';
  return 'assistant_consent_error';
}

export const viefundConfigSchema = z.looseObject({ logged_in: z.boolean(), username: text, rep_codes: z.array(z.string()).nullish(), last_harvest_at: text });
export const repCodesSchema = listOf(z.object({ code: z.string(), name: text }));

/**
 * The rep codes to keep after one is ticked or unticked: each once, in the order offered, then those
 * kept that the list no longer offers (left as they are: the user did not untick them).
 */
export function toggleRepCode(offered: readonly string[], kept: readonly string[], code: string, on: boolean): string[] {
  const next = new Set(kept.filter((c) => c !== code));
  if (on) next.add(code);
  return [...offered.filter((c) => next.has(c)), ...[...next].filter((c) => !offered.includes(c))];
}

export const ipTemplateSchema = z.object({ id, name: z.string(), status: text });
export const ipTemplatesSchema = listOf(ipTemplateSchema);
export const TEMPLATE_ACTIONS = ['publish', 'archive', 'duplicate'] as const;
export type TemplateAction = (typeof TEMPLATE_ACTIONS)[number];

/** The actions a template offers by its status: a draft is published, a published one archived; any is duplicated. */
export function templateActions(status: string | null | undefined): TemplateAction[] {
  return TEMPLATE_ACTIONS.filter((action) => action === 'duplicate' || (action === 'publish' ? status === 'draft' : status === 'published'));
}

export const ipActionSchema = z.object({ id, kind: text, status: text, scheduled_for: text, contact_name: text });
export const ipActionsPageSchema = pageOf(ipActionSchema);
export type IpActionsPage = z.infer<typeof ipActionsPageSchema>;

/** The offset of the page after this one (read at `offset`), or undefined on the last page. */
export function nextActionsOffset(page: Omit<IpActionsPage, 'results'> & { results: unknown[] }, offset: number): number | undefined {
  return page.next && page.results.length > 0 ? offset + page.results.length : undefined;
}

export const recipientSchema = z.object({ id, name: text, email: z.string() });
export const recipientsSchema = listOf(recipientSchema);

export const operationTagSchema = z.object({ id, name: z.string() });
export const operationTagsSchema = listOf(operationTagSchema);

/** Why a tag name cannot be saved: empty, or the name of another tag (letter case and outer spaces aside). */
export function tagNameProblem(name: string, tags: readonly { id: string; name: string }[], self?: string): string | null {
  const value = name.trim().toLowerCase();
  if (value === '') return 'settings_tag_empty';
  return tags.some((tag) => tag.id !== self && tag.name.trim().toLowerCase() === value) ? 'settings_tag_taken' : null;
}

export const JOURNAL_PAGE = 20;
export const equisoftJournalEntrySchema = z.object({ id, created_at: text, level: text, message: z.string(), contact_name: text });
export const equisoftJournalPageSchema = pageOf(equisoftJournalEntrySchema);
export const equisoftEventTypesSchema = listOf(z.object({ id, name: z.string() }));
export const equisoftEventTypeConfigSchema = z.looseObject({ enabled_event_types: z.array(id).nullish(), default_event_type: id.nullish() });

/** A journal page of the team's Equisoft deliveries: `JOURNAL_PAGE` entries from `offset`, only failures when asked. */
export function equisoftJournalPath(teamId: string, offset: number, failedOnly: boolean): string {
  const filter = failedOnly ? '&level=error' : '';
  return `/teams/${encodeURIComponent(teamId)}/equisoft-journal/?limit=${JOURNAL_PAGE}&offset=${Math.max(0, Math.trunc(offset))}${filter}`;
}

/**
 * The configuration to store after an event type is ticked or unticked: the types ticked, each once and
 * in the order offered (types no longer offered are kept); the default only while it is still ticked.
 */
export function eventTypeConfigPatch(
  offered: readonly string[],
  config: { enabled_event_types?: string[] | null; default_event_type?: string | null },
  type: string,
  on: boolean,
): { enabled_event_types: string[]; default_event_type: string | null } {
  const enabled = toggleRepCode(offered, config.enabled_event_types ?? [], type, on);
  const current = config.default_event_type ?? null;
  return { enabled_event_types: enabled, default_event_type: current !== null && enabled.includes(current) ? current : null };
}

export const DISTRIBUTOR_PROFILE_FIELDS = ['display_name', 'contact_email', 'phone', 'website', 'description'] as const;
export type DistributorProfileField = (typeof DISTRIBUTOR_PROFILE_FIELDS)[number];
export const distributorProfileSchema = z.looseObject(Object.fromEntries(DISTRIBUTOR_PROFILE_FIELDS.map((field) => [field, text])) as Record<DistributorProfileField, typeof text>);
export type DistributorProfile = z.infer<typeof distributorProfileSchema>;

/** The members of the distributor profile to send: those the form changed, trimmed, an emptied one as null. */
export function distributorProfilePatch(stored: Partial<Record<DistributorProfileField, string | null | undefined>>, form: Record<DistributorProfileField, string>): Partial<Record<DistributorProfileField, string | null>> {
  const patch: Partial<Record<DistributorProfileField, string | null>> = {};
  for (const field of DISTRIBUTOR_PROFILE_FIELDS) {
    const value = form[field].trim();
    if (value !== (stored[field] ?? '').trim()) patch[field] = value === '' ? null : value;
  }
  return patch;
}

export const sponsorshipOverviewSchema = z.looseObject({ sponsored_teams: z.number().nullish(), active_sponsorships: z.number().nullish(), total_amount: z.number().nullish(), currency: text });
export const sponsorshipEntrySchema = z.object({ id, team_name: text, status: text, started_at: text, ended_at: text, amount: z.number().nullish(), currency: text });
export const sponsorshipHistoryPageSchema = pageOf(sponsorshipEntrySchema);
export const SPONSORSHIP_PAGE = 20;

/** A page of the team's sponsorship history: `SPONSORSHIP_PAGE` entries from `offset`. */
export function sponsorshipHistoryPath(teamId: string, offset: number): string {
  return `/teams/${encodeURIComponent(teamId)}/sponsorship-history/?limit=${SPONSORSHIP_PAGE}&offset=${Math.max(0, Math.trunc(offset))}`;
}
