// The parts of a meeting's detail beyond its tabs: PDF export, the audio player, screenshots and
// files, manual notes, sharing and the collapsible details panel.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { CalendarEvent } from '../api/edge-api';
import { errorText } from '../api/errors';
import type { MeetingDetail } from '../api/meetings';
import type { Services } from '../app/services';
import { language, t } from '../i18n';
import { timeRange } from '../i18n/format';
import { dialog, fs, opener, path } from '../ipc';
import { platformNames, platformOfUrl } from '../recording/platforms';
import { exportFileName, isOrgWide, mergeParticipants, type Participant, savedFileName, shareMatches, type Person, type ShareGrant, type Team } from './meeting-actions';
import { saveAndOpen, type SaveShell } from './save-file';

const shell: SaveShell = {
  documentDir: path.documentDir,
  join: path.join,
  save: dialog.save,
  writeFile: fs.writeFile,
  openPath: opener.openPath,
};

type Item = { id: string; aggregate_id?: string | null };
type Document = NonNullable<MeetingDetail['documents']>[number];

/** A button, disabled while its action runs, whose failure shows `failedLabel` for 2.5 seconds; `after` runs after either outcome. */
export function FlashButton({ label, failedLabel, run, after }: { label: string; failedLabel: string; run: () => Promise<unknown>; after?: () => void }) {
  const [state, setState] = useState<'idle' | 'busy' | 'failed'>('idle');
  return (
    <button
      className="button small"
      disabled={state === 'busy'}
      onClick={async () => {
        setState('busy');
        try {
          await run();
          setState('idle');
        } catch {
          setState('failed');
          window.setTimeout(() => setState('idle'), 2500);
        }
        after?.();
      }}
    >
      {state === 'busy' ? t('detail.working') : state === 'failed' ? failedLabel : label}
    </button>
  );
}

export function ExportPdfButton({ services, detail }: { services: Services; detail: MeetingDetail }) {
  const meeting = detail.aggregate_id;
  if (!meeting) return null;
  return (
    <FlashButton
      label={t('detail.export_pdf')}
      failedLabel={t('detail.export_failed')}
      run={() => saveAndOpen(shell, exportFileName(detail.title), { name: 'PDF', extensions: ['pdf'] }, () => services.edgeApi.getMeetingReportPdf(meeting))}
    />
  );
}

const clock = (seconds: number) => {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
};

/** The recording's audio, fetched from the cloud when first played. */
export function AudioPlayer({ services, attachmentId }: { services: Services; attachmentId: string }) {
  const audio = useRef<HTMLAudioElement | null>(null);
  const [source, setSource] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [total, setTotal] = useState(0);
  useEffect(() => () => void (source && URL.revokeObjectURL(source)), [source]);
  useEffect(() => {
    setSource(null);
    setFailed(false);
    setPlaying(false);
    setPosition(0);
  }, [attachmentId]);

  const toggle = async () => {
    if (playing) return audio.current?.pause();
    if (!source) {
      try {
        const { bytes, type } = await services.edgeApi.attachmentAudio(attachmentId);
        const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
        setSource(url);
        if (audio.current) audio.current.src = url;
      } catch {
        setFailed(true);
        return;
      }
    }
    await audio.current?.play().catch(() => setFailed(true));
  };

  return (
    <div className="audio-player" data-testid="audio-player">
      <audio
        ref={audio}
        preload="metadata"
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
        onLoadedMetadata={(e) => setTotal(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0)}
      />
      <button className="button small" onClick={() => void toggle()} aria-label={playing ? t('player.pause') : t('player.play')}>
        {playing ? '❚❚' : '▶'}
      </button>
      <input
        type="range"
        aria-label={t('player.seek')}
        min={0}
        max={total || 0}
        step={0.1}
        value={position}
        disabled={!source}
        onChange={(e) => {
          const at = Number(e.target.value);
          setPosition(at);
          if (audio.current) audio.current.currentTime = at;
        }}
      />
      <span className="item-meta">
        {clock(position)} / {clock(total)}
      </span>
      {failed && <span className="error-text">{t('player.load_failed')}</span>}
    </div>
  );
}

const IMAGE_TYPES = ['png', 'jpg', 'jpeg', 'gif', 'webp'];
const isImage = (document: Document) => IMAGE_TYPES.includes((document.file_type ?? '').replace(/^\./, '').toLowerCase());

function Thumbnail({ services, document }: { services: Services; document: Document }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!document.id) return;
    let live = true;
    let made: string | null = null;
    services.edgeApi.fetchDocumentBlob(document.id).then(
      ({ bytes, type }) => {
        if (!live) return;
        made = URL.createObjectURL(new Blob([bytes as BlobPart], { type: type ?? `image/${document.file_type ?? 'png'}` }));
        setUrl(made);
      },
      () => {},
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [services, document.id, document.file_type]);
  return url ? <img className="thumbnail" src={url} alt={document.name ?? ''} /> : <span className="thumbnail" aria-hidden="true" />;
}

