// The account menu's identity card: what it reads for the signed-in user, according to the user's
// capabilities, and what it shows from that. A failed read ends its own branch silently.
import type { SignedInUser } from './identity';

export type Presence = 'active' | 'away' | 'busy' | 'offline';
export type Standing = 'owner' | 'admin' | 'member';

export interface CardMember {
  id: string;
  name: string;
  email: string | null;
  lead: boolean;
}

export interface CardTeam {
  id: string;
  name: string;
  members: CardMember[] | null;
}

export interface IdentityCard {
  name: string;
  /** Role and department joined by " · ", else the e-mail. */
  secondLine: string;
  /** Null without an employee record: nothing is known of the user's presence. */
  presence: Presence | null;
  organizationName: string | null;
  standing: Standing | null;
  memberCount: number | null;
  /** Null when the teams were not read (no capability, or the read failed). */
  teams: CardTeam[] | null;
}

/** The reads of the edge API the card makes. */
export interface IdentityCardApi {
  employeeMe(): Promise<unknown>;
  myTeams(employee: string): Promise<unknown>;
  teamMembers(team: string): Promise<unknown>;
  orgMembers(): Promise<unknown>;
}

type Raw = Record<string, unknown>;
const text = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null);
const id = (value: unknown): string | null => (typeof value === 'string' || typeof value === 'number' ? String(value) : null);
/** A list answer, bare or as `items` or `results`. */
function records(value: unknown): Raw[] {
  const list = Array.isArray(value) ? value : ((value as Raw | null)?.items ?? (value as Raw | null)?.results);
  return Array.isArray(list) ? list.filter((entry): entry is Raw => !!entry && typeof entry === 'object') : [];
}

function presenceOf(value: unknown): Presence {
  return value === 'active' || value === 'away' || value === 'busy' ? value : 'offline';
}

function memberOf(raw: Raw): CardMember {
  const email = text(raw.email);
  return {
    id: id(raw.user_id ?? raw.id) ?? email ?? '',
    name: text(raw.display_name) ?? text(raw.name) ?? email ?? '',
    email,
    lead: raw.is_lead === true || raw.role === 'lead',
  };
}

const isOwner = (raw: Raw | null | undefined) => !!raw && (raw.is_owner === true || raw.role === 'owner');
const isAdmin = (raw: Raw | null | undefined) => !!raw && (raw.is_admin === true || raw.role === 'admin' || raw.role === 'administrator');

function matches(member: Raw, me: SignedInUser, employeeId: string | null): boolean {
  const memberId = id(member.user_id ?? member.id);
  const email = text(member.email)?.toLowerCase();
  return (memberId !== null && (memberId === me.user_id || memberId === employeeId)) || (!!email && email === me.email.toLowerCase());
}

/** Reads what the capabilities allow and builds the card. Without capabilities nothing is read. */
export async function loadIdentityCard(api: IdentityCardApi, me: SignedInUser): Promise<IdentityCard> {
  const can = new Set(me.capabilities ?? []);
  const quiet = <T>(read: () => Promise<T>): Promise<T | null> => read().catch(() => null);

  let employee: Raw | null = null;
  let teams: CardTeam[] | null = null;
  if (can.has('profile.read.self')) {
    const answer = await quiet(() => api.employeeMe());
    employee = answer && typeof answer === 'object' ? (answer as Raw) : null;
    const employeeId = employee ? id(employee.id) : null;
    if (employeeId && can.has('profile.read.others')) {
      const answer = await quiet(() => api.myTeams(employeeId));
      if (answer !== null) {
        teams = await Promise.all(
          records(answer).map(async (team): Promise<CardTeam> => {
            const teamId = id(team.id) ?? '';
            const members = can.has('member.read') ? await quiet(() => api.teamMembers(teamId)) : null;
            return { id: teamId, name: text(team.name) ?? '', members: members === null ? null : records(members).map(memberOf) };
          }),
        );
      }
    }
  }

  let standing: Standing | null = null;
  let memberCount: number | null = null;
  if (can.has('member.read')) {
    const answer = await quiet(() => api.orgMembers());
    if (answer !== null) {
      const members = records(answer);
      memberCount = members.length;
      const mine = members.find((member) => matches(member, me, employee ? id(employee.id) : null));
      standing = isOwner(employee) || isOwner(mine) ? 'owner' : isAdmin(mine) ? 'admin' : 'member';
    }
  }

  const roleLine = [text(employee?.role), text(employee?.department)].filter((part): part is string => part !== null).join(' · ');
  return {
    name: text(employee?.display_name) ?? text(employee?.name) ?? text(me.name) ?? me.email.split('@')[0],
    secondLine: roleLine || me.email,
    presence: employee ? presenceOf(employee.presence ?? employee.status) : null,
    organizationName: me.organization_name ?? null,
    standing,
    memberCount,
    teams,
  };
}

/** The card is kept for the window's life per user id. */
export function identityCardCache(load: (me: SignedInUser) => Promise<IdentityCard>) {
  const cards = new Map<string, Promise<IdentityCard>>();
  return (me: SignedInUser): Promise<IdentityCard> => {
    let card = cards.get(me.user_id);
    if (!card) {
      card = load(me);
      cards.set(me.user_id, card);
    }
    return card;
  };
}

/** Collapsed, a team shows its first 4 members and "+" with the rest. */
export function collapsedMembers(members: CardMember[]): { shown: CardMember[]; more: number } {
  return { shown: members.slice(0, 4), more: Math.max(0, members.length - 4) };
}
