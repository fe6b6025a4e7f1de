// The user's rating of an agent's answers: one rating per message, "up" or "down", read for the whole
// conversation and set or taken back per message.

export type Rating = 'up' | 'down';

type Json = Record<string, unknown>;

/** One rating from the cloud's record: "up"/"down", "positive"/"negative", a boolean or a signed number. */
export function readRating(raw: Json): Rating | null {
  const value = raw.rating ?? raw.value ?? raw.score ?? raw.helpful;
  if (value === 'up' || value === 'positive' || value === true || (typeof value === 'number' && value > 0)) return 'up';
  if (value === 'down' || value === 'negative' || value === false || (typeof value === 'number' && value < 0)) return 'down';
  return null;
}

/** Message id to the user's rating, from the conversation's feedback list; records without both are skipped. */
export function ratingsByMessage(list: Json[]): Record<string, Rating> {
  const out: Record<string, Rating> = {};
  for (const raw of list) {
    const message = raw.message_id ?? raw.message;
    const rating = readRating(raw);
    if ((typeof message === 'string' || typeof message === 'number') && rating) out[String(message)] = rating;
  }
  return out;
}

/** What a click on a rating button does: the same rating again takes it back, another replaces it. */
export function nextRating(current: Rating | undefined, clicked: Rating): Rating | null {
  return current === clicked ? null : clicked;
}
