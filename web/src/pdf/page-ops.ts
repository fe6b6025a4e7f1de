// Page operations on a PDF held in memory: rotate by 90 degrees, delete (never the last page), move,
// and extract pages into a new document. Pages are numbered from 1 in messages, from 0 in calls.
import type { PDFDocument } from 'pdf-lib';

// The PDF library loads with the first page operation, not with the window.
const pdfLib = () => import('pdf-lib');
const load = async (bytes: Uint8Array) => (await pdfLib()).PDFDocument.load(bytes);

export class PageError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'PageError';
  }
}

function check(doc: PDFDocument, index: number): void {
  if (!Number.isInteger(index) || index < 0 || index >= doc.getPageCount()) throw new PageError(`no page ${index + 1}`);
}

export async function pageCount(bytes: Uint8Array): Promise<number> {
  return (await load(bytes)).getPageCount();
}

export async function rotatePage(bytes: Uint8Array, index: number, clockwise = true): Promise<Uint8Array> {
  const doc = await load(bytes);
  check(doc, index);
  const { degrees } = await pdfLib();
  const page = doc.getPage(index);
  const angle = (((page.getRotation().angle + (clockwise ? 90 : -90)) % 360) + 360) % 360;
  page.setRotation(degrees(angle));
  return doc.save();
}

export async function deletePage(bytes: Uint8Array, index: number): Promise<Uint8Array> {
  const doc = await load(bytes);
  check(doc, index);
  if (doc.getPageCount() === 1) throw new PageError('cannot delete the last page');
  doc.removePage(index);
  return doc.save();
}

export async function movePage(bytes: Uint8Array, from: number, to: number): Promise<Uint8Array> {
  const doc = await load(bytes);
  check(doc, from);
  check(doc, to);
  if (from === to) return doc.save();
  const [copy] = await doc.copyPages(doc, [from]);
  doc.removePage(from);
  doc.insertPage(to, copy!);
  return doc.save();
}

/** The selected pages, in the order given, copied into a new document titled `name`. */
export async function extractPages(bytes: Uint8Array, indices: number[], name: string): Promise<Uint8Array> {
  const source = await load(bytes);
  for (const index of indices) check(source, index);
  if (indices.length === 0) throw new PageError('no pages selected');
  const target = await (await pdfLib()).PDFDocument.create();
  target.setTitle(name);
  for (const page of await target.copyPages(source, indices)) target.addPage(page);
  return target.save();
}

/** Whether a picked or dropped file is a PDF, by its name. */
export const isPdfName = (name: string) => /\.pdf$/i.test(name.trim());
