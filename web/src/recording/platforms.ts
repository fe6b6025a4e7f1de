// Meeting platforms: names, join names, and how an address or a detector name maps to one.

export type MeetingPlatform = 'zoom' | 'teams' | 'meet' | 'webex' | 'jitsi' | 'other';

export const platformNames: Record<MeetingPlatform, { name: string | null; joinName: string | null }> = {
  zoom: { name: 'Zoom', joinName: 'Zoom' },
  teams: { name: 'Teams', joinName: 'Teams' },
  meet: { name: 'Meet', joinName: 'Google Meet' },
  webex: { name: 'Webex', joinName: null },
  jitsi: { name: 'Jitsi', joinName: null },
  other: { name: null, joinName: null },
};

/** By substring, in this order: Zoom, Google Meet, Teams (business and personal), Webex, Jitsi. */
export function platformOfUrl(url: string): MeetingPlatform {
  const lower = url.toLowerCase();
  if (lower.includes('zoom.us') || lower.includes('zoomgov.com')) return 'zoom';
  if (lower.includes('meet.google.com')) return 'meet';
  if (lower.includes('teams.microsoft.com') || lower.includes('teams.live.com')) return 'teams';
  if (lower.includes('webex.com')) return 'webex';
  if (lower.includes('meet.jit.si')) return 'jitsi';
  return 'other';
}

/** The detector's platform name (case-insensitive, trimmed). */
export function platformOfDetectorName(name: string | null | undefined): MeetingPlatform {
  switch ((name ?? '').trim().toLowerCase()) {
    case 'microsoft teams':
      return 'teams';
    case 'zoom':
      return 'zoom';
    case 'google meet':
      return 'meet';
    case 'webex':
      return 'webex';
    case 'jitsi meet':
      return 'jitsi';
    default:
      return 'other';
  }
}