/** Saves a file of the meeting in the place the user picks (Documents proposed) and opens it. */
function saveDocument(services: Services, document: Document) {
  const type = (document.file_type ?? '').replace(/^\./, '').toLowerCase() || null;
  const name = savedFileName(document.name ?? document.id ?? 'file', type);
  const filter = type ? { name: type.toUpperCase(), extensions: [type] } : { name: '*', extensions: ['*'] };
  return saveAndOpen(shell, name, filter, async () => (await services.edgeApi.fetchDocumentBlob(document.id ?? '')).bytes);
}

export function MeetingFiles({ services, documents }: { services: Services; documents: Document[] }) {
  const images = documents.filter(isImage);
  const files = documents.filter((document) => !isImage(document));
  return (
    <>
      {images.length > 0 && (
        <section className="detail-section">
          <h3>{t('detail.screenshots')}</h3>
          <div className="thumbnails">
            {images.map((document) => (
              <Thumbnail key={document.id ?? document.name} services={services} document={document} />
            ))}
          </div>
        </section>
      )}
      {files.length > 0 && (
        <section className="detail-section">
          <h3>{t('detail.files')}</h3>
          <ul className="plain-list">
            {files.map((document) => (
              <li key={document.id ?? document.name} className="item-row">
                <span>{document.name}</span>
                <FlashButton label={t('detail.save_file')} failedLabel={t('detail.save_failed')} run={() => saveDocument(services, document)} />
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

interface Note {
  id?: string;
  body: string;
  author?: string | null;
}

function notesOf(answer: unknown): Note[] {
  const list = Array.isArray(answer) ? answer : ((answer as { items?: unknown } | null)?.items ?? []);
  return (Array.isArray(list) ? list : [])
    .filter((note): note is Record<string, unknown> => !!note && typeof note === 'object')
    .map((note) => {
      const author = note.author;
      const authorName =
        typeof author === 'string' ? author : author && typeof author === 'object' ? ((author as { name?: string; email?: string }).name ?? (author as { email?: string }).email ?? null) : (typeof note.author_name === 'string' ? note.author_name : null);
      return { id: typeof note.id === 'string' || typeof note.id === 'number' ? String(note.id) : undefined, body: String(note.body ?? note.text ?? ''), author: authorName };
    });
}

/** Manual notes of a meeting or recording: listed with their author, added with the button or the modifier and Enter. */
export function NotesTab({ services, item }: { services: Services; item: Item }) {
  const [notes, setNotes] = useState<Note[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [draft, setDraft] = useState('');
  const [busy, setBusy] = useState(false);
  const [generation, setGeneration] = useState(0);
  useEffect(() => {
    let live = true;
    services.edgeApi.listMeetingNotes(item).then(
      (answer) => live && (setNotes(notesOf(answer)), setFailed(false)),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [services, item.id, item.aggregate_id, generation]);
  const add = async () => {
    const text = draft.trim();
    if (text === '' || busy) return;
    setBusy(true);
    try {
      await services.edgeApi.createMeetingNote(item, text);
      setDraft('');
      setGeneration((g) => g + 1);
    } catch (error) {
      services.controller.reportError(errorText(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="notes" aria-label={t('notes.title')}>
      {failed && <p className="hint">{t('notes.load_failed')}</p>}
      {notes !== null && notes.length === 0 && <p className="hint">{t('notes.empty')}</p>}
      {notes !== null && notes.length > 0 && (
        <ul className="plain-list">
          {notes.map((note, index) => (
            <li key={note.id ?? index} className="note">
              <b>{note.author || t('notes.default_author')}</b> {note.body}
            </li>
          ))}
        </ul>
      )}
      <textarea
        rows={3}
        value={draft}
        placeholder={t('notes.placeholder')}
        aria-label={t('notes.placeholder')}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
            e.preventDefault();
            void add();
          }
        }}
      />
      <button className="button small primary" disabled={busy || draft.trim() === ''} onClick={() => void add()}>
        {t('notes.add')}
      </button>
    </section>
  );
}

function grantsOf(answer: unknown): ShareGrant[] {
  return (Array.isArray(answer) ? answer : [])
    .filter((grant): grant is Record<string, unknown> => !!grant && typeof grant === 'object')
    .map((grant) => ({ kind: String(grant.kind ?? ''), principal: String(grant.principal ?? ''), permission: typeof grant.permission === 'string' ? grant.permission : undefined }));
}

function directoryOf(answer: unknown): Array<Record<string, unknown>> {
  const list = Array.isArray(answer) ? answer : ((answer as { items?: unknown; results?: unknown } | null)?.items ?? (answer as { results?: unknown } | null)?.results);
  return (Array.isArray(list) ? list : []).filter((entry): entry is Record<string, unknown> => !!entry && typeof entry === 'object');
}

/** Sharing of a meeting, or of a recording without meeting: visibility, people and teams with read access. */
export function SharingPanel({ services, type, id, organizationId }: { services: Services; type: 'meeting' | 'notetaker'; id: string; organizationId: string }) {
  const [grants, setGrants] = useState<ShareGrant[]>([]);
  const [failed, setFailed] = useState(false);
  const [search, setSearch] = useState('');
  const [directory, setDirectory] = useState<{ people: Person[]; teams: Team[] } | null>(null);
  const reload = () =>
    services.edgeApi.listShares(type, id).then(
      (answer) => setGrants(grantsOf(answer)),
      () => setFailed(true),
    );
  useEffect(() => {
    setGrants([]);
    setFailed(false);
    void reload();
  }, [services, type, id]);

  const loadDirectory = async () => {
    if (directory) return;
    const [people, teams] = await Promise.all([services.edgeApi.colleagues().catch(() => []), services.edgeApi.teams().catch(() => [])]);
    setDirectory({
      people: directoryOf(people).map((p) => ({ id: String(p.user_id ?? p.id ?? ''), name: String(p.display_name ?? p.name ?? ''), email: String(p.email ?? '') })),
      teams: directoryOf(teams).map((team) => ({ id: String(team.id ?? ''), name: String(team.name ?? '') })),
    });
  };
  const change = async (step: () => Promise<unknown>) => {
    setFailed(false);
    try {
      await step();
    } catch {
      setFailed(true);
    }
    await reload();
  };
  // Grants name their principals by id: the directory gives their names.
  const hasNamedGrants = grants.some((grant) => grant.kind !== 'tenant');
  useEffect(() => {
    if (hasNamedGrants) void loadDirectory();
  }, [hasNamedGrants]);
  const orgWide = isOrgWide(grants);
  const found = useMemo(() => shareMatches(search, directory?.people ?? [], directory?.teams ?? [], grants), [search, directory, grants]);
  const names = useMemo(() => {
    const map = new Map<string, string>();
    for (const person of directory?.people ?? []) map.set(`user:${person.id}`, person.name || person.email);
    for (const team of directory?.teams ?? []) map.set(`team:${team.id}`, team.name);
    return map;
  }, [directory]);
  const others = grants.filter((grant) => grant.kind !== 'tenant');
  return (
    <section className="detail-section" aria-label={t('share.title')}>
      <h3>{t('share.title')}</h3>
      <label className="field-inline">
        {t('share.visibility')}{' '}
        <select
          value={orgWide ? 'org' : 'private'}
          onChange={(e) =>
            void change(() =>
              e.target.value === 'org'
                ? services.edgeApi.addShare(type, id, { kind: 'tenant', principal: organizationId, permission: 'read' })
                : Promise.all(grants.filter((g) => g.kind === 'tenant').map((g) => services.edgeApi.removeShare(type, id, g.kind, g.principal))),
            )
          }
        >
          <option value="private">{t('share.private')}</option>
          <option value="org">{t('share.org_wide')}</option>
        </select>
      </label>
      <p className="item-meta">{t('share.shared_with')}</p>
      {others.length === 0 ? (
        <p className="hint">{t('share.no_shares')}</p>
      ) : (
        <ul className="plain-list">
          {others.map((grant) => (
            <li key={`${grant.kind}:${grant.principal}`} className="item-row">
              <span>{names.get(`${grant.kind}:${grant.principal}`) ?? grant.principal}</span>
              <button className="button small" onClick={() => void change(() => services.edgeApi.removeShare(type, id, grant.kind, grant.principal))}>
                {t('share.remove')}
              </button>
            </li>
          ))}
        </ul>
      )}
      <input
        className="text-input"
        value={search}
        placeholder={t('share.search_placeholder')}
        aria-label={t('share.search_placeholder')}
        onFocus={() => void loadDirectory()}
        onChange={(e) => setSearch(e.target.value)}
      />
      {search.trim() !== '' && directory !== null && found.people.length === 0 && found.teams.length === 0 && <p className="hint">{t('share.no_match')}</p>}
      {found.people.length > 0 && <p className="item-meta">{t('share.people')}</p>}
      {found.people.map((person) => (
        <div key={`p-${person.id}`} className="item-row">
          <span>
            {person.name} <span className="item-meta">{person.email}</span>
          </span>
          <button className="button small" onClick={() => void change(() => services.edgeApi.addShare(type, id, { kind: 'user', principal: person.id, permission: 'read' }))}>
            {t('share.add')}
          </button>
        </div>
      ))}
      {found.teams.length > 0 && <p className="item-meta">{t('share.teams')}</p>}
      {found.teams.map((team) => (
        <div key={`t-${team.id}`} className="item-row">
          <span>{team.name}</span>
          <button className="button small" onClick={() => void change(() => services.edgeApi.addShare(type, id, { kind: 'team', principal: team.id, permission: 'read' }))}>
            {t('share.add')}
          </button>
        </div>
      ))}
      {failed && <p className="error-text">{t('share.failed')}</p>}
    </section>
  );
}

/** The details panel of a meeting: its calendar event, participants, recordings and files. */
export function DetailsPanel({ services, detail, onChanged }: { services: Services; detail: MeetingDetail; onChanged: () => void }) {
  const [open, setOpen] = useState(true);
  const event = detail.calendar_event as (Partial<CalendarEvent> & Record<string, unknown>) | null;
  const participants = mergeParticipants(event?.attendees);
  const url = (event?.meeting_url ?? event?.teams_url ?? null) as string | null;
  const act = async (step: () => Promise<unknown>) => {
    try {
      await step();
    } catch (error) {
      services.controller.reportError(errorText(error));
    }
    onChanged();
  };
  if (!open)
    return (
      <aside className="facets" data-open="false">
        <button className="button small" onClick={() => setOpen(true)}>
          {t('facets.expand')}
        </button>
      </aside>
    );
  const platform = url ? platformOfUrl(url) : null;
  return (
    <aside className="facets" data-open="true" aria-label={t('facets.details')}>
      <div className="item-row">
        <h3>{t('facets.details')}</h3>
        <button className="button small" onClick={() => setOpen(false)}>
          {t('facets.collapse')}
        </button>
      </div>
      <section className="detail-section">
        <p className="item-meta">{t('facets.calendar_event')}</p>
        {event && detail.calendar_event_id ? (
          <>
            <p>
              {String(event.title ?? '')}
              {event.start && event.end ? <span className="item-meta"> · {timeRange(language, Date.parse(String(event.start)), Date.parse(String(event.end)))}</span> : null}
            </p>
            <div className="item-row" style={{ gap: 6 }}>
              {url && (
                <button className="button small" onClick={() => opener.openUrl(url).catch(() => {})}>
                  {platform && platformNames[platform].joinName ? t('meetings.join_with', { name: platformNames[platform].joinName! }) : t('common.join')}
                </button>
              )}
              <button className="button small" onClick={() => void act(() => services.edgeApi.unlinkCalendarEvent(detail.id))}>
                {t('facets.unlink')}
              </button>
            </div>
          </>
        ) : (
          <p className="hint">{t('facets.link_hint')}</p>
        )}
      </section>
      <section className="detail-section">
        <p className="item-meta">{t('facets.participants')}</p>
        <ParticipantList participants={participants} />
      </section>
      <section className="detail-section">
        <p className="item-meta">{t('facets.notes')}</p>
        <ul className="plain-list">
          {detail.notetakers.map((capture) => (
            <li key={capture.id} className="item-row">
              <span>{capture.title}</span>
              <span>
                <button className="button small" onClick={() => void act(() => services.edgeApi.detachNotetaker(detail.id, capture.id))}>
                  {t('facets.detach_capture')}
                </button>
                <button className="button small danger" onClick={() => void act(() => services.edgeApi.deleteCapture(capture.id))}>
                  {t('facets.delete_capture')}
                </button>
              </span>
            </li>
          ))}
        </ul>
      </section>
      <section className="detail-section">
        <p className="item-meta">{t('facets.documents')}</p>
        {(detail.documents ?? []).length === 0 ? (
          <p className="hint">{t('facets.no_documents')}</p>
        ) : (
          <ul className="plain-list">
            {(detail.documents ?? []).map((document) => (
              <li key={document.id ?? document.name} className="item-row">
                <span>{document.name}</span>
                <FlashButton label={t('facets.download')} failedLabel={t('detail.save_failed')} run={() => saveDocument(services, document)} />
              </li>
            ))}
          </ul>
        )}
      </section>
    </aside>
  );
}

export function ParticipantList({ participants }: { participants: Participant[] }) {
  if (participants.length === 0) return <p className="hint">{t('facets.no_participants')}</p>;
  return (
    <ul className="plain-list">
      {participants.map((person, index) => (
        <li key={person.email ?? `n-${index}`}>
          {person.name ?? person.email}
          {person.organizer && <span className="chip">{t('facets.organizer')}</span>}
          {person.self && <span className="chip">{t('facets.you')}</span>}
        </li>
      ))}
    </ul>
  );
}
