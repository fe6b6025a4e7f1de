// The PDF tools: PDF files picked or dropped anywhere in the window (other files are skipped with a
// count), their pages drawn, text notes placed on them and their form fields filled; then a copy saved
// to disk, a signature request made from them, or the files added to a request in preparation.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { z } from 'zod';
import { errorText, firstErrorText } from '../api/errors';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { save as saveDialog } from '../ipc/shell/dialog';
import { writeFile } from '../ipc/shell/fs';
import { pageOf, signatureRequestSchema } from '../modules/records';
import { useStore } from '../ui/components';
import { flatten, NOTE_SIZE } from './annotate';
import { drawnToPdf, pdfToDrawn } from './geometry';
import type { OpenedPdf, PdfFiles } from './pdf-files';
import { PdfPages, usePdfDocument, type PageClick } from './PdfPages';

/** The file as it will be saved or sent: form filled and flattened, notes drawn in. */
const finished = (file: OpenedPdf) => flatten(file.bytes!, file.notes, file.values);

/** The width of an element, followed as it changes. */
function useWidth<T extends HTMLElement>(): [React.RefObject<T | null>, number] {
  const ref = useRef<T>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    setWidth(element.clientWidth);
    const observer = new ResizeObserver(() => setWidth(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  return [ref, width];
}

type Outcome = { ok: boolean; text: string } | null;

export function PdfToolsScreen({ services, files }: { services: Services; files: PdfFiles }) {
  const view = useStore((l) => files.subscribe(l), () => files.view);
  const [shown, setShown] = useState<string | null>(null);
  const current = view.files.find((file) => file.path === shown) ?? view.files[0] ?? null;
  const [outcome, setOutcome] = useState<Outcome>(null);
  const ready = view.files.length > 0 && view.files.every((file) => file.bytes !== null);
  const pick = async () => {
    const picked = await services.bridge.pickFiles([{ name: 'PDF', extensions: ['pdf'] }]).catch(() => []);
    files.add(picked, (path) => services.bridge.readPickedFile(path));
  };
  /** The files as finished PDF uploads. */
  const uploads = () => Promise.all(view.files.map(async (file) => ({ field: 'files', filename: file.name, contentType: 'application/pdf', bytes: await finished(file) })));
  const send = async (run: () => Promise<unknown>, done: string) => {
    setOutcome(null);
    try {
      await run();
      setOutcome({ ok: true, text: done });
    } catch (error) {
      setOutcome({ ok: false, text: firstErrorText(error) ?? errorText(error) });
    }
  };
  return (
    <div className="screen pdf-screen">
      <aside className="pdf-side detail" data-testid="pdf-tools">
        <h2>{tc('pdf_title')}</h2>
        <p className="hint">{tc('pdf_drop_hint')}</p>
        <button className="button small" onClick={() => void pick()}>
          {tc('pdf_open')}
        </button>
        {view.skipped > 0 && (
          <p className="item-meta" data-testid="pdf-skipped">
            {tc('pdf_skipped', { count: view.skipped })}
          </p>
        )}
        <ul className="plain-list">
          {view.files.map((file) => (
            <li key={file.path} data-testid="pdf-file" data-current={file === current}>
              <button className="link-button" onClick={() => setShown(file.path)}>
                <strong>{file.name}</strong>
              </button>{' '}
              {file.error ? <span className="error-text">{file.error}</span> : file.pages !== null && <span className="item-meta">{tc('pdf_pages', { count: file.pages })}</span>}{' '}
              <button className="link-button" aria-label={tc('ui_remove_file', { name: file.name })} onClick={() => files.remove(file.path)}>
                {tc('ui_remove')}
              </button>
            </li>
          ))}
        </ul>
        {current && current.bytes && <FileTools files={files} file={current} onOutcome={setOutcome} />}
        {view.files.length > 0 && (
          <>
            <CreateRequest
              disabled={!ready}
              onCreate={(title) => void send(async () => services.product.productUpload('/signature-requests/', { title: title.trim() || view.files[0]!.name }, await uploads()), tc('pdf_request_created'))}
            />
            <AddToRequest
              services={services}
              disabled={!ready}
              onAdd={(request) =>
                void send(async () => services.product.productUpload(`/signature-request/${encodeURIComponent(request.id)}/`, {}, await uploads(), undefined, 'PATCH'), tc('pdf_added_to_request', { title: request.title }))
              }
            />
          </>
        )}
        {outcome && (
          <p className={outcome.ok ? 'hint' : 'error-text'} role={outcome.ok ? 'status' : 'alert'}>
            {outcome.text}
          </p>
        )}
      </aside>
      {current?.bytes ? <PdfViewer files={files} file={current} /> : <div className="placeholder-app">{tc('pdf_nothing_open')}</div>}
    </div>
  );
}

/** The open file's form fields, its notes and "Save a copy". */
function FileTools({ files, file, onOutcome }: { files: PdfFiles; file: OpenedPdf; onOutcome: (outcome: Outcome) => void }) {
  const saveCopy = async () => {
    onOutcome(null);
    try {
      const bytes = await finished(file);
      const target = await saveDialog({ title: tc('pdf_save_copy'), defaultPath: file.name, filters: [{ name: 'PDF', extensions: ['pdf'] }] });
      if (target === null) return;
      await writeFile(target, bytes);
      onOutcome({ ok: true, text: tc('pdf_saved', { path: target }) });
    } catch (error) {
      onOutcome({ ok: false, text: errorText(error) });
    }
  };
  return (
    <div className="pdf-file-tools" data-testid="pdf-file-tools">
      {file.form.length > 0 && (
        <fieldset className="pdf-form">
          <legend className="item-meta">{tc('pdf_form_fields')}</legend>
          {file.form.map((field) => (
            <label key={field.name} className="field">
              <span>{field.name}</span>
              <input className="text-input" value={file.values[field.name] ?? field.value} onChange={(event) => files.setValue(file.path, field.name, event.target.value)} />
            </label>
          ))}
        </fieldset>
      )}
      {file.notes.length > 0 && (
        <ul className="plain-list" data-testid="pdf-notes">
          {file.notes.map((note) => (
            <li key={note.id}>
              {tc('pdf_note_line', { page: note.page, text: note.text })}{' '}
              <button className="link-button" onClick={() => files.removeNote(file.path, note.id)}>
                {tc('ui_remove')}
              </button>
            </li>
          ))}
        </ul>
      )}
      <button className="button small" onClick={() => void saveCopy()}>
        {tc('pdf_save_copy')}
      </button>
    </div>
  );
}

/** The open file's pages; with a note typed, a click on a page puts it there. */
function PdfViewer({ files, file }: { files: PdfFiles; file: OpenedPdf }) {
  const { doc, error } = usePdfDocument(file.bytes);
  const [note, setNote] = useState('');
  const [ref, width] = useWidth<HTMLDivElement>();
  const place = (click: PageClick) => {
    if (note.trim() === '') return;
    // The click marks the note's top left corner; its text sits on a baseline one text height lower.
    const baseline = drawnToPdf(click.geometry, { x: click.drawn.x, y: click.drawn.y + NOTE_SIZE * click.geometry.scale });
    files.addNote(file.path, { page: click.page, x: baseline.x, y: baseline.y, text: note.trim() });
    setNote('');
  };
  return (
    <section className="pdf-viewer" ref={ref} data-testid="pdf-viewer">
      <div className="pdf-viewer-bar">
        <input className="text-input" value={note} placeholder={tc('pdf_note_placeholder')} aria-label={tc('pdf_note_placeholder')} onChange={(event) => setNote(event.target.value)} />
        <span className="item-meta">{note.trim() ? tc('pdf_note_click') : tc('pdf_note_hint')}</span>
      </div>
      {error && <p className="error-text">{error}</p>}
      {doc && width > 0 && (
        <PdfPages
          doc={doc}
          width={Math.min(Math.max(width - 48, 200), 760)}
          onPageClick={place}
          overlay={(page, geometry) =>
            file.notes
              .filter((n) => n.page === page)
              .map((n) => {
                const at = pdfToDrawn(geometry, n);
                const size = NOTE_SIZE * geometry.scale;
                return (
                  <span key={n.id} className="pdf-note" data-testid="pdf-note" style={{ left: at.x, top: at.y - size, fontSize: size, lineHeight: `${size}px` }}>
                    {n.text}
                  </span>
                );
              })
          }
        />
      )}
    </section>
  );
}

function CreateRequest({ disabled, onCreate }: { disabled: boolean; onCreate: (title: string) => void }) {
  const [title, setTitle] = useState('');
  return (
    <div className="field">
      <span>{tc('pdf_request_title')}</span>
      <input className="text-input" value={title} aria-label={tc('pdf_request_title')} onChange={(event) => setTitle(event.target.value)} />
      <button className="button small primary" disabled={disabled} onClick={() => onCreate(title)}>
        {tc('pdf_create_request')}
      </button>
    </div>
  );
}

const requestPage = pageOf(signatureRequestSchema.pick({ id: true, title: true, status: true }).extend({ status: z.string() }));

/** A request in preparation found by its title, to add the files to. */
function AddToRequest({ services, disabled, onAdd }: { services: Services; disabled: boolean; onAdd: (request: { id: string; title: string }) => void }) {
  const [search, setSearch] = useState('');
  const text = search.trim();
  const found = useQuery({
    queryKey: ['signatures', 'list', 'preparation', text],
    enabled: text.length > 0,
    queryFn: () => services.product.productGet(`/signature-requests/?status=preparation&search=${encodeURIComponent(text)}&page_size=8`, requestPage),
  });
  const matches = (found.data?.results ?? []).filter((request) => request.status === 'preparation');
  return (
    <div className="field" data-testid="pdf-add-to-request">
      <span>{tc('pdf_add_to_request')}</span>
      <input className="text-input" value={search} placeholder={tc('pdf_find_request')} aria-label={tc('pdf_find_request')} onChange={(event) => setSearch(event.target.value)} />
      {found.isError && <span className="error-text">{tc('ui_load_error')}</span>}
      {text !== '' &&
        matches.map((request) => (
          <button key={request.id} className="link-button" disabled={disabled} onClick={() => (onAdd(request), setSearch(''))}>
            {request.title}
          </button>
        ))}
    </div>
  );
}
