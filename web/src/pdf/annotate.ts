// What the user adds to an opened PDF before saving or sending it: text notes placed on its pages and
// values typed into its form's text fields. Saving draws both into the pages (the form is flattened),
// so every reader shows the same thing and nothing stays editable.
import type { PDFDocument } from 'pdf-lib';

const pdfLib = () => import('pdf-lib');

/** A text note: its text starts at (x, y), the baseline's left end in PDF units, upright as drawn. */
export interface TextNote {
  id: string;
  page: number;
  x: number;
  y: number;
  text: string;
}

/** The note's size in PDF units. */
export const NOTE_SIZE = 12;

export interface FormTextField {
  name: string;
  value: string;
}

/** The document's form text fields with the values they hold. */
export async function formTextFields(bytes: Uint8Array): Promise<FormTextField[]> {
  const { PDFDocument, PDFTextField } = await pdfLib();
  const doc = await PDFDocument.load(bytes);
  return doc
    .getForm()
    .getFields()
    .flatMap((field) => (field instanceof PDFTextField ? [{ name: field.getName(), value: field.getText() ?? '' }] : []));
}

async function fill(doc: PDFDocument, values: Readonly<Record<string, string>>): Promise<void> {
  // A document without a form is left without one.
  if (!doc.catalog.getAcroForm()) return;
  const { PDFTextField } = await pdfLib();
  const form = doc.getForm();
  for (const [name, value] of Object.entries(values)) {
    const field = form.getFieldMaybe(name);
    if (field instanceof PDFTextField) field.setText(value);
  }
  form.flatten();
}

/** The document with the values filled in, its form flattened and the notes drawn into its pages. */
export async function flatten(bytes: Uint8Array, notes: readonly TextNote[], values: Readonly<Record<string, string>> = {}): Promise<Uint8Array> {
  const { PDFDocument, StandardFonts, degrees, rgb } = await pdfLib();
  const doc = await PDFDocument.load(bytes);
  await fill(doc, values);
  if (notes.length > 0) {
    const font = await doc.embedFont(StandardFonts.Helvetica);
    for (const note of notes) {
      if (!Number.isInteger(note.page) || note.page < 1 || note.page > doc.getPageCount()) throw new Error(`no page ${note.page}`);
      const page = doc.getPage(note.page - 1);
      // The page is shown turned clockwise by its rotation; the text turns the other way to read upright.
      page.drawText(note.text, { x: note.x, y: note.y, size: NOTE_SIZE, font, color: rgb(0.1, 0.1, 0.45), rotate: degrees(page.getRotation().angle) });
    }
  }
  return doc.save();
}
