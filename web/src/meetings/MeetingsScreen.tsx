// The meetings screen: the day's calendar events, meetings and recordings, pending uploads, and the
// detail of the selected item with its summary and transcript.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { DayPicker } from 'react-day-picker';
import { fr } from 'react-day-picker/locale';
import 'react-day-picker/style.css';
import type { CalendarEvent } from '../api/edge-api';
import { errorText } from '../api/errors';
import type { Meeting, MeetingDetail } from '../api/meetings';
import type { Services } from '../app/services';
import { language, t } from '../i18n';
import { opener } from '../ipc';
import { duration, formatDate, timeRange } from '../i18n/format';
import { platformNames, platformOfUrl } from '../recording/platforms';
import { LoadError, LoadingPanel, Markdown, ModalDialog, useStore } from '../ui/components';
import { DayCache, dayStatus, mergeDay, unknownDay, type DayParts } from './day-data';
import { plainDescription } from '../ui/markdown';
import { isFailed, uploadTitle, uploadLimits, type UploadEntry } from '../upload/upload-driver';
import { addDays, dayKey, dayWindow, inProgress, monthWindow, parseDay, statusTone } from './day';
import { linkCandidates } from './link-candidates';
import { parseTranscript, transcriptCopyText } from './transcript';
import { AudioPlayer, DetailsPanel, ExportPdfButton, FlashButton, MeetingFiles, NotesTab, ParticipantList, SharingPanel } from './DetailPanels';
import { canDrop, linkByDrop, mergeParticipants, pastMeetingsWith, shownLocation, type DragItem, type DropTarget } from './meeting-actions';
import { uploadStatusLabel } from '../upload/uploads-card';
import { UploadDialog } from './UploadDialog';

type Item =
  | { kind: 'upload'; time: number; entry: UploadEntry }
  | { kind: 'event'; time: number; event: CalendarEvent }
  | { kind: 'meeting'; time: number; meeting: Meeting; orphan: boolean };

function dayLabel(key: string): string {
  const today = dayKey(new Date());
  if (key === today) return t('meetings.day_today');
  if (key === addDays(today, -1)) return t('meetings.day_yesterday');
  if (key === addDays(today, 1)) return t('meetings.day_tomorrow');
  return formatDate(language, 'weekdayShort', parseDay(key));
}

function StatusChip({ status }: { status: string | null | undefined }) {
  if (!status || status === 'completed') return null;
  return (
    <span className="chip" data-tone={statusTone(status)}>
      {t(`status.${status}`)}
    </span>
  );
}

// The item being dragged lives here, not in the drag data: the page reads it back on drop, and
// nothing from outside the page can pose as one.
let dragged: DragItem | null = null;

/** Drag source and drop target properties of a list card. */
function dragProps(item: DragItem | null, target: DropTarget | null, onDrop: (item: DragItem, target: DropTarget) => void, onDragging: (active: boolean) => void) {
  return {
    draggable: item !== null,
    onDragStart: (event: React.DragEvent) => {
      event.stopPropagation();
      dragged = item;
      event.dataTransfer.effectAllowed = 'link';
      event.dataTransfer.setData('text/plain', '');
      // The drop zone shows after the drag has begun: changing the page inside dragstart can end it.
      window.setTimeout(() => onDragging(true), 0);
    },
    onDragEnd: () => {
      dragged = null;
      onDragging(false);
    },
    onDragOver: (event: React.DragEvent) => {
      if (target && dragged && canDrop(dragged, target)) {
        event.preventDefault();
        event.currentTarget.setAttribute('data-drop', 'true');
      }
    },
    onDragLeave: (event: React.DragEvent) => event.currentTarget.removeAttribute('data-drop'),
    onDrop: (event: React.DragEvent) => {
      event.currentTarget.removeAttribute('data-drop');
      if (!target || !dragged) return;
      event.preventDefault();
      event.stopPropagation();
      const item = dragged;
      dragged = null;
      onDragging(false);
      onDrop(item, target);
    },
  };
}

// Kept for the window's life: the screen is mounted again when the user comes back to it.
const dayCache = new DayCache();

