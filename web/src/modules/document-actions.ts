// Document actions: the automated deliveries of a signed or uploaded document (external send, archive,
// operation attachment…), each with its status, progress, current step and outcome, updated live by
// "document_action_progress" messages. A finished action keeps its outcome whatever arrives late.
import { z } from 'zod';

const id = z.union([z.string(), z.number()]).transform(String);
const text = z.string().nullish();

export const documentActionSchema = z.looseObject({
  id,
  action_type: text,
  status: z.string(),
  progress: z.number().nullish(),
  current_step: text,
  success_message: text,
  error: z.union([z.string(), z.looseObject({})]).nullish(),
});
export type DocumentAction = z.infer<typeof documentActionSchema>;

export const documentActionPageSchema = z.union([z.array(documentActionSchema), z.looseObject({ results: z.array(documentActionSchema) }).transform((page) => page.results)]);

const FINISHED = new Set(['completed', 'succeeded', 'success', 'failed', 'cancelled', 'canceled']);
const RUNNING = new Set(['running', 'in_progress', 'processing', 'queued']);

export const isFinished = (action: Pick<DocumentAction, 'status'>) => FINISHED.has(action.status);

/** What the user may do with an action: run one that waits or failed, cancel one under way. */
export function documentActionRights(action: Pick<DocumentAction, 'status'>): { execute: boolean; cancel: boolean } {
  return { execute: action.status === 'pending' || action.status === 'draft' || action.status === 'failed', cancel: RUNNING.has(action.status) };
}

/** Progress as a whole percentage, from a fraction or a percentage; null when none was sent. */
export function progressPercent(progress: number | null | undefined): number | null {
  if (typeof progress !== 'number' || !Number.isFinite(progress)) return null;
  const percent = progress <= 1 ? progress * 100 : progress;
  return Math.round(Math.min(100, Math.max(0, percent)));
}

/** The error text of an action: a text, or the `message` or `detail` of an object. */
export function actionError(error: DocumentAction['error']): string | null {
  if (typeof error === 'string') return error || null;
  if (error && typeof error === 'object') {
    const message = (error as { message?: unknown; detail?: unknown }).message ?? (error as { detail?: unknown }).detail;
    return typeof message === 'string' && message !== '' ? message : null;
  }
  return null;
}

/** A progress message applied to the known actions: only the named, unfinished one changes. */
export function applyProgress(list: readonly DocumentAction[], message: Record<string, unknown>): DocumentAction[] {
  const data = (message.data && typeof message.data === 'object' ? message.data : message) as Record<string, unknown>;
  const target = data.document_action_id ?? data.action_id ?? data.id;
  if (target === undefined || target === null) return [...list];
  return list.map((action) => {
    if (action.id !== String(target) || isFinished(action)) return action;
    const change: Partial<DocumentAction> = {};
    if (typeof data.status === 'string') change.status = data.status;
    if (typeof data.progress === 'number') change.progress = data.progress;
    if (typeof data.current_step === 'string') change.current_step = data.current_step;
    if (typeof data.success_message === 'string') change.success_message = data.success_message;
    if (data.error !== undefined) change.error = data.error as DocumentAction['error'];
    return { ...action, ...change };
  });
}
