// The files picked for a form, each a chip that removes it.
import { tc } from '../i18n';
import type { Picked } from './create-request';

export function PickedFiles({ files, onChange }: { files: readonly Picked[]; onChange: (files: Picked[]) => void }) {
  if (files.length === 0) return null;
  return (
    <div className="chat-artifact-list">
      {files.map((file) => (
        <button type="button" key={file.path} className="chip" aria-label={tc('ui_remove_file', { name: file.name })} onClick={() => onChange(files.filter((f) => f.path !== file.path))}>
          {file.name} ×
        </button>
      ))}
    </div>
  );
}