export function MeetingsScreen({ services, organizationId = '', userId = '' }: { services: Services; organizationId?: string; userId?: string }) {
  const [day, setDay] = useState(() => dayKey(new Date()));
  // The day shortcuts of the frame: previous day, next day, today.
  useEffect(() => {
    const shortcut = (event: Event) => {
      const which = (event as CustomEvent<string>).detail;
      if (which === 'today') setDay(dayKey(new Date()));
      else if (which === 'prev' || which === 'next') setDay((current) => addDays(current, which === 'prev' ? -1 : 1));
    };
    window.addEventListener('zarn:day-shortcut', shortcut);
    return () => window.removeEventListener('zarn:day-shortcut', shortcut);
  }, []);
  const owner = `${userId}|${organizationId}`;
  const [view, setView] = useState<{ day: string; parts: DayParts; answered: boolean; failed: boolean }>(() => ({
    day,
    parts: dayCache.get(owner, day) ?? unknownDay,
    answered: false,
    failed: false,
  }));
  // Until the new day's first answer, what is known of it from earlier reads.
  const shownView = view.day === day ? view : { day, parts: dayCache.get(owner, day) ?? unknownDay, answered: false, failed: false };
  const status = dayStatus(shownView.parts, shownView.answered, shownView.failed);
  const data = useMemo(
    () => ({ day, events: shownView.parts.events ?? [], meetings: shownView.parts.meetings ?? [], orphans: shownView.parts.orphans ?? [] }),
    [day, shownView.parts],
  );
  const [selected, setSelected] = useState<{ kind: 'meeting' | 'capture' | 'event'; id: string } | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [marks, setMarks] = useState<{ events: Date[]; meetings: Date[] }>({ events: [], meetings: [] });
  const [uploadOpen, setUploadOpen] = useState(false);
  const [fresh, setFresh] = useState<Meeting[]>([]);
  // A recording or meeting just deleted stays hidden for up to 90 seconds even if the cloud still lists it.
  const [hidden, setHidden] = useState<string[]>([]);
  const pending = useStore((l) => services.uploads.subscribe(l), () => services.uploads.pending);
  const phase = useStore((l) => services.controller.subscribe(l), () => services.controller.phase);
  const request = useRef(0);
  const dayRef = useRef(day);
  dayRef.current = day;

  const load = useCallback(async () => {
    const shown = dayRef.current;
    const id = ++request.current;
    const { start, end } = dayWindow(shown);
    const result: DayParts = await services.edgeApi.listWindow(start, end).catch(() => unknownDay);
    // Only the answer of the latest request for the shown day is applied; a failed part keeps its
    // last value for the same day.
    if (id !== request.current || shown !== dayRef.current) return;
    const merged = mergeDay(dayCache.get(owner, shown), result);
    dayCache.set(owner, shown, merged.parts);
    setView({ day: shown, parts: merged.parts, answered: true, failed: merged.failed });
    if (shown === dayKey(new Date()) && result.events)
      window.dispatchEvent(new CustomEvent('zarn:today-events', { detail: result.events }));
  }, [services, owner]);

  useEffect(() => {
    void load();
  }, [day, load]);

  // Today's events for the tray when another day is shown: at sign-in, and every 5 minutes.
  useEffect(() => {
    const today = async () => {
      if (dayRef.current === dayKey(new Date())) return void load();
      const { start, end } = dayWindow(dayKey(new Date()));
      const result = await services.edgeApi.listWindow(start, end);
      if (result.events) window.dispatchEvent(new CustomEvent('zarn:today-events', { detail: result.events }));
    };
    const every = window.setInterval(() => void today(), 300_000);
    return () => window.clearInterval(every);
  }, [load, services]);

  useEffect(() => {
    let lastFocus = 0;
    const reload = () => void load();
    const focus = () => {
      if (Date.now() - lastFocus < 2000) return;
      lastFocus = Date.now();
      reload();
    };
    window.addEventListener('zarn:meetings-reload', reload);
    window.addEventListener('zarn:presence-reconnected', reload);
    window.addEventListener('focus', focus);
    return () => {
      window.removeEventListener('zarn:meetings-reload', reload);
      window.removeEventListener('zarn:presence-reconnected', reload);
      window.removeEventListener('focus', focus);
    };
  }, [load]);

  const anyInProgress = data.meetings.some((m) => inProgress(m.status) || m.notetakers.some((n) => inProgress(n.status))) || data.orphans.some((o) => inProgress(o.status));
  useEffect(() => {
    if (!anyInProgress) return;
    const started = Date.now();
    let ticks = 0;
    const every = window.setInterval(() => {
      ticks++;
      if (Date.now() - started < 120_000 || ticks % 6 === 0) void load();
    }, 5000);
    return () => window.clearInterval(every);
  }, [anyInProgress, load]);

  // A recording just uploaded shows at once (for up to 90 seconds until the cloud lists it) and is
  // selected; with a creation time, the meetings and events it overlaps are offered for linking.
  const [linkOffer, setLinkOffer] = useState<{ recording: MeetingDetail; meetings: Meeting[]; events: CalendarEvent[] } | null>(null);
  const dataRef = useRef(data);
  dataRef.current = data;
  useEffect(() => {
    const uploaded = (event: Event) => {
      const detail = (event as CustomEvent<{ recording: MeetingDetail; createdAtMs: number | null } | undefined>).detail;
      if (!detail) return;
      const { recording, createdAtMs } = detail;
      const createdAt = createdAtMs !== null ? new Date(createdAtMs).toISOString() : (recording.created_at ?? new Date().toISOString());
      setFresh((list) => [...list, { ...recording, created_at: createdAt }]);
      setSelected({ kind: 'capture', id: recording.id });
      window.setTimeout(() => setFresh((list) => list.filter((item) => item.id !== recording.id)), 90_000);
      if (createdAtMs === null) return;
      const candidates = linkCandidates(recording, createdAtMs, dataRef.current.meetings, dataRef.current.events);
      if (candidates.meetings.length === 0 && candidates.events.length === 0) return;
      setLinkOffer({ recording, ...candidates });
      const name = candidates.events[0]?.title ?? candidates.meetings[0]?.title ?? '';
      services.invoke('notify', { title: t('link.notify_title'), body: t('link.notify_body', { name }) }).catch(() => {});
    };
    window.addEventListener('zarn:recording-uploaded', uploaded);
    return () => window.removeEventListener('zarn:recording-uploaded', uploaded);
  }, [services]);
  useEffect(() => {
    window.dispatchEvent(new CustomEvent('zarn:link-dialog', { detail: linkOffer !== null }));
  }, [linkOffer]);

  const linkTo = async (target: { meeting: Meeting } | { event: CalendarEvent }) => {
    if (!linkOffer) return;
    const capture = linkOffer.recording.id;
    setLinkOffer(null);
    try {
      if ('meeting' in target) await services.edgeApi.attachNotetaker(target.meeting.id, capture);
      else {
        const meeting = await services.edgeApi.createMeeting(target.event.title || 'Meeting');
        await services.edgeApi.attachNotetaker(meeting.id, capture);
        await services.edgeApi.linkCalendarEvent(meeting.id, target.event.provider, target.event.event_id);
        setSelected({ kind: 'meeting', id: meeting.id });
      }
      void load();
    } catch (error) {
      services.controller.reportError(errorText(error));
    }
  };

  const items = useMemo(() => {
    const linked = new Set(data.meetings.map((m) => m.calendar_event_id).filter(Boolean));
    const listedIds = new Set([...data.orphans, ...data.meetings.flatMap((m) => m.notetakers)].map((c) => c.id));
    const list: Item[] = [];
    for (const entry of pending) if (dayKey(new Date(entry.created_at_ms)) === day) list.push({ kind: 'upload', time: entry.created_at_ms, entry });
    for (const event of data.events) if (!linked.has(event.event_id)) list.push({ kind: 'event', time: Date.parse(event.start), event });
    for (const meeting of data.meetings) {
      if (hidden.includes(meeting.id)) continue;
      const start = (meeting.calendar_event?.start as string | undefined) ?? meeting.created_at;
      list.push({ kind: 'meeting', time: start ? Date.parse(start) : 0, meeting, orphan: false });
    }
    for (const orphan of [...data.orphans, ...fresh.filter((f) => !listedIds.has(f.id))])
      if (!hidden.includes(orphan.id)) list.push({ kind: 'meeting', time: orphan.created_at ? Date.parse(orphan.created_at) : 0, meeting: orphan, orphan: true });
    return list.sort((a, b) => a.time - b.time);
  }, [data, pending, day, fresh, hidden]);

  const loadMonth = useCallback(
    async (month: Date) => {
      const { start, end } = monthWindow(month);
      const result = await services.edgeApi.listWindow(start, end);
      const days = (dates: Array<string | null | undefined>) => dates.filter((d): d is string => !!d).map((d) => parseDay(dayKey(new Date(d))));
      setMarks({
        events: days((result.events ?? []).map((e) => e.start)),
        meetings: days([...(result.meetings ?? []), ...(result.orphans ?? [])].map((m) => m.created_at)),
      });
    },
    [services],
  );

  const onDrop = async (item: DragItem, target: DropTarget) => {
    try {
      const created = await linkByDrop(services.edgeApi, item, target);
      if (created === undefined) return;
      if (created !== null) setSelected({ kind: 'meeting', id: created });
      void load();
    } catch (error) {
      services.controller.reportError(errorText(error));
    }
  };
  const [dragging, setDragging] = useState(false);
  const drag = (item: DragItem | null, target: DropTarget | null) => dragProps(item, target, (i, t) => void onDrop(i, t), setDragging);

  // The detail is read again when the list shows a change of its status, its recordings' statuses, its
  // calendar link or the number of its recordings.
  const listedSignature = (id: string) => {
    const listed = [...data.meetings, ...data.orphans].find((m) => m.id === id);
    return listed ? JSON.stringify([listed.status, listed.calendar_event_id, listed.notetakers.map((n) => n.status)]) : '';
  };

  const onRecordEvent = (event: CalendarEvent) => void services.controller.record(event.title, null);
  // One recording at a time: an event cannot start another while one runs.
  const recordingBusy = phase.kind === 'starting' || phase.kind === 'recording';
  const onJoinNotetaker = async (event: CalendarEvent) => {
    try {
      await services.edgeApi.createNotetaker({ meeting_url: event.meeting_url, meeting_title: event.title });
      void load();
    } catch (error) {
      services.controller.reportError(errorText(error));
    }
  };

  return (
    <div className="screen">
      <section className="day-column" aria-label={t('meetings.title')} data-dragging={dragging}>
        <header className="day-header">
          <h1>{t('meetings.title')}</h1>
          <button className="button small" aria-label={t('meetings.prev_day')} onClick={() => setDay(addDays(day, -1))}>
            ‹
          </button>
          <button className="button small day-label" onClick={() => (setPickerOpen(!pickerOpen), void loadMonth(parseDay(day)))}>
            {dayLabel(day)}
          </button>
          <button className="button small" aria-label={t('meetings.next_day')} onClick={() => setDay(addDays(day, 1))}>
            ›
          </button>
        </header>
        {pickerOpen && (
          <div className="card month-picker" style={{ margin: '0 12px 8px', padding: 8 }}>
            <DayPicker
              mode="single"
              locale={language === 'fr' ? fr : undefined}
              weekStartsOn={0}
              selected={parseDay(day)}
              defaultMonth={parseDay(day)}
              onMonthChange={(month) => void loadMonth(month)}
              onSelect={(date) => {
                if (date) setDay(dayKey(date));
                setPickerOpen(false);
              }}
              modifiers={{ hasEvents: marks.events, hasMeetings: marks.meetings }}
              modifiersStyles={{ hasMeetings: { fontWeight: 700 }, hasEvents: { textDecoration: 'underline' } }}
              labels={{ labelPrevious: () => t('meetings.prev_month'), labelNext: () => t('meetings.next_month') }}
            />
          </div>
        )}
        <div style={{ padding: '0 12px 8px' }}>
          <button className="button small" onClick={() => setUploadOpen(true)}>
            {t('meetings.upload')}
          </button>
        </div>
        {phase.kind === 'recording' && (
          <div className="banner" data-tone="live" role="status">
            {t('recording.in_progress')}
          </div>
        )}
        {phase.kind === 'uploading' && (
          <div className="banner" role="status">
            {t('recording.processing')}
          </div>
        )}
        <div className="day-list" data-testid="day-list" aria-busy={status === 'loading'}>
          {(status === 'error' || status === 'stale') && (
            <LoadError text={status === 'error' ? t('meetings.load_error') : t('meetings.load_stale')} onRetry={() => void load()} />
          )}
          {status === 'loading' && items.length === 0 && <LoadingPanel />}
          {status !== 'loading' && status !== 'error' && items.length === 0 && (
            <p className="empty">{day === dayKey(new Date()) ? t('meetings.empty_today') : t('meetings.empty_day')}</p>
          )}
          {items.map((item) => {
            if (item.kind === 'upload') return <PendingUploadCard key={`u-${item.entry.id}`} services={services} entry={item.entry} />;
            if (item.kind === 'event') {
              const event = item.event;
              const platform = event.meeting_url ? platformOfUrl(event.meeting_url) : null;
              const isTeams = platform === 'teams';
              return (
                <div
                  key={`e-${event.event_id}`}
                  className="card item-card"
                  role="button"
                  tabIndex={0}
                  aria-selected={selected?.kind === 'event' && selected.id === event.event_id}
                  onClick={() => setSelected({ kind: 'event', id: event.event_id })}
                  {...drag({ kind: 'event', event }, { kind: 'event', event })}
                >
                  <div className="item-row">
                    <span className="item-title">{event.title}</span>
                    <button
                      className="button small"
                      disabled={!isTeams && recordingBusy}
                      title={isTeams ? t('meetings.join_notetaker') : t('meetings.record_locally')}
                      onClick={(e) => {
                        e.stopPropagation();
                        if (isTeams) void onJoinNotetaker(event);
                        else onRecordEvent(event);
                      }}
                    >
                      {isTeams ? t('common.join') : t('common.record')}
                    </button>
                  </div>
                  <span className="item-meta">
                    {timeRange(language, Date.parse(event.start), Date.parse(event.end))}
                    {event.attendee_count ? ` · ${t('meetings.attendees', { count: event.attendee_count })}` : ''}
                    {platform ? ` · ${platformNames[platform].name ?? t('meetings.video_call')}` : ''}
                    {(() => {
                      const location = shownLocation(event.location, platform ? platformNames[platform].name : null);
                      return location ? ` · ${location}` : '';
                    })()}
                  </span>
                </div>
              );
            }
            const meeting = item.meeting;
            const kind = item.orphan ? 'capture' : 'meeting';
            return (
              <div
                key={`m-${meeting.id}`}
                className="card item-card"
                role="button"
                tabIndex={0}
                aria-selected={selected?.kind === kind && selected.id === meeting.id}
                onClick={() => setSelected({ kind, id: meeting.id })}
                {...drag(
                  item.orphan ? { kind: 'recording', id: meeting.id, title: meeting.title, meetingId: null } : { kind: 'meeting', id: meeting.id, hasEvent: meeting.calendar_event_id !== null },
                  item.orphan ? null : { kind: 'meeting', id: meeting.id, hasEvent: meeting.calendar_event_id !== null, recordingIds: meeting.notetakers.map((n) => n.id) },
                )}
              >
                <div className="item-row">
                  <span className="item-title">{meeting.title}</span>
                  <StatusChip status={meeting.status} />
                </div>
                <span className="item-meta">{meeting.created_at ? formatDate(language, 'clock', Date.parse(meeting.created_at)) : ''}</span>
                {meeting.notetakers.length > 0 && (
                  <div className="sub-items">
                    {meeting.notetakers.map((capture) => (
                      <span key={capture.id} {...drag({ kind: 'recording', id: capture.id, title: capture.title, meetingId: meeting.id }, null)}>
                        {capture.title} <StatusChip status={capture.status} />
                      </span>
                    ))}
                  </div>
                )}
              </div>
            );
          })}
        </div>
        <div className="drop-zone" data-testid="drop-new-meeting" {...drag(null, { kind: 'new' })}>
          {t('meetings.drop_new_meeting')}
        </div>
      </section>
      <section className="detail" aria-live="polite">
        {selected?.kind === 'event' && data.events.some((e) => e.event_id === selected.id) ? (
          <EventDetail
            event={data.events.find((e) => e.event_id === selected.id)}
            onRecord={onRecordEvent}
            recordingBusy={recordingBusy}
            meetings={data.meetings}
            onOpenMeeting={(id) => setSelected({ kind: 'meeting', id })}
          />
        ) : selected && selected.kind !== 'event' ? (
          <MeetingDetailView
            services={services}
            organizationId={organizationId}
            signature={listedSignature(selected.id)}
            onChanged={() => void load()}
            kind={selected.kind}
            id={selected.id}
            onDeleted={() => {
              const gone = selected.id;
              setHidden((list) => [...list, gone]);
              window.setTimeout(() => setHidden((list) => list.filter((id) => id !== gone)), 90_000);
              setSelected(null);
              void load();
            }}
          />
        ) : (
          <p className="empty">{t('meetings.select_hint')}</p>
        )}
      </section>
      <UploadDialog services={services} open={uploadOpen} onClose={() => setUploadOpen(false)} />
      <ModalDialog open={linkOffer !== null} title={t('link.title')} onClose={() => setLinkOffer(null)}>
        {linkOffer && (
          <>
            <p className="hint">
              {linkOffer.recording.title}
              {linkOffer.recording.duration_secs ? ` · ${duration(linkOffer.recording.duration_secs)}` : ''}
            </p>
            <p className="hint">{t('link.subtitle')}</p>
            {linkOffer.meetings.map((meeting) => (
              <div key={meeting.id} className="card item-card">
                <div className="item-row">
                  <span className="item-title">{meeting.title}</span>
                  <button className="button small primary" onClick={() => void linkTo({ meeting })}>
                    {t('link.link')}
                  </button>
                </div>
                <span className="item-meta">{t('link.existing_meeting')}</span>
              </div>
            ))}
            {linkOffer.events.map((event) => (
              <div key={event.event_id} className="card item-card">
                <div className="item-row">
                  <span className="item-title">{event.title}</span>
                  <button className="button small primary" onClick={() => void linkTo({ event })}>
                    {t('link.link')}
                  </button>
                </div>
                <span className="item-meta">
                  {timeRange(language, Date.parse(event.start), Date.parse(event.end))} · {t('link.from_event')}
                </span>
              </div>
            ))}
            <div className="dialog-actions">
              <button className="button" onClick={() => setLinkOffer(null)}>
                {t('link.keep_standalone')}
              </button>
            </div>
          </>
        )}
      </ModalDialog>
    </div>
  );
}

