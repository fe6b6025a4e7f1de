import { PDFDocument } from 'pdf-lib';
import { describe, expect, it, vi } from 'vitest';
import { PdfFiles } from './pdf-files';

async function pdf(pages: number): Promise<Uint8Array> {
  const doc = await PDFDocument.create();
  for (let i = 0; i < pages; i++) doc.addPage();
  return doc.save();
}

const entry = (name: string, path = `/home/ada/Documents/${name}`) => ({ name, path });

describe('files dropped on the window or picked', () => {
  it.each<[string, Array<{ name: string; path: string }>, number, number]>([
    ['PDF files, whatever the case of their extension, are taken; the others counted', [entry('a.pdf'), entry('notes.txt'), entry('B.PDF'), entry('photo.png')], 2, 2],
    ['nothing but other files', [entry('notes.txt'), entry('pdf')], 0, 2],
    ['a name that only contains ".pdf" is not a PDF file', [entry('a.pdf.txt'), entry('c.pdf')], 1, 1],
    ['the same file twice in one drop is taken once', [entry('a.pdf'), entry('a.pdf')], 2, 0],
  ])('%s', async (_name, entries, pdfs, skipped) => {
    const files = new PdfFiles();
    const read = vi.fn(() => pdf(1));
    expect(files.add(entries, read)).toBe(pdfs);
    expect(files.view.skipped).toBe(skipped);
    const paths = [...new Set(entries.filter((e) => /\.pdf$/i.test(e.name)).map((e) => e.path))];
    expect(files.view.files.map((f) => f.path)).toEqual(paths);
    expect(read).toHaveBeenCalledTimes(paths.length);
  });

  it('counts the skipped files of the latest drop, keeps the files held and reads each file once', async () => {
    const files = new PdfFiles();
    const read = vi.fn((path: string) => (path.endsWith('broken.pdf') ? Promise.resolve(new Uint8Array([1, 2, 3])) : pdf(path.endsWith('b.pdf') ? 3 : 2)));
    files.add([entry('a.pdf'), entry('x.txt'), entry('broken.pdf')], read);
    expect(files.view.skipped).toBe(1);
    files.add([entry('a.pdf'), entry('b.pdf')], read);
    expect(files.view.skipped).toBe(0);
    await vi.waitFor(() => expect(files.view.files.every((f) => f.pages !== null || f.error !== null)).toBe(true));
    expect(files.view.files.map((f) => [f.name, f.pages, f.error !== null])).toEqual([
      ['a.pdf', 2, false],
      ['broken.pdf', null, true],
      ['b.pdf', 3, false],
    ]);
    expect(read.mock.calls.map(([path]) => path)).toEqual(['/home/ada/Documents/a.pdf', '/home/ada/Documents/broken.pdf', '/home/ada/Documents/b.pdf']);
  });
});
