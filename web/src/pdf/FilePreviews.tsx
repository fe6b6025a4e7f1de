// A record's PDF files, each drawn on demand under its name.
import { useState } from 'react';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { PdfPreview } from './PdfPreview';

export function FilePreviews({ services, files }: { services: Services; files: Array<{ id: string; name: string; path: string }> }) {
  const [open, setOpen] = useState<string | null>(null);
  if (files.length === 0) return null;
  const shown = files.find((file) => file.id === open);
  return (
    <div className="module-files" data-testid="file-previews">
      <ul className="plain-list">
        {files.map((file) => (
          <li key={file.id}>
            {file.name}{' '}
            <button className="link-button" aria-expanded={open === file.id} onClick={() => setOpen(open === file.id ? null : file.id)}>
              {open === file.id ? tc('pdf_preview_hide') : tc('pdf_preview')}
            </button>
          </li>
        ))}
      </ul>
      {shown && <PdfPreview key={shown.id} services={services} path={shown.path} />}
    </div>
  );
}