function PendingUploadCard({ services, entry }: { services: Services; entry: UploadEntry }) {
  const [open, setOpen] = useState(false);
  const failed = isFailed(entry);
  const status = uploadStatusLabel(entry, typeof navigator === 'undefined' || navigator.onLine);
  const label = t(status.key, status.params);
  // The queue's change event then starts a pass in which the entry is due at once.
  const retry = (event: React.MouseEvent) => {
    event.stopPropagation();
    services.invoke('upload_queue_reset_attempts', { id: entry.id }).catch(() => {});
  };
  return (
    <div
      className="card item-card"
      data-testid="upload-card"
      role="button"
      tabIndex={0}
      aria-expanded={open}
      onClick={() => setOpen(!open)}
      onKeyDown={(event) => {
        if (event.target === event.currentTarget && (event.key === 'Enter' || event.key === ' ')) {
          event.preventDefault();
          setOpen(!open);
        }
      }}
    >
      <div className="item-row">
        <span className="item-title">{uploadTitle(entry, t('recording.title_prefix'))}</span>
        <span className="chip" data-tone={failed ? 'error' : 'progress'} title={entry.last_error ?? undefined}>
          {label}
        </span>
      </div>
      <span className="item-meta">{formatDate(language, 'clock', entry.created_at_ms)}</span>
      {failed && !open && (
        <button className="button small" onClick={retry}>
          {t('recording.upload_retry')}
        </button>
      )}
      {open && (
        <div className="upload-details" data-testid="upload-details">
          <span>{t('recording.upload_details_attempts', { n: entry.attempts, max: uploadLimits.automaticAttempts })}</span>
          {entry.last_error && <span className="error-text">{t('recording.upload_details_last_error', { error: entry.last_error })}</span>}
          <span className="hint">{failed ? t('recording.upload_details_exhausted') : t('recording.upload_details_auto')}</span>
          <button className="button small" onClick={retry}>
            {failed ? t('recording.upload_retry') : t('recording.upload_retry_now')}
          </button>
        </div>
      )}
    </div>
  );
}

