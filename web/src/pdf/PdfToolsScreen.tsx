// The PDF tools: PDF files picked or dropped anywhere in the window (other files are skipped with a
// count), their pages, and a signature request made from them.
import { useState } from 'react';
import { errorText } from '../api/errors';
import type { Services } from '../app/services';
import { endpoints } from '../endpoints';
import { tc } from '../i18n';
import { useStore } from '../ui/components';
import { isPdfName, pageCount } from './page-ops';

export interface OpenedPdf {
  name: string;
  path: string;
  pages: number | null;
  error: string | null;
}

/** The files the PDF tools hold, fed by drops on the window and by the picker. */
export class PdfFiles {
  #files: OpenedPdf[] = [];
  #skipped = 0;
  #listeners = new Set<() => void>();
  #view = { files: this.#files, skipped: this.#skipped };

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

  /** Takes the PDF files of a drop or a pick; answers how many were PDF files. */
  add(entries: Array<{ name: string; path: string }>, read: (path: string) => Promise<Uint8Array>): number {
    const pdfs = entries.filter((entry) => isPdfName(entry.name));
    this.#skipped = entries.length - pdfs.length;
    const fresh = pdfs.filter((entry) => !this.#files.some((file) => file.path === entry.path));
    this.#files = [...this.#files, ...fresh.map((entry) => ({ ...entry, pages: null, error: null }))];
    this.#publish();
    for (const entry of fresh)
      void read(entry.path)
        .then(pageCount)
        .then(
          (pages) => this.#set(entry.path, { pages }),
          (error: unknown) => this.#set(entry.path, { error: errorText(error) }),
        );
    return pdfs.length;
  }

  remove(path: string): void {
    this.#files = this.#files.filter((file) => file.path !== path);
    this.#publish();
  }

  #set(path: string, patch: Partial<OpenedPdf>): void {
    this.#files = this.#files.map((file) => (file.path === path ? { ...file, ...patch } : file));
    this.#publish();
  }
}

export function PdfToolsScreen({ services, files }: { services: Services; files: PdfFiles }) {
  const view = useStore((l) => files.subscribe(l), () => files.view);
  const [title, setTitle] = useState('');
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const pick = async () => {
    const picked = await services.bridge.pickFiles([{ name: 'PDF', extensions: ['pdf'] }]).catch(() => []);
    files.add(picked, (path) => services.bridge.readPickedFile(path));
  };
  const createRequest = async () => {
    setOutcome(null);
    try {
      const token = services.session.accessToken() ?? (await services.session.refresh());
      const answer = await services.bridge.upload(
        `${endpoints.apiOrigin}/signature-requests/`,
        'POST',
        token ? { Authorization: `Bearer ${token}` } : {},
        { title: title.trim() || view.files[0]!.name },
        view.files.map((file) => ({ field: 'files', filename: file.name, contentType: 'application/pdf', path: file.path })),
      );
      if (answer.status < 200 || answer.status > 299) throw new Error(tc('ui_error_generic'));
      setOutcome({ ok: true, text: tc('pdf_request_created') });
    } catch (error) {
      setOutcome({ ok: false, text: errorText(error) });
    }
  };
  return (
    <div className="screen pdf-screen">
      <section className="detail" data-testid="pdf-tools">
        <h2>{tc('pdf_title')}</h2>
        <p className="hint">{tc('pdf_drop_hint')}</p>
        <button className="button small" onClick={() => void pick()}>
          {tc('pdf_open')}
        </button>
        {view.skipped > 0 && <p className="item-meta" data-testid="pdf-skipped">{tc('pdf_skipped', { count: view.skipped })}</p>}
        <ul className="plain-list">
          {view.files.map((file) => (
            <li key={file.path} data-testid="pdf-file">
              <strong>{file.name}</strong> {file.error ? <span className="error-text">{file.error}</span> : file.pages !== null && <span className="item-meta">{tc('pdf_pages', { count: file.pages })}</span>}{' '}
              <button className="link-button" onClick={() => files.remove(file.path)}>
                {tc('ui_remove')}
              </button>
            </li>
          ))}
        </ul>
        {view.files.length > 0 && (
          <div className="field">
            <span>{tc('pdf_request_title')}</span>
            <input className="text-input" value={title} onChange={(event) => setTitle(event.target.value)} />
            <button className="button small primary" onClick={() => void createRequest()}>
              {tc('pdf_create_request')}
            </button>
          </div>
        )}
        {outcome && <p className={outcome.ok ? 'hint' : 'error-text'}>{outcome.text}</p>}
      </section>
    </div>
  );
}
