// The signed-in user record: the product API's self record, grafted with the edge identity.
import { z } from 'zod';
import type { ProductApi } from '../api/product-api';
import type { Session } from '../auth/session';
import { tokenUserId } from '../auth/session';

export interface SignedInUser {
  user_id: string;
  email: string;
  name?: string;
  organization_id: string;
  organization_name?: string;
  organizations?: Array<{ id: string; name: string; current: boolean; logo: string | null }>;
  interactive_principal?: string;
  capabilities?: string[];
}

const team = z.object({ id: z.union([z.string(), z.number()]), name: z.string(), logo: z.string().nullable().optional() });
const membership = z.object({ id: z.union([z.string(), z.number()]), type: z.string(), team });
export const selfSchema = z.object({
  id: z.union([z.string(), z.number()]),
  email: z.string(),
  first_name: z.string(),
  last_name: z.string().optional(),
  selected_membership: membership.nullable(),
  memberships: z.array(membership),
  language: z.string().optional(),
});

export async function brandIdentity(product: ProductApi, session: Session, token: string, warn: (m: string) => void): Promise<SignedInUser> {
  const userId = tokenUserId(token) ?? session.userId() ?? '';
  try {
    const answer = await product.productGetWithToken('/accounts/self/', token);
    if (answer.status < 200 || answer.status > 299) throw new Error(`self ${answer.status}`);
    const parsed = selfSchema.safeParse(JSON.parse(answer.text));
    if (!parsed.success) {
      warn(`/accounts/self/ contract drift: ${parsed.error.message}`);
      throw parsed.error;
    }
    const self = parsed.data;
    await session.rememberUserId(String(self.id));
    const name = [self.first_name, self.last_name ?? ''].join(' ').trim();
    const selected = self.selected_membership;
    const others = self.memberships
      .filter((m) => String(m.id) !== String(selected?.id))
      .sort((a, b) => a.team.name.localeCompare(b.team.name));
    const ordered = selected ? [selected, ...others] : others;
    return {
      user_id: String(self.id),
      email: self.email,
      ...(name ? { name } : {}),
      organization_id: selected ? String(selected.team.id) : '',
      organization_name: selected?.team.name,
      organizations: ordered.map((m) => ({ id: String(m.id), name: m.team.name, current: String(m.id) === String(selected?.id), logo: m.team.logo ?? null })),
    };
  } catch {
    return { user_id: userId, email: '', organization_id: '' };
  }
}

const GRAFT_PREFIX = 'zarn:principal-graft:';

type EdgeIdentity = { user_id?: string; interactive_principal?: string; capabilities?: string[] };

interface Graft {
  user_id: string;
  interactive_principal?: string;
  // Kept too, so that a start from the cache offers what a fresh read would; entries written
  // before it was kept have none, and the edge read that follows completes them.
  capabilities?: string[];
}

function readGraft(storage: Storage | undefined, key: string | null): Graft | null {
  if (!key) return null;
  try {
    const value = JSON.parse(storage?.getItem(key) ?? 'null') as Graft | null;
    if (!value || typeof value.user_id !== 'string') return null;
    const { capabilities, ...rest } = value;
    const isList = Array.isArray(capabilities) && capabilities.every((c) => typeof c === 'string');
    return isList ? { ...rest, capabilities } : rest;
  } catch {
    return null;
  }
}

function sameCapabilities(a: string[] | undefined, b: string[] | undefined): boolean {
  if (!a || !b) return a === b;
  return JSON.stringify([...a].sort()) === JSON.stringify([...b].sort());
}

/** The brand record with the edge identity's user id, principal and capabilities, cached per team and user. */
export async function graftIdentity(
  record: SignedInUser,
  edgeMe: Promise<EdgeIdentity | null>,
  storage: Storage | undefined,
  onLater: (record: SignedInUser) => void,
): Promise<SignedInUser> {
  const key = record.user_id ? `${GRAFT_PREFIX}${record.organization_id}:${record.user_id}` : null;
  const cached = readGraft(storage, key);
  const merge = (edge: EdgeIdentity) => ({
    ...record,
    user_id: edge.user_id ?? record.user_id,
    interactive_principal: edge.interactive_principal,
    ...(edge.capabilities ? { capabilities: edge.capabilities } : {}),
  });
  const remember = (edge: EdgeIdentity) => {
    if (!key || !edge.user_id) return;
    const graft: Graft = { user_id: edge.user_id, interactive_principal: edge.interactive_principal, capabilities: edge.capabilities };
    try {
      storage?.setItem(key, JSON.stringify(graft));
    } catch {
      // The cache only saves a wait at the next start.
    }
  };
  if (cached) {
    const seen = cached;
    void edgeMe.then((edge) => {
      if (!edge?.user_id) return;
      remember(edge);
      const changed =
        edge.user_id !== seen.user_id ||
        edge.interactive_principal !== seen.interactive_principal ||
        !sameCapabilities(edge.capabilities, seen.capabilities);
      if (changed) onLater(merge(edge));
    });
    return merge(seen);
  }
  const edge = await edgeMe;
  if (!edge?.user_id) return record;
  remember(edge);
  return merge(edge);
}