function EventDetail({
  event,
  onRecord,
  recordingBusy,
  meetings,
  onOpenMeeting,
}: {
  event: CalendarEvent | undefined;
  onRecord: (event: CalendarEvent) => void;
  recordingBusy: boolean;
  meetings: Meeting[];
  onOpenMeeting: (id: string) => void;
}) {
  if (!event) return null;
  const earlier = pastMeetingsWith(event, meetings);
  const platform = event.meeting_url ? platformOfUrl(event.meeting_url) : null;
  const joinName = platform ? platformNames[platform].joinName : null;
  const location = shownLocation(event.location, platform ? platformNames[platform].name : null);
  const participants = mergeParticipants(event.attendees);
  return (
    <article>
      <h2>{event.title}</h2>
      <p className="hint">
        {timeRange(language, Date.parse(event.start), Date.parse(event.end))}
        {Date.parse(event.start) <= Date.now() && Date.now() < Date.parse(event.end) && (
          <span className="chip" data-tone="live">
            {t('detail.in_progress')}
          </span>
        )}
      </p>
      {location && <p className="hint">{location}</p>}
      <p>
        {event.meeting_url ? (
          <button className="button primary small" onClick={() => opener.openUrl(event.meeting_url!).catch(() => {})}>
            {joinName ? t('meetings.join_with', { name: joinName }) : t('common.join')}
          </button>
        ) : (
          <button className="button primary small" disabled={recordingBusy} onClick={() => onRecord(event)}>
            {t('common.record')}
          </button>
        )}
      </p>
      {event.description && (
        <section className="detail-section">
          <h3>{t('detail.description')}</h3>
          <p style={{ whiteSpace: 'pre-wrap' }}>{plainDescription(event.description)}</p>
        </section>
      )}
      <section className="detail-section">
        <h3>{t('detail.participants')}</h3>
        {/* The calendar may give only a count: say that rather than "no participants". */}
        {participants.length === 0 && event.attendee_count ? (
          <p className="hint">{t('meetings.attendees', { count: event.attendee_count })}</p>
        ) : (
          <ParticipantList participants={participants} />
        )}
      </section>
      {earlier.length > 0 && (
        <section className="detail-section">
          <h3>{t('detail.past_meetings')}</h3>
          <ul className="plain-list">
            {earlier.map((meeting) => (
              <li key={meeting.id}>
                <button className="link-button" onClick={() => onOpenMeeting(meeting.id)}>
                  {meeting.title}
                </button>{' '}
                <span className="item-meta">{meeting.created_at ? formatDate(language, 'dayTime', Date.parse(meeting.created_at)) : ''}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </article>
  );
}

type Tab = 'summary' | 'transcript' | 'actions' | 'notes' | 'pre_meeting';

/** A tab action: busy while it runs, its failure shown for 2.5 seconds, the detail read again. */
function ActionButton({ label, run, after }: { label: string; run: () => Promise<unknown>; after: () => void }) {
  return <FlashButton label={label} failedLabel={t('detail.action_failed')} run={run} after={after} />;
}

function CopyButton({ label, text }: { label: string; text: () => string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      className="button small"
      onClick={() =>
        navigator.clipboard.writeText(text()).then(() => {
          setCopied(true);
          window.setTimeout(() => setCopied(false), 1500);
        }, () => {})
      }
    >
      {copied ? t('common.copied') : label}
    </button>
  );
}

function MeetingDetailView({
  services,
  kind,
  id,
  onDeleted,
  onChanged,
  organizationId,
  signature = '',
}: {
  services: Services;
  kind: 'meeting' | 'capture';
  id: string;
  onDeleted?: () => void;
  onChanged?: () => void;
  organizationId: string;
  signature?: string;
}) {
  const [detail, setDetail] = useState<MeetingDetail | null>(null);
  const [failed, setFailed] = useState(false);
  const [tab, setTab] = useState<Tab>('summary');
  const [editing, setEditing] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [generation, setGeneration] = useState(0);
  const reload = () => setGeneration((g) => g + 1);
  useEffect(() => {
    let live = true;
    setFailed(false);
    const read = kind === 'meeting' ? services.edgeApi.getMeetingDetail(id) : services.edgeApi.getCaptureDetail(id);
    read.then(
      (value) => live && setDetail(value),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [services, kind, id, generation, signature]);
  useEffect(() => setDetail(null), [kind, id]);
  if (failed) return <p className="hint">{t('detail.load_failed')}</p>;
  if (!detail || detail.id !== id) return <p className="hint">{t('detail.loading')}</p>;
  const fromCalendar = detail.calendar_event_id !== null;
  const isMeeting = kind === 'meeting';
  const item = { id: detail.id, aggregate_id: isMeeting ? detail.id : detail.aggregate_id };

  const saveTitle = async (title: string) => {
    setEditing(null);
    const trimmed = title.trim();
    if (trimmed === '' || trimmed === detail.title) return;
    const before = detail.title;
    setDetail({ ...detail, title: trimmed });
    try {
      await services.edgeApi.renameMeeting(item, trimmed);
      window.dispatchEvent(new Event('zarn:meetings-reload'));
    } catch (error) {
      // The cloud refused: the old title shows again.
      setDetail((current) => (current ? { ...current, title: before } : current));
      services.controller.reportError(errorText(error));
    }
  };

  const remove = async () => {
    setConfirmDelete(false);
    try {
      if (isMeeting) await services.edgeApi.deleteMeeting(detail.id);
      else await services.edgeApi.deleteCapture(detail.id);
      onDeleted?.();
    } catch (error) {
      services.controller.reportError(errorText(error));
    }
  };

  const retryOffered =
    ['failed', 'stopped', 'completed'].includes(detail.status) &&
    (detail.executionStatus === null || ['completed', 'failed', 'cancelled'].includes(detail.executionStatus));
  const speakerLabel = (paragraph: { label: { key: string; n?: number } }) =>
    paragraph.label.key === 'detail.speaker' ? t('detail.speaker') : t('detail.speaker_numbered', { n: paragraph.label.n ?? 1 });
  const calendarUrl = detail.calendar_event ? ((detail.calendar_event.meeting_url ?? detail.calendar_event.teams_url) as string | null | undefined) : null;
  const platformLink = detail.bot?.meeting_url || calendarUrl || null;
  const tabs: Tab[] = ['summary', 'transcript', 'actions', 'notes', 'pre_meeting'];
  return (
    <article>
      {editing !== null ? (
        <input
          className="title-input"
          autoFocus
          value={editing}
          onChange={(e) => setEditing(e.target.value)}
          onBlur={() => void saveTitle(editing)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void saveTitle(editing);
            if (e.key === 'Escape') setEditing(null);
          }}
        />
      ) : (
        <h2 onDoubleClick={() => !fromCalendar && setEditing(detail.title)} title={fromCalendar ? t('detail.title_from_calendar') : t('detail.rename_hint')}>
          {detail.title}
        </h2>
      )}
      <p className="hint">
        {detail.created_at ? formatDate(language, 'dayTime', Date.parse(detail.created_at)) : ''} <StatusChip status={detail.status} />
        {detail.duration_secs ? ` · ${duration(detail.duration_secs)}` : ''}
      </p>
      <div className="item-row" style={{ flexWrap: 'wrap', gap: 6 }}>
        <button className="button small" onClick={() => opener.openUrl(`${services.edgeApi.webOrigin()}/notetakers?notetaker=${encodeURIComponent(detail.id)}`).catch(() => {})}>
          {t('detail.open_web')}
        </button>
        {platformLink && (
          <button className="button small" onClick={() => opener.openUrl(platformLink).catch(() => {})}>
            {t('detail.open_platform')}
          </button>
        )}
        <ExportPdfButton services={services} detail={detail} />
        <button className="button small" onClick={() => setConfirmDelete(true)}>
          {t('detail.delete')}
        </button>
      </div>
      {detail.recording_attachment_id && <AudioPlayer services={services} attachmentId={detail.recording_attachment_id} />}
      <div className="tabs" role="tablist">
        {tabs.map((name) => (
          <button key={name} className="tab" role="tab" aria-selected={tab === name} onClick={() => setTab(name)}>
            {t(`detail.tab_${name}`)}
          </button>
        ))}
      </div>
      {tab === 'summary' &&
        (inProgress(detail.status) ? (
          <p className="hint">{t('detail.summary_generating')}</p>
        ) : detail.summary ? (
          <>
            <Markdown text={detail.summary} />
            <div className="item-row" style={{ gap: 6 }}>
              <CopyButton label={t('detail.copy_summary')} text={() => detail.summary ?? ''} />
              <ActionButton label={t('detail.regenerate_summary')} run={() => services.edgeApi.regenerateSummary(item)} after={reload} />
            </div>
          </>
        ) : (
          <>
            <p className="hint">{t('detail.summary_none')}</p>
            <ActionButton label={t('detail.generate_summary')} run={() => services.edgeApi.regenerateSummary(item)} after={reload} />
          </>
        ))}
      {tab === 'transcript' && (
        <>
          <TranscriptView detail={detail} />
          <div className="item-row" style={{ gap: 6 }}>
            {detail.transcript && (
              <CopyButton label={t('detail.copy_transcript')} text={() => transcriptCopyText(detail.transcript ?? '', speakerLabel)} />
            )}
            {retryOffered && (
              <ActionButton
                label={t('detail.retry_transcription')}
                run={() => services.edgeApi.retranscribe(isMeeting ? (detail.notetakers[0]?.id ?? detail.id) : detail.id)}
                after={reload}
              />
            )}
          </div>
        </>
      )}
      {tab === 'actions' &&
        (detail.action_items.length === 0 ? (
          <p className="hint">{t('detail.actions_none')}</p>
        ) : (
          <ul>
            {detail.action_items.map((entry, index) => (
              <li key={index}>{typeof entry === 'string' ? entry : String((entry as { text?: unknown }).text ?? JSON.stringify(entry))}</li>
            ))}
          </ul>
        ))}
      {tab === 'notes' && <NotesTab services={services} item={item} />}
      {tab === 'pre_meeting' && <p className="hint">{t('detail.pre_meeting_placeholder')}</p>}
      <MeetingFiles services={services} documents={detail.documents ?? []} />
      {isMeeting && <DetailsPanel services={services} detail={detail} onChanged={() => (reload(), onChanged?.())} />}
      {(isMeeting || !detail.aggregate_id) && <SharingPanel services={services} type={isMeeting ? 'meeting' : 'notetaker'} id={detail.id} organizationId={organizationId} />}
      <ModalDialog open={confirmDelete} title={isMeeting ? t('detail.delete_meeting_confirm') : t('detail.delete_capture_confirm')} onClose={() => setConfirmDelete(false)}>
        <div className="dialog-actions">
          <button className="button" onClick={() => setConfirmDelete(false)}>
            {t('common.cancel')}
          </button>
          <button className="button danger" onClick={() => void remove()}>
            {t('common.delete')}
          </button>
        </div>
      </ModalDialog>
    </article>
  );
}

function TranscriptView({ detail }: { detail: MeetingDetail }) {
  if (['starting', 'in_lobby', 'recording', 'processing'].includes(detail.status)) return <p className="hint">{t('detail.transcript_processing')}</p>;
  if (!detail.transcript) return <p className="hint">{t('detail.transcript_none')}</p>;
  const paragraphs = parseTranscript(detail.transcript);
  if (!paragraphs) return <pre className="transcript-raw">{detail.transcript}</pre>;
  return (
    <div className="transcript">
      {paragraphs.map((paragraph, index) => (
        <p key={index}>
          <b>{paragraph.label.key === 'detail.speaker' ? t('detail.speaker') : t('detail.speaker_numbered', { n: paragraph.label.n })}:</b> {paragraph.text}
        </p>
      ))}
    </div>
  );
}
