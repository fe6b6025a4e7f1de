// The sources linked to a conversation (documents and pages an agent drew on), and the address rule of
// the source viewer: it reads only paths of the edge API itself.

export interface Source {
  id: string;
  title: string;
  /** Where the viewer reads the source, as the cloud gave it. */
  address: string | null;
  documentId: string | null;
}

type Json = Record<string, unknown>;
const str = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const idOf = (value: unknown): string | null => (value === undefined || value === null || value === '' ? null : String(value));

export function normaliseSource(raw: Json): Source {
  const address = str(raw.url) ?? str(raw.href) ?? str(raw.path);
  return {
    id: String(raw.id ?? ''),
    title: str(raw.title) ?? str(raw.name) ?? address ?? String(raw.id ?? ''),
    address,
    documentId: idOf(raw.document_id),
  };
}

export const UNSUPPORTED_SOURCE = 'Unsupported source address.';

/**
 * The path the viewer reads for a source address: a path of this origin only (no "//", no backslash, no
 * ".." segment, also when percent-encoded), with a leading "/api" taken off. Anything else is refused.
 */
export function sourceReadPath(address: string): string {
  if (!address.startsWith('/') || address.includes('//') || address.includes('\\')) throw new Error(UNSUPPORTED_SOURCE);
  const path = address.split(/[?#]/, 1)[0]!;
  for (const segment of path.split('/')) {
    let decoded: string;
    try {
      decoded = decodeURIComponent(segment);
    } catch {
      throw new Error(UNSUPPORTED_SOURCE);
    }
    if (decoded === '..' || decoded.includes('/') || decoded.includes('\\')) throw new Error(UNSUPPORTED_SOURCE);
  }
  if (address === '/api') return '/';
  return address.startsWith('/api/') ? address.slice(4) : address;
}

export type SourceView = 'pdf' | 'image' | 'text';

/** How the viewer shows a source by its content type: PDF, the common images, else plain text. */
export function sourceView(contentType: string | undefined): SourceView {
  const type = (contentType ?? '').split(';', 1)[0]!.trim().toLowerCase();
  if (type === 'application/pdf') return 'pdf';
  if (['image/png', 'image/jpeg', 'image/gif', 'image/webp'].includes(type)) return 'image';
  return 'text';
}
