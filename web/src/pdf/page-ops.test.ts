import { PDFDocument } from 'pdf-lib';
import { describe, expect, it } from 'vitest';
import { deletePage, extractPages, isPdfName, movePage, pageCount, rotatePage } from './page-ops';

/** A document whose pages have widths 100, 200, … so that their order can be read back. */
async function pdf(pages: number): Promise<Uint8Array> {
  const doc = await PDFDocument.create();
  for (let i = 1; i <= pages; i++) doc.addPage([i * 100, 500]);
  return doc.save();
}

async function widths(bytes: Uint8Array): Promise<number[]> {
  return (await PDFDocument.load(bytes)).getPages().map((page) => page.getWidth());
}

describe('page operations', () => {
  it('rotates by 90 degrees, modulo 360, either way', async () => {
    let bytes = await pdf(2);
    for (let i = 0; i < 5; i++) bytes = await rotatePage(bytes, 1);
    const doc = await PDFDocument.load(bytes);
    expect(doc.getPage(1).getRotation().angle).toBe(90);
    expect(doc.getPage(0).getRotation().angle).toBe(0);
    const back = await PDFDocument.load(await rotatePage(await pdf(1), 0, false));
    expect(back.getPage(0).getRotation().angle).toBe(270);
  });

  it('deletes a page but never the last one', async () => {
    expect(await widths(await deletePage(await pdf(3), 1))).toEqual([100, 300]);
    await expect(deletePage(await pdf(1), 0)).rejects.toThrow('cannot delete the last page');
  });

  it('moves a page to another place', async () => {
    expect(await widths(await movePage(await pdf(4), 0, 2))).toEqual([200, 300, 100, 400]);
    expect(await widths(await movePage(await pdf(4), 3, 0))).toEqual([400, 100, 200, 300]);
  });

  it('extracts the selected pages into a new named document', async () => {
    const out = await extractPages(await pdf(4), [3, 1], 'Annex');
    expect(await widths(out)).toEqual([400, 200]);
    expect((await PDFDocument.load(out)).getTitle()).toBe('Annex');
  });

  it.each<[string, (bytes: Uint8Array) => Promise<unknown>, string]>([
    ['rotate past the end', (b) => rotatePage(b, 2), 'no page 3'],
    ['delete before the start', (b) => deletePage(b, -1), 'no page 0'],
    ['move to a page that does not exist', (b) => movePage(b, 0, 5), 'no page 6'],
    ['extract a page that does not exist', (b) => extractPages(b, [0, 9], 'x'), 'no page 10'],
  ])('%s fails naming the page', async (_name, run, message) => {
    await expect(run(await pdf(2))).rejects.toThrow(message);
  });

  it('counts pages and tells PDF names', async () => {
    expect(await pageCount(await pdf(3))).toBe(3);
    expect([isPdfName('a.PDF'), isPdfName('a.pdf.txt'), isPdfName('scan.pdf ')]).toEqual([true, false, true]);
  });
});
