// A document's pages drawn by the PDF renderer, each with a layer above it for what the screen places on
// the page (signature fields, text notes) and clicks reported in PDF units.
import type { PDFDocumentProxy, PDFPageProxy } from 'pdfjs-dist';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../api/errors';
import { tc } from '../i18n';
import { drawnSize, drawnToPdf, type PageGeometry, type Point } from './geometry';
import { openPdf } from './pdfjs';

/** The document of `bytes` (none while they are missing), closed when they change or the view goes. */
export function usePdfDocument(bytes: Uint8Array | null): { doc: PDFDocumentProxy | null; error: string | null } {
  const [state, setState] = useState<{ doc: PDFDocumentProxy | null; error: string | null }>({ doc: null, error: null });
  useEffect(() => {
    setState({ doc: null, error: null });
    if (!bytes) return;
    let live = true;
    let opened: PDFDocumentProxy | null = null;
    openPdf(bytes).then(
      (doc) => {
        opened = doc;
        if (live) setState({ doc, error: null });
        else void doc.loadingTask.destroy();
      },
      (error: unknown) => live && setState({ doc: null, error: errorText(error) }),
    );
    return () => {
      live = false;
      void opened?.loadingTask.destroy();
    };
  }, [bytes]);
  return state;
}

export interface PageClick {
  page: number;
  /** The PDF point under the pointer. */
  at: Point;
  /** The pointer on the drawing, CSS pixels from its top left corner. */
  drawn: Point;
  geometry: PageGeometry;
}

export interface PdfPagesProps {
  doc: PDFDocumentProxy;
  /** The width every page is drawn at, in CSS pixels. */
  width: number;
  overlay?: (page: number, geometry: PageGeometry) => ReactNode;
  onPageClick?: (click: PageClick) => void;
}

export function PdfPages({ doc, width, overlay, onPageClick }: PdfPagesProps) {
  const numbers = Array.from({ length: doc.numPages }, (_, i) => i + 1);
  return (
    <div className="pdf-pages">
      {numbers.map((n) => (
        <PdfPageView key={n} doc={doc} number={n} width={width} overlay={overlay} onPageClick={onPageClick} />
      ))}
    </div>
  );
}

function geometryOf(page: PDFPageProxy, width: number): PageGeometry {
  const view = page.view as [number, number, number, number];
  const unit = page.userUnit || 1;
  const natural = drawnSize({ view, rotation: page.rotate, scale: unit });
  return { view, rotation: page.rotate, scale: (width / natural.width) * unit };
}

function PdfPageView({ doc, number, width, overlay, onPageClick }: { doc: PDFDocumentProxy; number: number } & Omit<PdfPagesProps, 'doc'>) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [geometry, setGeometry] = useState<PageGeometry | null>(null);
  const [drawn, setDrawn] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let task: { cancel(): void } | null = null;
    setDrawn(false);
    void (async () => {
      try {
        const page = await doc.getPage(number);
        if (!live || !canvas.current) return;
        const shape = geometryOf(page, width);
        setGeometry(shape);
        const size = drawnSize(shape);
        const ratio = window.devicePixelRatio || 1;
        const target = canvas.current;
        target.width = Math.round(size.width * ratio);
        target.height = Math.round(size.height * ratio);
        target.style.width = `${size.width}px`;
        target.style.height = `${size.height}px`;
        const viewport = page.getViewport({ scale: (shape.scale / (page.userUnit || 1)) * ratio });
        const render = page.render({ canvas: target, viewport });
        task = render;
        await render.promise;
        if (live) setDrawn(true);
      } catch (failure) {
        if (live && (failure as Error)?.name !== 'RenderingCancelledException') setError(errorText(failure));
      }
    })();
    return () => {
      live = false;
      task?.cancel();
    };
  }, [doc, number, width]);

  const click = (event: React.MouseEvent<HTMLDivElement>) => {
    if (!geometry || !onPageClick || event.target !== event.currentTarget) return;
    const box = event.currentTarget.getBoundingClientRect();
    const at = { x: event.clientX - box.left, y: event.clientY - box.top };
    onPageClick({ page: number, at: drawnToPdf(geometry, at), drawn: at, geometry });
  };

  return (
    <figure className="pdf-page" data-testid="pdf-page" data-page={number} data-drawn={drawn} aria-label={tc('pdf_page', { n: number })}>
      <div className="pdf-page-sheet">
        <canvas ref={canvas} />
        <div className="pdf-page-layer" data-clickable={onPageClick ? true : undefined} onClick={click}>
          {geometry && overlay?.(number, geometry)}
        </div>
      </div>
      {error && <figcaption className="error-text">{error}</figcaption>}
    </figure>
  );
}
