import { decodePDFRawStream, degrees, PDFArray, PDFDocument, PDFRawStream, PDFRef, type PDFPage } from 'pdf-lib';
import { describe, expect, it } from 'vitest';
import { flatten, formTextFields } from './annotate';

/** A two-page form: a text field "client" on page 1; page 2 turned a quarter. */
async function form(): Promise<Uint8Array> {
  const doc = await PDFDocument.create();
  const first = doc.addPage([600, 800]);
  doc.addPage([600, 800]).setRotation(degrees(90));
  const field = doc.getForm().createTextField('client');
  field.setText('Ada');
  field.addToPage(first, { x: 50, y: 700, width: 200, height: 20 });
  return doc.save();
}

/** The page's content and the forms it draws (a flattened field's appearance), decoded, as text. */
function contentOf(doc: PDFDocument, page: PDFPage): string {
  const seen = new Set<string>();
  const read = (ref: unknown): string => {
    const object = ref instanceof PDFRef ? doc.context.lookup(ref) : ref;
    if (ref instanceof PDFRef) {
      if (seen.has(ref.toString())) return '';
      seen.add(ref.toString());
    }
    if (object instanceof PDFArray) return object.asArray().map(read).join('\n');
    if (!(object instanceof PDFRawStream)) return '';
    return new TextDecoder('latin1').decode(decodePDFRawStream(object).decode());
  };
  const own = read(page.node.get(doc.context.obj('Contents') as never));
  const forms = (page.node.Resources()?.lookup(doc.context.obj('XObject') as never) as { entries?: () => Array<[unknown, unknown]> } | undefined)?.entries?.() ?? [];
  return [own, ...forms.map(([, ref]) => read(ref))].join('\n');
}

const hex = (text: string) => `<${[...text].map((c) => c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')).join('')}>`;

describe('saving an annotated PDF', () => {
  it('reads the form text fields with their values', async () => {
    expect(await formTextFields(await form())).toEqual([{ name: 'client', value: 'Ada' }]);
  });

  it('fills and flattens the form, and draws each note on its own page, turned with the page', async () => {
    const out = await flatten(await form(), [{ id: 'n1', page: 2, x: 40, y: 60, text: 'Signed here' }], { client: 'Ada Lovelace' });
    const doc = await PDFDocument.load(out);
    expect(doc.getForm().getFields()).toEqual([]);
    const [one, two] = doc.getPages().map((page) => contentOf(doc, page));
    expect(one).toContain(hex('Ada Lovelace'));
    expect(one).not.toContain(hex('Signed here'));
    expect(two).toContain(hex('Signed here'));
    // Turned a quarter counter-clockwise about the note's start (cos 90°, sin 90°), at 40 60.
    expect(two).toMatch(/^0\.0+\d* 1 -1 0\.0+\d* 40 60 Tm$/m);
  });

  it('refuses a note on a page the document does not have, and saves nothing', async () => {
    await expect(flatten(await form(), [{ id: 'n1', page: 3, x: 0, y: 0, text: 'x' }])).rejects.toThrow('no page 3');
  });
});
