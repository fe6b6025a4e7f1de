// The people of a conversation and those who can be invited to it: humans of the organization with a
// user account (employees without one cannot join a conversation).

export interface Person {
  userId: string;
  name: string;
}

type Json = Record<string, unknown>;
const str = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null);
const idOf = (value: unknown): string | null => (value === undefined || value === null || value === '' ? null : String(value));

function nameOf(raw: Json, fallback: string): string {
  const user = raw.user && typeof raw.user === 'object' ? (raw.user as Json) : {};
  const joined = [str(raw.first_name) ?? str(user.first_name), str(raw.last_name) ?? str(user.last_name)].filter(Boolean).join(' ');
  return str(raw.name) ?? str(raw.full_name) ?? str(raw.display_name) ?? (joined || null) ?? str(raw.email) ?? str(user.email) ?? fallback;
}

/** A member record: the user id (or the nested user's id) and a readable name. */
export function normaliseMember(raw: Json): Person | null {
  const user = raw.user && typeof raw.user === 'object' ? (raw.user as Json) : {};
  const userId = idOf(raw.user_id) ?? idOf(user.id) ?? idOf(raw.id);
  return userId ? { userId, name: nameOf(raw, userId) } : null;
}

/** Who may be invited: employees with a user id, not already members, each once, by name. */
export function invitable(employees: Json[], members: readonly Person[]): Person[] {
  const taken = new Set(members.map((m) => m.userId));
  const out: Person[] = [];
  for (const raw of employees) {
    const user = raw.user && typeof raw.user === 'object' ? (raw.user as Json) : {};
    const userId = idOf(raw.user_id) ?? idOf(user.id);
    if (!userId || taken.has(userId)) continue;
    taken.add(userId);
    out.push({ userId, name: nameOf(raw, userId) });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name));
}
