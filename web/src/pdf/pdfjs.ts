// The PDF renderer, loaded with the first document shown, not with the window. Its worker is a file
// of our own build (same origin, allowed by the page's worker rule), never fetched from elsewhere.
import type { PDFDocumentProxy } from 'pdfjs-dist';

type PdfJs = typeof import('pdfjs-dist');

let loading: Promise<PdfJs> | null = null;

export function loadPdfJs(): Promise<PdfJs> {
  loading ??= Promise.all([import('pdfjs-dist'), import('pdfjs-dist/build/pdf.worker.min.mjs?url')]).then(
    ([lib, worker]) => {
      lib.GlobalWorkerOptions.workerSrc = worker.default;
      return lib;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** Opens a document from its bytes; the bytes are copied, the caller's stay usable. */
export async function openPdf(bytes: Uint8Array): Promise<PDFDocumentProxy> {
  const lib = await loadPdfJs();
  // Fonts come from the document or the system; nothing is fetched for them.
  return lib.getDocument({ data: bytes.slice(), useSystemFonts: true, stopAtErrors: false, disableWorkerRendering: true }).promise;
}
