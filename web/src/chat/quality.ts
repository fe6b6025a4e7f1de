// Quality judges and client profiles of a conversation: the judges the organization offers, the
// judging sessions of a room with their verdicts on answers, and the client profiles a message can be
// sent for. Every answer is read through its shape.
import { z } from 'zod';

const id = z.union([z.string().min(1), z.number()]).transform(String);
const text = z.string().nullish();

export interface JudgeFeature {
  id: string;
  name: string;
  description: string;
}

export interface Verdict {
  messageId: string;
  judgeId: string;
  judgeName: string;
  /** "pass", "fail" or another word of the judge. */
  verdict: string;
  score: number | null;
  reason: string;
  createdAt: string;
}

export interface JudgeSession {
  id: string;
  judgeId: string;
  status: string;
  verdicts: Verdict[];
}

export interface ClientProfile {
  id: string;
  name: string;
  /** What a message names the client by (`client_identifier`). */
  identifier: string;
}

const featureShape = z.looseObject({ id: id.optional(), key: id.optional(), name: text, label: text, description: text }).refine((f) => f.id !== undefined || f.key !== undefined);

const verdictShape = z.looseObject({
  message_id: id,
  judge_id: id.optional(),
  feature_id: id.optional(),
  judge_name: text,
  verdict: z.string().min(1),
  score: z.number().nullish(),
  reason: text,
  created_at: text,
});

const sessionShape = z.looseObject({
  id,
  judge_id: id.optional(),
  feature_id: id.optional(),
  status: text,
  verdicts: z.array(verdictShape).optional(),
});

const profileShape = z.looseObject({ id, name: text, display_name: text, client_identifier: z.string().min(1).optional(), identifier: z.string().min(1).optional() });

/** A list answer, bare or under one of the named members; anything else throws the screen's error. */
function listOf<T extends z.ZodType>(answer: unknown, members: string[], item: T, what: string): Array<z.infer<T>> {
  const list = Array.isArray(answer) ? answer : members.map((m) => (answer && typeof answer === 'object' ? (answer as Record<string, unknown>)[m] : undefined)).find(Array.isArray);
  const parsed = z.array(item).safeParse(list);
  if (!parsed.success) throw new Error(`Unexpected answer for ${what}.`);
  return parsed.data;
}

export function readJudgeFeatures(answer: unknown): JudgeFeature[] {
  return listOf(answer, ['features', 'judges', 'items'], featureShape, 'the judges').map((f) => {
    const key = (f.id ?? f.key)!;
    return { id: key, name: f.name ?? f.label ?? key, description: f.description ?? '' };
  });
}

function toVerdict(raw: z.infer<typeof verdictShape>, session?: { judgeId: string }): Verdict {
  const judgeId = raw.judge_id ?? raw.feature_id ?? session?.judgeId ?? '';
  return {
    messageId: raw.message_id,
    judgeId,
    judgeName: raw.judge_name ?? judgeId,
    verdict: raw.verdict,
    score: raw.score ?? null,
    reason: raw.reason ?? '',
    createdAt: raw.created_at ?? '',
  };
}

export function readJudgeSessions(answer: unknown): JudgeSession[] {
  return listOf(answer, ['sessions', 'items'], sessionShape, 'the judging sessions').map((s) => {
    const judgeId = s.judge_id ?? s.feature_id ?? '';
    return { id: s.id, judgeId, status: s.status ?? 'pending', verdicts: (s.verdicts ?? []).map((v) => toVerdict(v, { judgeId })) };
  });
}

/** One verdict pushed by the socket, or null when it does not match its shape. */
export function readVerdict(raw: unknown): Verdict | null {
  const parsed = verdictShape.safeParse(raw);
  return parsed.success ? toVerdict(parsed.data) : null;
}

/**
 * The verdicts by message after new ones: one per judge and message, a newer verdict replacing the
 * judge's earlier one; an older one (by `createdAt`) changes nothing. Judges stay in first-seen order.
 */
export function mergeVerdicts(known: Record<string, Verdict[]>, incoming: Verdict[]): Record<string, Verdict[]> {
  let out = known;
  for (const verdict of incoming) {
    const list = out[verdict.messageId] ?? [];
    const at = list.findIndex((v) => v.judgeId === verdict.judgeId);
    if (at >= 0) {
      const before = list[at]!;
      if (before.createdAt && verdict.createdAt && Date.parse(verdict.createdAt) < Date.parse(before.createdAt)) continue;
      out = { ...out, [verdict.messageId]: list.map((v, i) => (i === at ? verdict : v)) };
    } else out = { ...out, [verdict.messageId]: [...list, verdict] };
  }
  return out;
}

export function readClientProfiles(answer: unknown): ClientProfile[] {
  return listOf(answer, ['profiles', 'client_profiles', 'items'], profileShape, 'the client profiles').map((p) => ({
    id: p.id,
    name: p.name ?? p.display_name ?? p.client_identifier ?? p.identifier ?? p.id,
    identifier: p.client_identifier ?? p.identifier ?? p.id,
  }));
}
