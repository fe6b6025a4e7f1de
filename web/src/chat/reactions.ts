// Reactions on chat messages: the cloud sends them per message either as a list of entries or as a map
// from the emoji to its reacting users or count; the runtime keeps one summary per emoji.

export interface Reaction {
  emoji: string;
  count: number;
  /** The reacting users when the cloud named them, else null (only a count was sent). */
  users: string[] | null;
  mine: boolean;
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => Boolean(value) && typeof value === 'object' && !Array.isArray(value);

function entry(emoji: string, value: unknown, user: string): Reaction | null {
  if (emoji === '') return null;
  const users = Array.isArray(value) ? value : isObject(value) && Array.isArray(value.user_ids) ? value.user_ids : isObject(value) && Array.isArray(value.users) ? value.users : null;
  const ids = users ? users.map((u) => (isObject(u) ? String(u.id ?? u.user_id ?? '') : String(u))).filter((u) => u !== '') : null;
  const counted = typeof value === 'number' ? value : isObject(value) && typeof value.count === 'number' ? value.count : null;
  const count = Math.max(counted ?? 0, ids?.length ?? 0);
  if (count <= 0) return null;
  const flagged = isObject(value) ? (value.mine ?? value.reacted_by_me ?? value.me) : undefined;
  return { emoji, count, users: ids, mine: ids ? ids.includes(user) : flagged === true };
}

/** One message's reactions as the cloud sent them, in the order it sent them; empty ones left out. */
export function readReactions(raw: unknown, user: string): Reaction[] {
  const out: Reaction[] = [];
  if (Array.isArray(raw)) {
    for (const item of raw) {
      if (!isObject(item)) continue;
      const made = entry(String(item.emoji ?? item.reaction ?? ''), item, user);
      if (made) out.push(made);
    }
  } else if (isObject(raw)) {
    for (const [emoji, value] of Object.entries(raw)) {
      const made = entry(emoji, value, user);
      if (made) out.push(made);
    }
  }
  return out;
}

/** Adds or takes back one user's reaction; the count never goes below zero and empty entries leave. */
export function applyReaction(list: Reaction[], emoji: string, user: string, on: boolean, isMe: boolean): Reaction[] {
  const index = list.findIndex((r) => r.emoji === emoji);
  const known = index >= 0 ? list[index]! : { emoji, count: 0, users: [], mine: false };
  const had = known.users ? known.users.includes(user) : isMe && known.mine;
  if (had === on) return list;
  const users = known.users ? (on ? [...known.users, user] : known.users.filter((u) => u !== user)) : null;
  const next: Reaction = { emoji, count: Math.max(0, known.count + (on ? 1 : -1)), users, mine: isMe ? on : known.mine };
  if (next.count === 0) return list.filter((_, i) => i !== index);
  return index >= 0 ? list.map((r, i) => (i === index ? next : r)) : [...list, next];
}
