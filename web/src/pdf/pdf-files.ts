// The PDF files the PDF tools hold, fed by drops on the window and by the picker, with what the user
// adds to them (notes, form values) until they are saved or sent.
import { errorText } from '../api/errors';
import { formTextFields, type FormTextField, type TextNote } from './annotate';
import { isPdfName, pageCount } from './page-ops';

export interface OpenedPdf {
  name: string;
  path: string;
  bytes: Uint8Array | null;
  pages: number | null;
  error: string | null;
  form: FormTextField[];
  /** What the user typed into the form's text fields, by field name. */
  values: Record<string, string>;
  notes: TextNote[];
}

type Read = (path: string) => Promise<Uint8Array>;

/** The files the PDF tools hold, fed by drops on the window and by the picker. */
export class PdfFiles {
  #files: OpenedPdf[] = [];
  #skipped = 0;
  #listeners = new Set<() => void>();
  #view = { files: this.#files, skipped: this.#skipped };
  #notes = 0;

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  get view() {
    return this.#view;
  }

  #publish(): void {
    this.#view = { files: this.#files, skipped: this.#skipped };
    for (const listener of [...this.#listeners]) listener();
  }

  /**
   * Takes the PDF files of a drop or a pick (a file already held is not taken twice) and counts the
   * others as skipped; answers how many were PDF files.
   */
  add(entries: Array<{ name: string; path: string }>, read: Read): number {
    const pdfs = entries.filter((entry) => isPdfName(entry.name));
    this.#skipped = entries.length - pdfs.length;
    const fresh = pdfs.filter((entry, i) => !this.#files.some((file) => file.path === entry.path) && pdfs.findIndex((other) => other.path === entry.path) === i);
    this.#files = [...this.#files, ...fresh.map((entry) => ({ name: entry.name, path: entry.path, bytes: null, pages: null, error: null, form: [], values: {}, notes: [] }))];
    this.#publish();
    for (const entry of fresh)
      void (async () => {
        try {
          const bytes = await read(entry.path);
          const [pages, form] = await Promise.all([pageCount(bytes), formTextFields(bytes)]);
          this.#set(entry.path, { bytes, pages, form });
        } catch (error) {
          this.#set(entry.path, { error: errorText(error) });
        }
      })();
    return pdfs.length;
  }

  remove(path: string): void {
    this.#files = this.#files.filter((file) => file.path !== path);
    this.#publish();
  }

  addNote(path: string, note: Omit<TextNote, 'id'>): void {
    const file = this.#files.find((f) => f.path === path);
    if (file) this.#set(path, { notes: [...file.notes, { ...note, id: `note-${++this.#notes}` }] });
  }

  removeNote(path: string, id: string): void {
    const file = this.#files.find((f) => f.path === path);
    if (file) this.#set(path, { notes: file.notes.filter((note) => note.id !== id) });
  }

  setValue(path: string, name: string, value: string): void {
    const file = this.#files.find((f) => f.path === path);
    if (file) this.#set(path, { values: { ...file.values, [name]: value } });
  }

  #set(path: string, patch: Partial<OpenedPdf>): void {
    this.#files = this.#files.map((file) => (file.path === path ? { ...file, ...patch } : file));
    this.#publish();
  }
}
