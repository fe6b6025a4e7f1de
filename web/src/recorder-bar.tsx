import './schema-config';
import { StrictMode, useEffect, useMemo, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { invokeBackend } from './backend/invoke';
import { brand } from './brand';
import { t } from './i18n';
import { listen, shellWindow } from './ipc';
import { documentDir, join } from './ipc/shell/path';
import { isLinux } from './platform';
import { RecorderBarModel, elapsedText } from './recorder-bar/bar-model';
import type { RecordingState } from './recording/controller';
import { CatalogStore, loadSettings, storedTheme, type DesktopSettings } from './settings/settings';
import { applyThemeMode } from './theme';
import { useStore } from './ui/components';
import { CameraIcon, CloseIcon, MicIcon, MinimiseIcon, NoteIcon, SpeakerIcon } from './ui/icons';
import './styles.css';
import './recorder-bar.css';

const invoke = invokeBackend;
const storage = (() => {
  try {
    return localStorage;
  } catch {
    return undefined;
  }
})();

function unsupported(name: string) {
  invoke('detector_log', { msg: `recorder-bar: '${name}' not supported yet` }).catch(() => {});
}

function RecorderBar() {
  const [settings, setSettings] = useState<DesktopSettings | null>(null);
  const catalog = useMemo(() => new CatalogStore(invoke), []);
  const model = useMemo(
    () =>
      new RecorderBarModel({
        invoke,
        settings: () => currentSettings,
        setRepeating: (handler, ms) => window.setInterval(handler, ms),
        clearRepeating: (timer) => window.clearInterval(timer as number),
        notifyEnded: () => invoke('notify', { title: brand.shortName, body: t('recording.ended_saved') }).catch(() => {}),
      }),
    [],
  );
  const view = useStore((l) => model.subscribe(l), () => model.view());
  const [now, setNow] = useState(Date.now());
  const [muted, setMuted] = useState({ mic: false, system: false });
  const [notesOpen, setNotesOpen] = useState(false);
  const [draft, setDraft] = useState('');
  const [notes, setNotes] = useState<Array<{ id: number; text: string }>>([]);

  useEffect(() => {
    const reload = () =>
      loadSettings({ storage, catalog, defaultRecordingsDir: () => documentDir().then((d) => join(d, brand.recordingsDirName)) }).then(
        (loaded) => {
          currentSettings = loaded;
          setSettings(loaded);
          model.settingsChanged();
        },
        () => {},
      );
    void reload();
    invoke<RecordingState>('recording_status').then((s) => model.setState(s), () => {});
    invoke<{ active?: boolean; platform?: string | null }>('detector_snapshot').then(
      (s) => s?.active && s.platform && model.setPlatform(s.platform),
      () => {},
    );
    invoke<boolean>('recorder_take_manual_start').then((taken) => taken && model.requestManualStart(), () => {});
    const stops: Array<Promise<() => void>> = [
      listen<RecordingState>('recording:state', (e) => model.setState(e.payload)),
      listen<{ platform?: string | null }>('meeting:detected', (e) => {
        void reload();
        if (e.payload?.platform) model.setPlatform(e.payload.platform);
      }),
      listen('meeting:ended', () => model.setPlatform(null)),
      listen('settings:autopilot-changed', () => void reload()),
      listen('recorder:manual-start', () => model.requestManualStart()),
    ];
    const timer = window.setInterval(() => setNow(Date.now()), 500);
    return () => {
      window.clearInterval(timer);
      model.dispose();
      for (const stop of stops) stop.then((unlisten) => unlisten(), () => {});
    };
  }, [catalog, model]);

  const active = view.state.active;
  useEffect(() => {
    invoke<{ mic_muted: boolean; system_muted: boolean }>('recording_mute_state').then(
      (state) => setMuted({ mic: state.mic_muted, system: state.system_muted }),
      () => {},
    );
    if (!active) setNotesOpen(false);
  }, [active]);
  useEffect(() => {
    shellWindow.setSize(notesOpen ? 320 : 52, 328).catch(() => {});
  }, [notesOpen]);

  const started = view.state.started_at_ms;
  const timeText = active && started ? elapsedText(now - started) : '00:00';
  const addNote = () => {
    const text = draft.trim();
    if (!text) return;
    setNotes((list) => [...list, { id: list.length + 1, text }]);
    setDraft('');
    invoke('recording_add_note', { text }).catch(() => {});
  };
  void settings;

  return (
    <div className="recorder-root">
      <div className="recorder-bar" role="toolbar" aria-label={brand.shortName}>
        <img
          className="recorder-logo"
          src={brand.assets.logo}
          alt={t('recorder.drag')}
          title={t('recorder.drag')}
          draggable={false}
          onMouseDown={(event) => event.button === 0 && shellWindow.startDragging().catch(() => {})}
        />
        <button className="bar-button" aria-label={t('recorder.minimize')} title={t('recorder.minimize')} onClick={() => shellWindow.minimize().catch(() => {})}>
          <MinimiseIcon />
        </button>
        {view.countdown !== null ? (
          <span className="recorder-countdown" data-testid="countdown" aria-live="assertive">
            {view.countdown}
          </span>
        ) : (
          <span className="recorder-time" data-idle={!active} title={t('recorder.elapsed')} data-testid="elapsed">
            {timeText}
          </span>
        )}
        {view.countdown !== null ? (
          <button className="bar-button" aria-label={t('common.cancel')} title={t('common.cancel')} onClick={() => model.cancel()}>
            <CloseIcon />
          </button>
        ) : (
          <button
            className="bar-button bar-record"
            data-active={active}
            disabled={view.busy}
            aria-label={active ? t('recorder.stop') : t('recorder.start')}
            title={active ? t('recorder.stop') : t('recorder.start')}
            onClick={() => void model.toggle()}
          >
            {active ? '■' : '●'}
          </button>
        )}
        {(['mic', 'system'] as const).map((source) => {
          // Idle, the buttons show what the next recording starts with: both sources on.
          const on = active && muted[source];
          const label = source === 'mic' ? t(on ? 'recorder.mic_unmute' : 'recorder.mic_mute') : t(on ? 'recorder.audio_unmute' : 'recorder.audio_mute');
          return (
            <button
              key={source}
              className="bar-button"
              data-on={on}
              disabled={!active}
              aria-label={label}
              title={label}
              onClick={() => {
                setMuted((m) => ({ ...m, [source]: !on }));
                invoke(source === 'mic' ? 'recording_set_mic_muted' : 'recording_set_system_muted', { muted: !on }).catch(() => {});
              }}
            >
              {source === 'mic' ? <MicIcon off={on} /> : <SpeakerIcon off={on} />}
            </button>
          );
        })}
        <button className="bar-button" disabled aria-label={t('recorder.screenshot')} title={t('recorder.screenshot_unavailable')} onClick={() => unsupported('screenshot')}>
          <CameraIcon />
        </button>
        <button className="bar-button" disabled={!active} aria-label={t('recorder.note')} title={t('recorder.note')} onClick={() => setNotesOpen(!notesOpen)}>
          <NoteIcon />
        </button>
        <span className="bar-spacer" />
      </div>
      {notesOpen && (
        <section className="notes-panel" aria-label={t('recorder.notes_title')}>
          <h2>{t('recorder.notes_title')}</h2>
          {notes.length === 0 ? (
            <p className="hint">{t('recorder.notes_empty')}</p>
          ) : (
            <ul className="notes-list">
              {notes.map((note) => (
                <li key={note.id}>{note.text}</li>
              ))}
            </ul>
          )}
          <textarea
            rows={3}
            value={draft}
            placeholder={t('recorder.note_placeholder')}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
                e.preventDefault();
                addNote();
              }
            }}
          />
          <button className="button small" onClick={addNote}>
            {t('recorder.note_add')}
          </button>
        </section>
      )}
    </div>
  );
}

let currentSettings: DesktopSettings | null = null;

applyThemeMode(storedTheme(storage));
if (isLinux()) document.documentElement.classList.add('os-linux');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <RecorderBar />
  </StrictMode>,
);
