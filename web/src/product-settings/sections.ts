// The product's settings sections by group, each shown when its gate lets it, with the rules of their
// forms that need no screen: the e-mail change, the team's opening hours, the operation notification
// preferences and the Equisoft synchronisation state kept current by realtime updates.
import { z } from 'zod';
import type { Team } from '../apps/ai-gate';
import { listOf } from '../modules/records';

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
  { id: 'notifications', group: 'account', titleKey: 'settings_section_notifications' },
  { id: 'team', group: 'team', titleKey: 'settings_section_team' },
  { id: 'members', group: 'team', titleKey: 'settings_section_members' },
  { id: 'partners', group: 'team', titleKey: 'settings_section_partners' },
  { id: 'sharepoint', group: 'connections', titleKey: 'settings_section_sharepoint' },
  { id: 'facebook', group: 'connections', titleKey: 'settings_section_facebook' },
  { id: 'equisoft', group: 'connections', titleKey: 'settings_section_equisoft' },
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
