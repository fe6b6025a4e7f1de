// An operation's file, page by page: rotate, delete, move and extract pages, then save the edited file
// (or reset it). The bytes come with the bearer token through the bridge's byte fetch.
import { useEffect, useState } from 'react';
import { errorText } from '../api/errors';
import type { Services } from '../app/services';
import { endpoints } from '../endpoints';
import { tc } from '../i18n';
import { deletePage, extractPages, movePage, pageCount, rotatePage } from '../pdf/page-ops';

const q = encodeURIComponent;

async function authorization(services: Services): Promise<Record<string, string>> {
  const token = services.session.accessToken() ?? (await services.session.refresh());
  return token ? { Authorization: `Bearer ${token}` } : {};
}

export function PageEditor({ services, operation, file }: { services: Services; operation: string; file: { id: string; name: string } }) {
  const [bytes, setBytes] = useState<Uint8Array | null>(null);
  const [pages, setPages] = useState(0);
  const [selected, setSelected] = useState<number[]>([]);
  const [name, setName] = useState('');
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const read = await services.bridge.fetchBytes(`${endpoints.apiOrigin}/operations/${q(operation)}/download-attachment/${q(file.id)}/`, await authorization(services));
        const count = await pageCount(read);
        if (!live) return;
        setBytes(read);
        setPages(count);
      } catch (error) {
        if (live) setMessage({ ok: false, text: errorText(error) });
      }
    })();
    return () => {
      live = false;
    };
  }, [services, operation, file.id]);

  const apply = async (change: (current: Uint8Array) => Promise<Uint8Array>) => {
    if (!bytes) return;
    setBusy(true);
    try {
      const next = await change(bytes);
      setBytes(next);
      setPages(await pageCount(next));
      setSelected([]);
      setMessage(null);
    } catch (error) {
      setMessage({ ok: false, text: errorText(error) });
    } finally {
      setBusy(false);
    }
  };

  const upload = async (path: string, payload: Uint8Array, filename: string, fields: Record<string, string>, done: string) => {
    setBusy(true);
    try {
      const answer = await services.bridge.upload(`${endpoints.apiOrigin}${path}`, 'POST', await authorization(services), fields, [
        { field: 'file', filename, contentType: 'application/pdf', bytes: payload },
      ]);
      if (answer.status < 200 || answer.status > 299) throw new Error(tc('ui_error_generic'));
      setMessage({ ok: true, text: done });
    } catch (error) {
      setMessage({ ok: false, text: errorText(error) });
    } finally {
      setBusy(false);
    }
  };

  const save = () => bytes && void upload(`/operations/${q(operation)}/save-edited-file/`, bytes, file.name, { file_id: file.id }, tc('pages_saved'));
  const extract = () =>
    bytes &&
    void (async () => {
      try {
        const copy = await extractPages(bytes, [...selected].sort((a, b) => a - b), name.trim() || file.name);
        await upload(`/operations/${q(operation)}/attachments/`, copy, `${(name.trim() || 'extract').replace(/\.pdf$/i, '')}.pdf`, {}, tc('pages_extracted'));
      } catch (error) {
        setMessage({ ok: false, text: errorText(error) });
      }
    })();
  const reset = async () => {
    try {
      await services.product.productSend('DELETE', `/operations/${q(operation)}/reset-edited-file/${q(file.id)}/`);
      setMessage({ ok: true, text: tc('pages_reset_done') });
    } catch (error) {
      setMessage({ ok: false, text: errorText(error) });
    }
  };

  return (
    <div className="card task-card" data-testid="page-editor">
      <strong>{file.name}</strong>
      {bytes === null && !message && <span className="item-meta">{tc('ui_loading')}</span>}
      <ol className="plain-list page-list">
        {Array.from({ length: pages }, (_, index) => (
          <li key={index} data-testid="page">
            <label>
              <input type="checkbox" checked={selected.includes(index)} onChange={() => setSelected(selected.includes(index) ? selected.filter((i) => i !== index) : [...selected, index])} />{' '}
              {tc('pages_page', { n: index + 1 })}
            </label>{' '}
            <button className="link-button" disabled={busy} onClick={() => void apply((b) => rotatePage(b, index))}>
              {tc('pages_rotate')}
            </button>{' '}
            <button className="link-button" disabled={busy || index === 0} onClick={() => void apply((b) => movePage(b, index, index - 1))}>
              {tc('pages_up')}
            </button>{' '}
            <button className="link-button" disabled={busy || index === pages - 1} onClick={() => void apply((b) => movePage(b, index, index + 1))}>
              {tc('pages_down')}
            </button>{' '}
            <button className="link-button" disabled={busy} onClick={() => void apply((b) => deletePage(b, index))}>
              {tc('ui_delete')}
            </button>
          </li>
        ))}
      </ol>
      <div className="task-text">
        <input className="text-input" value={name} placeholder={tc('pages_extract_name')} aria-label={tc('pages_extract_name')} onChange={(event) => setName(event.target.value)} />
        <button className="button small" disabled={busy || selected.length === 0} onClick={extract}>
          {tc('pages_extract')}
        </button>
      </div>
      <div className="dialog-actions">
        <button className="button small" disabled={busy} onClick={() => void reset()}>
          {tc('pages_reset')}
        </button>
        <button className="button small primary" disabled={busy || bytes === null} onClick={save}>
          {tc('ui_save')}
        </button>
      </div>
      {message && <p className={message.ok ? 'hint' : 'error-text'}>{message.text}</p>}
    </div>
  );
}
