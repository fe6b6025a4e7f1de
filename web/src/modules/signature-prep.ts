// The preparation of a signature request: its files and waves of participants as the product API
// sends them, and the signature fields placed on the files' pages.
import { z } from 'zod';

const id = z.union([z.string(), z.number()]).transform(String);
const text = z.string().nullish();

export const participationSchema = z.object({
  id,
  first_name: text,
  last_name: text,
  email: text,
  kind: z.enum(['contact', 'advisor', 'external']).nullish(),
  state: text,
});

export const waveSchema = z.object({ id, order: z.number().int(), participations: z.array(participationSchema) });

export const preparationSchema = z.object({
  id,
  title: z.string(),
  status: z.string(),
  files: z.array(z.object({ id, name: z.string(), pages: z.number().int().positive() })),
  waves: z.array(waveSchema),
});
export type Preparation = z.infer<typeof preparationSchema>;

export const fieldSchema = z.object({
  id,
  participation: id,
  page: z.number().int().positive(),
  x: z.number(),
  y: z.number(),
  width: z.number(),
  height: z.number(),
  type: z.string(),
});
export const fieldsSchema = z.array(fieldSchema);
export type SignatureField = z.infer<typeof fieldSchema>;

/** A field's default size on the page, as shares of its width and height. */
export const FIELD_SIZE = { width: 0.25, height: 0.06 } as const;

/**
 * A field to place: on an existing page of the file, inside the page (position and size as shares of
 * the page, from its top left corner), for a participant of the request. Answers the field or the
 * reason it cannot be placed.
 */
export function placeField(
  prep: Preparation,
  fileId: string,
  input: { participation: string; page: number; x: number; y: number; width?: number; height?: number },
): { field: Omit<SignatureField, 'id'> } | { error: string } {
  const file = prep.files.find((f) => f.id === fileId);
  if (!file) return { error: 'unknown_file' };
  if (!Number.isInteger(input.page) || input.page < 1 || input.page > file.pages) return { error: 'no_such_page' };
  const participants = new Set(prep.waves.flatMap((wave) => wave.participations.map((p) => p.id)));
  if (!participants.has(input.participation)) return { error: 'unknown_participant' };
  const width = input.width ?? FIELD_SIZE.width;
  const height = input.height ?? FIELD_SIZE.height;
  const inside = (start: number, size: number) => Number.isFinite(start) && start >= 0 && size > 0 && start + size <= 1;
  if (!inside(input.x, width) || !inside(input.y, height)) return { error: 'outside_page' };
  return { field: { participation: input.participation, page: input.page, x: input.x, y: input.y, width, height, type: 'signature' } };
}

/** Whether the request can go out: every wave has someone, and every participant has a field to sign. */
export function readyToSend(prep: Preparation, fields: readonly SignatureField[]): boolean {
  if (prep.files.length === 0 || prep.waves.length === 0) return false;
  const signing = new Set(fields.map((field) => field.participation));
  return prep.waves.every((wave) => wave.participations.length > 0 && wave.participations.every((p) => signing.has(p.id)));
}
