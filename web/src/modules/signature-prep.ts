// The preparation of a signature request: its files and waves of participants as the product API
// sends them, and the signature fields placed on the files' pages.
import { z } from 'zod';
import { insidePage, type PageGeometry, type PdfRect } from '../pdf/geometry';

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

/** A new field's size in PDF units, as the signer sees it on the page (wide and short). */
export const FIELD_SIZE = { width: 150, height: 40 } as const;

/**
 * A field to place: on an existing page of the file, inside that page's visible box (`view`, PDF
 * units), for a participant of the request. Position and size are in PDF units, the position being the
 * rectangle's lower left corner. Answers the field or the reason it cannot be placed.
 */
export function placeField(
  prep: Preparation,
  fileId: string,
  input: { participation: string; page: number } & PdfRect,
  view: PageGeometry['view'],
): { field: Omit<SignatureField, 'id'> } | { error: string } {
  const file = prep.files.find((f) => f.id === fileId);
  if (!file) return { error: 'unknown_file' };
  if (!Number.isInteger(input.page) || input.page < 1 || input.page > file.pages) return { error: 'no_such_page' };
  const participants = new Set(prep.waves.flatMap((wave) => wave.participations.map((p) => p.id)));
  if (!participants.has(input.participation)) return { error: 'unknown_participant' };
  const rect = { x: round(input.x), y: round(input.y), width: round(input.width), height: round(input.height) };
  if (!insidePage(view, rect, 0.01)) return { error: 'outside_page' };
  return { field: { participation: input.participation, page: input.page, ...rect, type: 'signature' } };
}

// Hundredths of a point: finer than any screen shows, and the numbers sent stay short.
const round = (value: number) => Math.round(value * 100) / 100;

/** Whether the request can go out: every wave has someone, and every participant has a field to sign. */
export function readyToSend(prep: Preparation, fields: readonly SignatureField[]): boolean {
  if (prep.files.length === 0 || prep.waves.length === 0) return false;
  const signing = new Set(fields.map((field) => field.participation));
  return prep.waves.every((wave) => wave.participations.length > 0 && wave.participations.every((p) => signing.has(p.id)));
}
