// The manual upload dialog: a WAV or M4A file the user picks, a title and a language.
import { useState } from 'react';
import type { Services } from '../app/services';
import { errorText } from '../api/errors';
import { t } from '../i18n';
import { ModalDialog } from '../ui/components';
import { manualUploadProblem } from '../upload/upload-driver';

const FORMATS = ['.wav', '.m4a'];

export function UploadDialog({ services, open, onClose }: { services: Services; open: boolean; onClose: () => void }) {
  const [file, setFile] = useState<{ name: string; path: string } | null>(null);
  const [title, setTitle] = useState('');
  const [lang, setLang] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const formats = FORMATS.join(' / ');

  const choose = async () => {
    setError(null);
    try {
      const picked = await services.bridge.pickFiles([{ name: FORMATS.map((f) => f.slice(1).toUpperCase()).join(' / '), extensions: ['wav', 'm4a'] }], t('upload.title'));
      const first = picked[0];
      if (!first) return;
      if (manualUploadProblem(first.name) === 'extension') {
        setError(t('upload.error_extension', { formats }));
        return;
      }
      setFile(first);
      if (title.trim() === '') setTitle(first.name.replace(/\.[^.]+$/, ''));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const submit = async () => {
    if (!file || title.trim() === '') return;
    setBusy(true);
    setError(null);
    try {
      const recording = await services.edgeApi.uploadMeeting({ path: file.path }, file.name, {
        title: title.trim(),
        language: lang || undefined,
        source: 'desktop',
      });
      window.dispatchEvent(new CustomEvent('zarn:recording-uploaded', { detail: { recording, createdAtMs: null } }));
      setFile(null);
      setTitle('');
      onClose();
    } catch (e) {
      const text = errorText(e);
      setError(text.startsWith('brand_upload: upload too large') ? t('upload.error_size', { max: 500 }) : text);
    } finally {
      setBusy(false);
    }
  };

  return (
    <ModalDialog open={open} title={t('upload.title')} onClose={onClose}>
      <p className="hint">{t('upload.constraints', { formats: formats.toUpperCase(), max: 500 })}</p>
      <div className="field">
        {t('upload.field_file')}
        <div className="item-row">
          <button className="button small" onClick={() => void choose()}>
            {t('upload.choose_file')}
          </button>
          <span className="hint">{file?.name ?? t('upload.no_file')}</span>
        </div>
      </div>
      <label className="field">
        {t('upload.field_title')}
        <input value={title} maxLength={200} placeholder={t('upload.title_placeholder')} onChange={(e) => setTitle(e.target.value)} />
      </label>
      <label className="field">
        {t('upload.field_language')}
        <select value={lang} onChange={(e) => setLang(e.target.value)}>
          <option value="">{t('upload.lang_default')}</option>
          <option value="fr">{t('upload.lang_french')}</option>
          <option value="en">{t('upload.lang_english')}</option>
        </select>
      </label>
      {error && <p className="error-text">{error}</p>}
      <div className="dialog-actions">
        <button className="button" onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button className="button primary" disabled={!file || title.trim() === '' || busy} onClick={() => void submit()}>
          {busy ? t('upload.submitting') : t('upload.submit')}
        </button>
      </div>
    </ModalDialog>
  );
}
