// The meeting records of the edge API, normalised into the shapes the screens read.

export interface CaptureSummary {
  id: string;
  title: string;
  source: string | null;
  meetingPlatform: string | null;
  status: string | null;
  error: string | null;
  executionStatus: string | null;
  duration_secs: number | null;
  created_at: string | null;
}

export interface Meeting {
  id: string;
  aggregate_id: string | null;
  title: string;
  status: string;
  created_at: string | null;
  visibility: string;
  created_by: unknown;
  duration_secs: number | null;
  transcript: string | null;
  summary: string | null;
  action_items: unknown[];
  source: string;
  meetingPlatform: string | null;
  calendar_event_id: string | null;
  calendar_event: Record<string, unknown> | null;
  notetakers: CaptureSummary[];
}

export interface MeetingDetail extends Meeting {
  error: string | null;
  executionStatus: string | null;
  recording_attachment_id?: string | null;
  bot?: { platform: string; meeting_url: string; participants: Array<{ name: string; email: string }> };
  documents?: Array<{ id: string | null; name: string | null; file_type: string | null; file_size: number | null; source: string; external_ref: string | null }>;
}

type Raw = Record<string, unknown>;
const str = (value: unknown): string | null => (typeof value === 'string' ? value : null);
const num = (value: unknown): number | null => (typeof value === 'number' ? value : null);
const trimmedOr = (value: unknown, fallback: string) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback);
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

export function normaliseCaptureSummary(raw: Raw): CaptureSummary {
  return {
    id: String(raw.id),
    title: trimmedOr(raw.meeting_title, 'Recording'),
    source: str(raw.source),
    meetingPlatform: str(raw.meeting_platform),
    status: str(raw.status),
    error: str(raw.error),
    executionStatus: str(raw.lifecycle_status),
    duration_secs: num(raw.recording_duration_secs),
    created_at: str(raw.created_at),
  };
}

export function normaliseMeeting(raw: Raw): Meeting {
  const notetakers = list(raw.notetakers).map((n) => normaliseCaptureSummary(n as Raw));
  return {
    id: String(raw.id),
    aggregate_id: String(raw.id),
    title: trimmedOr(raw.title, 'Meeting'),
    status: str(raw.status) ?? 'completed',
    created_at: str(raw.started_at) ?? str(raw.created_at),
    visibility: str(raw.visibility) ?? 'private',
    created_by: raw.created_by ?? null,
    duration_secs: null,
    transcript: null,
    summary: str(raw.summary),
    action_items: list(raw.action_items),
    source: 'desktop',
    meetingPlatform: notetakers[0]?.meetingPlatform ?? null,
    calendar_event_id: str(raw.calendar_event_id),
    calendar_event: (raw.calendar_event as Raw | undefined) ?? null,
    notetakers,
  };
}

function botPlatform(url: string): string {
  const lower = url.toLowerCase();
  if (lower.includes('teams.microsoft.com') || lower.includes('teams.live.com')) return 'teams';
  if (lower.includes('zoom.us') || lower.includes('zoomgov.com')) return 'zoom';
  if (lower.includes('meet.google.com')) return 'meet';
  return 'teams';
}

export function normaliseCaptureDetail(raw: Raw): MeetingDetail {
  const detail: MeetingDetail = {
    id: String(raw.id),
    aggregate_id: str(raw.meeting_id),
    title: trimmedOr(raw.meeting_title ?? raw.title, 'Meeting'),
    status: str(raw.status) ?? 'completed',
    error: str(raw.error),
    executionStatus: str(raw.lifecycle_status),
    created_at: str(raw.created_at),
    visibility: str(raw.visibility) ?? 'private',
    created_by: raw.created_by ?? null,
    duration_secs: num(raw.recording_duration_secs ?? raw.duration_secs),
    transcript: str(raw.transcript),
    summary: str(raw.summary),
    action_items: list(raw.action_items),
    source: 'desktop',
    meetingPlatform: null,
    calendar_event_id: null,
    calendar_event: null,
    notetakers: [],
  };
  if (raw.source === 'teams_bot') {
    const url = str(raw.meeting_url) ?? '';
    const participants = Object.entries((raw.participants as Record<string, string> | undefined) ?? {}).map(([email, name]) => ({ name, email }));
    detail.source = 'bot';
    detail.bot = { platform: botPlatform(url), meeting_url: url, participants };
  } else {
    detail.source = raw.source === 'upload' ? 'upload' : 'desktop';
    detail.meetingPlatform = str(raw.meeting_platform);
    detail.recording_attachment_id = str(raw.recording_attachment_id);
  }
  return detail;
}

export function normaliseMeetingDetail(raw: Raw): MeetingDetail {
  const captures = list(raw.notetakers) as Raw[];
  const base: MeetingDetail = captures.length > 0 ? normaliseCaptureDetail(captures[0]) : { ...normaliseMeeting(raw), error: null, executionStatus: null };
  const transcripts = captures.map((c) => (typeof c.transcript === 'string' ? c.transcript.trim() : '')).filter(Boolean);
  const meetingItems = list(raw.action_items);
  return {
    ...base,
    id: String(raw.id),
    aggregate_id: String(raw.id),
    title: trimmedOr(raw.title, base.title),
    status: str(raw.status) ?? base.status,
    created_at: str(raw.started_at) ?? str(raw.created_at) ?? base.created_at,
    visibility: str(raw.visibility) ?? base.visibility,
    created_by: raw.created_by ?? base.created_by,
    summary: str(raw.summary) ?? base.summary,
    transcript: transcripts.length > 0 ? transcripts.join('\n\n') : base.transcript,
    action_items: meetingItems.length > 0 ? meetingItems : captures.flatMap((c) => list(c.action_items)),
    calendar_event_id: str(raw.calendar_event_id),
    calendar_event: (raw.calendar_event as Raw | undefined) ?? null,
    notetakers: captures.map(normaliseCaptureSummary),
    documents: list(raw.documents).map((d) => {
      const doc = d as Raw;
      return {
        id: str(doc.id),
        name: str(doc.name),
        file_type: str(doc.file_type),
        file_size: num(doc.file_size),
        source: str(doc.source) ?? 'upload',
        external_ref: str(doc.external_ref),
      };
    }),
  };
}
