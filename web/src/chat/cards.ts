// Interactive cards inside agent messages: action cards (buttons, optional fields, a tally of who
// acted), forms, and connection cards that ask the user to connect a service. A card travels in a
// message's `metadata.card`; its state for this user is read from the services and kept per card.
import { z } from 'zod';
import type { ChatMessage } from './messages';

const id = z.union([z.string().min(1), z.number()]).transform(String);
const text = z.string().nullish();

const fieldShape = z.looseObject({
  name: z.string().min(1),
  label: text,
  type: z.enum(['text', 'textarea', 'number', 'select', 'checkbox', 'secret']).default('text'),
  options: z.array(z.union([z.string(), z.looseObject({ value: z.string(), label: text })])).optional(),
  required: z.boolean().optional(),
});

const actionShape = z.looseObject({ id, name: z.string().min(1).optional(), label: text, style: text });

const actionCard = z.looseObject({
  kind: z.literal('action').default('action'),
  id,
  title: text,
  body: text,
  revision: z.number().int().nonnegative().optional(),
  component_source: text,
  actions: z.array(actionShape).min(1),
  fields: z.array(fieldShape).optional(),
});

const formCard = z.looseObject({
  kind: z.literal('form'),
  id: id.optional(),
  title: z.string().min(1),
  body: text,
  fields: z.array(fieldShape).min(1),
  submit_label: text,
});

const connectionCard = z.looseObject({
  kind: z.literal('connection'),
  id: id.optional(),
  title: text,
  body: text,
  /** Who connects what: an OAuth provider, a tool server of the user or one of the organization. */
  target: z.enum(['oauth', 'user_service', 'organization_service']),
  provider: z.string().min(1).optional(),
  service_id: id.optional(),
  name: text,
  /** Credentials typed instead of an authorization: the personal type, or the organization's fields. */
  credential_type: z.string().min(1).optional(),
  credential_fields: z.array(z.looseObject({ key: z.string().min(1), label: text })).optional(),
});

const cardShape = z.union([formCard, connectionCard, actionCard]);

export type CardField = z.infer<typeof fieldShape>;
export type ActionCard = z.infer<typeof actionCard>;
export type FormCard = z.infer<typeof formCard>;
export type ConnectionCard = z.infer<typeof connectionCard>;
export type Card = ActionCard | FormCard | ConnectionCard;

/** The card a message carries: absent, read, or refused when its payload does not match. */
export function cardOfMessage(message: Pick<ChatMessage, 'metadata'>): { card: Card } | { invalid: true } | null {
  const raw = message.metadata.card;
  if (raw === undefined || raw === null) return null;
  const parsed = cardShape.safeParse(raw);
  if (!parsed.success) return { invalid: true };
  const card = parsed.data as Card;
  if (card.kind === 'connection' && (card.target === 'oauth' ? !card.provider : card.service_id === undefined && !card.credential_type)) return { invalid: true };
  return { card };
}

/** This user's view of a card: open or closed, whether the user may act or close it, what the user did, and the tally. */
export interface CardState {
  state: 'open' | 'closed';
  canAct: boolean;
  canClose: boolean;
  acted: boolean;
  values: Record<string, unknown>;
  tally: Record<string, number>;
  total: number;
  /** The revision the next action expects (the last one acknowledged). */
  revision: number;
}

const stateShape = z.looseObject({
  state: z.string().default('open'),
  can_act: z.boolean().default(false),
  can_close: z.boolean().default(false),
  my_action: z.looseObject({ acted: z.boolean().default(false), values: z.record(z.string(), z.unknown()).nullish() }).nullish(),
  tally: z.record(z.string(), z.number()).nullish(),
  total: z.number().nullish(),
  revision: z.number().int().nonnegative().optional(),
});

export function readCardState(answer: unknown, revision = 0): CardState {
  const parsed = stateShape.safeParse(answer);
  if (!parsed.success) throw new Error('Unexpected answer for the card.');
  const s = parsed.data;
  return {
    state: s.state === 'closed' ? 'closed' : 'open',
    canAct: s.can_act,
    canClose: s.can_close,
    acted: s.my_action?.acted ?? false,
    values: s.my_action?.values ?? {},
    tally: s.tally ?? {},
    total: s.total ?? 0,
    revision: s.revision ?? revision,
  };
}

/**
 * A card's state after news: a state of an older revision changes nothing, and a closed card stays
 * closed (closing is final).
 */
export function mergeCardState(known: CardState | undefined, incoming: CardState): CardState {
  if (!known) return incoming;
  if (incoming.revision < known.revision) return known;
  if (known.state === 'closed') return { ...incoming, state: 'closed', canAct: false, canClose: false };
  return incoming;
}

/** The state after this user's acknowledged action: acted with its values, at the acknowledged revision. */
export function actedState(known: CardState | undefined, values: Record<string, unknown>, revision: unknown): CardState {
  const base: CardState = known ?? { state: 'open', canAct: true, canClose: false, acted: false, values: {}, tally: {}, total: 0, revision: 0 };
  return { ...base, acted: true, values, revision: typeof revision === 'number' && revision > base.revision ? revision : base.revision };
}

/** Where a connection card's authorization starts. */
export function authorizePath(card: ConnectionCard): string | null {
  const encode = encodeURIComponent;
  if (card.target === 'oauth') return card.provider ? `/oauth/${encode(card.provider)}/authorize` : null;
  if (card.service_id === undefined) return null;
  return card.target === 'user_service' ? `/me/services/${encode(card.service_id)}/oauth/authorize` : `/settings/integrations/mcp/${encode(card.service_id)}/oauth/authorize`;
}

/** An authorization address the browser may open: https only. */
export function openableAuthorizeUrl(answer: unknown): string | null {
  const url = answer && typeof answer === 'object' ? (answer as { authorize_url?: unknown }).authorize_url : undefined;
  if (typeof url !== 'string') return null;
  try {
    const parsed = new URL(url);
    if (parsed.protocol === 'https:') return parsed.href;
  } catch {
    // Not an address.
  }
  return null;
}

/** The coding-agent card's plan entries (`plan.entries` or `entries`), each with its status. */
export function planEntries(message: Pick<ChatMessage, 'metadata'>): Array<{ content: string; status: string }> {
  const acp = message.metadata.acp && typeof message.metadata.acp === 'object' ? (message.metadata.acp as Record<string, unknown>) : {};
  const update = (acp.update ?? message.metadata.update ?? {}) as Record<string, unknown>;
  const plan = (update.plan ?? {}) as Record<string, unknown>;
  const entries = Array.isArray(plan.entries) ? plan.entries : Array.isArray(update.entries) ? update.entries : [];
  return entries.flatMap((entry) => {
    const e = entry && typeof entry === 'object' ? (entry as Record<string, unknown>) : {};
    return typeof e.content === 'string' ? [{ content: e.content, status: typeof e.status === 'string' ? e.status : 'pending' }] : [];
  });
}
