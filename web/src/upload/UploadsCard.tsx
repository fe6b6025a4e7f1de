// The uploads card: how many recordings were sent, wait or failed, and a table of them that opens by
// itself when failures appear. Reloaded on every change of the upload queue.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../api/errors';
import { invokeIgnored, type Invoke } from '../backend/invoke';
import { useBackendEvent } from '../backend/use-backend-event';
import { language, t } from '../i18n';
import { formatDate } from '../i18n/format';
import { dayKey } from '../meetings/day';
import type { UploadEntry } from './upload-driver';
import { nextOpen, uploadRows, uploadStatusLabel, uploadsSummary, type JournalEvent } from './uploads-card';

function rowTime(time: number): string {
  if (dayKey(new Date(time)) === dayKey(new Date())) return formatDate(language, 'clock2', time);
  return `${formatDate(language, 'dayNum', time)} ${formatDate(language, 'clock2', time)}`;
}

export function UploadsCard({ invoke }: { invoke: Invoke }) {
  const [data, setData] = useState<{ entries: UploadEntry[]; journal: JournalEvent[] }>({ entries: [], journal: [] });
  const [open, setOpen] = useState(false);
  const lastFailed = useRef<number | null>(null);

  const load = useCallback(async () => {
    try {
      const [entries, journal] = await Promise.all([invoke<UploadEntry[]>('upload_queue_list'), invoke<JournalEvent[]>('upload_journal_list', { limit: 50 })]);
      const failed = uploadsSummary(entries, journal).failed;
      setOpen((current) => nextOpen(current, lastFailed.current, failed));
      lastFailed.current = failed;
      setData({ entries, journal });
    } catch (error) {
      invokeIgnored(invoke, 'detector_log', { msg: `uploads card load failed: ${errorText(error)}` });
    }
  }, [invoke]);
  useEffect(() => void load(), [load]);
  useBackendEvent('upload-queue:changed', () => void load());

  const summary = uploadsSummary(data.entries, data.journal);
  const rows = uploadRows(data.entries, data.journal, t('recording.title_prefix'));
  const statusOf = (entry: UploadEntry) => {
    const label = uploadStatusLabel(entry, navigator.onLine);
    return t(label.key, label.params);
  };
  return (
    <section className="card settings-card" aria-label={t('settings.uploads_title')} data-testid="uploads-card">
      <h2>{t('settings.uploads_title')}</h2>
      <p className="hint">{t('settings.uploads_summary', { ...summary })}</p>
      <button className="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? '▾' : '▸'} {t('settings.uploads_details')}
      </button>
      {open &&
        (rows.length === 0 ? (
          <p className="hint">{t('settings.uploads_empty')}</p>
        ) : (
          <table className="uploads-table">
            <thead>
              <tr>
                <th>{t('settings.uploads_time')}</th>
                <th>{t('settings.uploads_name')}</th>
                <th>{t('settings.uploads_status')}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <tr key={row.key}>
                  <td>{rowTime(row.time)}</td>
                  <td>{row.title}</td>
                  {row.kind === 'sent' ? (
                    <td>✓ {t('settings.uploads_status_sent')}</td>
                  ) : (
                    <td data-failed={row.failed}>
                      {statusOf(row.entry)}
                      {row.failed && (
                        <button className="button small" onClick={() => invokeIgnored(invoke, 'upload_queue_reset_attempts', { id: row.entry.id })}>
                          {t('recording.upload_retry')}
                        </button>
                      )}
                    </td>
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        ))}
    </section>
  );
}
