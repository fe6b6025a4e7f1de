// A product file's pages drawn for reading (a signature document, an operation's file, a fax).
import { useQuery } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { errorText } from '../api/errors';
import type { Services } from '../app/services';
import { endpoints } from '../endpoints';
import { tc } from '../i18n';
import { LoadError, LoadingPanel } from '../ui/components';
import type { PageGeometry } from './geometry';
import { PdfPages, usePdfDocument, type PageClick } from './PdfPages';
import { previewQuery, type PreviewSource } from './preview';

export function previewSource(services: Services): PreviewSource {
  return {
    apiOrigin: endpoints.apiOrigin,
    fetchBytes: (url, headers) => services.bridge.fetchBytes(url, headers),
    token: async () => services.session.accessToken() ?? (await services.session.refresh()),
  };
}

export function PdfPreview(props: {
  services: Services;
  /** A path of the API or an address. */
  path: string;
  width?: number;
  overlay?: (page: number, geometry: PageGeometry) => ReactNode;
  onPageClick?: (click: PageClick) => void;
}) {
  const bytes = useQuery(previewQuery(previewSource(props.services), props.path));
  const { doc, error } = usePdfDocument(bytes.data ?? null);
  if (bytes.isError) return <LoadError text={`${tc('pdf_preview_failed')} ${errorText(bytes.error)}`} onRetry={() => void bytes.refetch()} />;
  if (error) return <p className="error-text">{error}</p>;
  if (!doc) return <LoadingPanel />;
  return (
    <div className="pdf-preview" data-testid="pdf-preview">
      <PdfPages doc={doc} width={props.width ?? 520} overlay={props.overlay} onPageClick={props.onPageClick} />
    </div>
  );
}
