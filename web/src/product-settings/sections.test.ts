import { describe, expect, it } from 'vitest';
import {
  badOpeningDays,
  consentFailureKey,
  distributorProfilePatch,
  emailChangeProblem,
  sponsorshipHistoryPath,
  equisoftJournalPath,
  eventTypeConfigPatch,
  groupSections,
  invoicesPath,
  mergeEquisoftSync,
  nextInvoiceCursor,
  nextActionsOffset,
  normalisePreferences,
  portalAddress,
  readOpeningHours,
  sectionTarget,
  tagNameProblem,
  templateActions,
  testSmsNumber,
  toggleRepCode,
  type EquisoftSync,
} from './sections';

describe('the Equisoft synchronisation state', () => {
  const cached: EquisoftSync = { status: 'running', processed: 10, total: 100, last_sync_at: '2026-04-01T08:00:00Z', error: null, progress_seen_at: 1_000 };
  it.each<[string, EquisoftSync | undefined, unknown, EquisoftSync | undefined]>([
    ['progress is merged and stamped', cached, { type: 'refresh_notification', instance_type: 'equisoft_sync_update', data: { processed: 40 } }, { ...cached, processed: 40, progress_seen_at: 5_000 }],
    ['a state under "state" is read too', cached, { instance_type: 'equisoft_sync_update', state: { status: 'done', processed: 100 } }, { ...cached, status: 'done', processed: 100, progress_seen_at: 5_000 }],
    ['a change without progress keeps the last stamp', cached, { data: { status: 'failed', error: 'token expired' } }, { ...cached, status: 'failed', error: 'token expired' }],
    ['nothing cached: the update is the state', undefined, { data: { status: 'running', processed: 1, total: 3 } }, { status: 'running', processed: 1, total: 3, progress_seen_at: 5_000 }],
    ['an update that cannot be read changes nothing', cached, { data: { status: 7 } }, cached],
    ['nothing cached and nothing readable stays unknown', undefined, { data: { processed: 'x' } }, undefined],
    ['a stamp sent by the cloud is not taken', cached, { data: { status: 'running', progress_seen_at: 99 } }, { ...cached }],
  ])('%s', (_name, before, update, expected) => {
    expect(mergeEquisoftSync(before, update, 5_000)).toEqual(expected);
  });
});

describe('opening hours', () => {
  it('reads every weekday, a day that cannot be read as closed', () => {
    const hours = readOpeningHours({ monday: { open: true, start: '08:30', end: '17:00' }, tuesday: { open: true, start: '8:30', end: '17:00' }, friday: 'closed' });
    expect(hours.monday).toEqual({ open: true, start: '08:30', end: '17:00' });
    expect(hours.tuesday.open).toBe(false);
    expect(hours.friday.open).toBe(false);
    expect(Object.keys(readOpeningHours(null))).toHaveLength(7);
  });

  it('finds the open days whose end is not after their start', () => {
    const hours = readOpeningHours({});
    hours.monday = { open: true, start: '09:00', end: '17:00' };
    hours.tuesday = { open: true, start: '17:00', end: '09:00' };
    hours.wednesday = { open: true, start: '10:00', end: '10:00' };
    hours.thursday = { open: false, start: '18:00', end: '08:00' };
    hours.friday = { open: true, start: '', end: '17:00' };
    expect(badOpeningDays(hours)).toEqual(['tuesday', 'wednesday', 'friday']);
  });
});

describe('operation notification preferences', () => {
  it.each<[string, Parameters<typeof normalisePreferences>[0], ReturnType<typeof normalisePreferences>]>([
    ['known transitions, each once, in their order', { enabled: true, digest_frequency_hours: 24, transitions: ['split', 'assigned', 'split', 'teleported'] }, { enabled: true, digest_frequency_hours: 24, transitions: ['assigned', 'split'] }],
    ['a digest beyond a week is capped', { enabled: true, digest_frequency_hours: 1000, transitions: null }, { enabled: true, digest_frequency_hours: 168, transitions: [] }],
    ['no digest given', { enabled: false, digest_frequency_hours: null, transitions: [] }, { enabled: false, digest_frequency_hours: 0, transitions: [] }],
  ])('%s', (_name, prefs, expected) => {
    expect(normalisePreferences(prefs)).toEqual(expected);
  });

  it('a digest typed as nothing or garbage is no digest', () => {
    expect(normalisePreferences({ enabled: true, digest_frequency_hours: Number.NaN }).digest_frequency_hours).toBe(0);
  });
});

describe('e-mail change', () => {
  it.each([
    ['ada@example.test', 'new@example.test', null],
    ['ada@example.test', ' ADA@example.test ', 'settings_email_same'],
    ['ada@example.test', 'not an address', 'settings_email_invalid'],
    ['ada@example.test', 'a@b@c', 'settings_email_invalid'],
    ['ada@example.test', '@example.test', 'settings_email_invalid'],
  ])('%s → %s', (current, next, problem) => {
    expect(emailChangeProblem(current, next)).toBe(problem);
  });
});

describe('sections', () => {
  it('groups its sections and opens only a section that exists', () => {
    expect(groupSections('team', undefined).map((s) => s.id)).toEqual(['team', 'members', 'partners', 'numbers', 'billing', 'investor-profile']);
    expect(groupSections('connections', undefined).map((s) => s.id)).toEqual(['sharepoint', 'facebook', 'equisoft', 'assistant']);
    expect(sectionTarget('equisoft', undefined)).toEqual({ group: 'connections', section: 'equisoft' });
    expect(sectionTarget('galaxy', undefined)).toBeNull();
  });

  it.each<[string, Record<string, unknown> | undefined, boolean]>([
    ['content management and the connector', { is_cms_enabled: true, enabled_connectors: ['equisoft', 'viefund'] }, true],
    ['the connector without content management', { is_cms_enabled: false, enabled_connectors: ['viefund'] }, false],
    ['content management without the connector', { is_cms_enabled: true, enabled_connectors: ['equisoft'] }, false],
    ['no connectors listed', { is_cms_enabled: true, enabled_connectors: null }, false],
    ['no team read yet', undefined, false],
  ])('Viefund is offered with %s: %s', (_name, team, offered) => {
    expect(groupSections('connections', team as Parameters<typeof groupSections>[1]).some((s) => s.id === 'viefund')).toBe(offered);
    expect(sectionTarget('viefund', team as Parameters<typeof groupSections>[1]) !== null).toBe(offered);
  });
});

describe('text-message numbers', () => {
  it.each<[string, string | null]>([
    ['+1 (514) 555-0101', '+15145550101'],
    [' +33.1.23.45.67.89 ', '+33123456789'],
    ['5145550101', null],
    ['+0514555010', null],
    ['+1 514 555 0101 ext 2', null],
    ['+1234567', null],
    ['+1234567890123456', null],
  ])('a test message to %s goes to %s', (typed, sent) => {
    expect(testSmsNumber(typed)).toBe(sent);
  });
});

describe('billing', () => {
  const invoice = (id: string) => ({ id, number: null, created: null, total: null, currency: null, status: null, pdf_url: null });
  it.each<[string, Parameters<typeof nextInvoiceCursor>[0], string | null]>([
    ['more after a full page: its last invoice', { data: [invoice('in_1'), invoice('in_2')], has_more: true }, 'in_2'],
    ['the last page', { data: [invoice('in_3')], has_more: false }, null],
    ['more announced on an empty page stops', { data: [], has_more: true }, null],
    ['nothing said about more stops', { data: [invoice('in_4')] }, null],
  ])('%s', (_name, page, cursor) => {
    expect(nextInvoiceCursor(page)).toBe(cursor);
  });

  it('asks for the page after the cursor, encoded', () => {
    expect(invoicesPath(null)).toBe('/billing/invoices/?limit=10');
    expect(invoicesPath('in_2')).toBe('/billing/invoices/?limit=10&starting_after=in_2');
    expect(invoicesPath('in 2&x=1')).toBe('/billing/invoices/?limit=10&starting_after=in%202%26x%3D1');
  });

  it.each<[unknown, string | null]>([
    [{ url: 'https://billing.example.test/session/abc' }, 'https://billing.example.test/session/abc'],
    [{ url: 'HTTPS://billing.example.test/s' }, 'HTTPS://billing.example.test/s'],
    [{ url: 'http://billing.example.test/session/abc' }, null],
    [{ url: 'javascript:alert(1)' }, null],
    [{ url: 'https://billing.example.test/a b' }, null],
    [{ url: 42 }, null],
    [null, null],
  ])('the payment portal %j opens %s', (answer, opened) => {
    expect(portalAddress(answer)).toBe(opened);
  });
});

describe('AI consent', () => {
  it.each<[number | undefined, string]>([
    [503, 'assistant_consent_not_configured'],
    [502, 'assistant_consent_unavailable'],
    [504, 'assistant_consent_unavailable'],
    [500, 'assistant_consent_error'],
    [undefined, 'assistant_consent_error'],
  ])('a refusal with status %s shows %s', (status, key) => {
    expect(consentFailureKey(status)).toBe(key);
  });
});

describe('Viefund rep codes', () => {
  const offered = ['R1', 'R2', 'R3'];
  it.each<[string, string[], string, boolean, string[]]>([
    ['ticked: kept in the order offered', ['R3'], 'R1', true, ['R1', 'R3']],
    ['ticked twice: once', ['R1'], 'R1', true, ['R1']],
    ['unticked', ['R1', 'R2'], 'R1', false, ['R2']],
    ['a kept code no longer offered stays, after the others', ['R9', 'R2'], 'R3', true, ['R2', 'R3', 'R9']],
  ])('%s', (_name, kept, code, on, expected) => {
    expect(toggleRepCode(offered, kept, code, on)).toEqual(expected);
  });
});

describe('investor profiles', () => {
  it.each<[string | null, string[]]>([
    ['draft', ['publish', 'duplicate']],
    ['published', ['archive', 'duplicate']],
    ['archived', ['duplicate']],
    [null, ['duplicate']],
  ])('a %s template offers %j', (status, actions) => {
    expect(templateActions(status)).toEqual(actions);
  });

  const action = (id: string) => ({ id, kind: null, status: null, scheduled_for: null, contact_name: null });
  it.each<[string, Parameters<typeof nextActionsOffset>[0], number, number | undefined]>([
    ['the next page starts after the rows read', { count: 45, next: '/investor-profile-actions/?offset=20', previous: null, results: Array.from({ length: 20 }, (_, i) => action(`a${i}`)) }, 0, 20],
    ['from a later page', { count: 45, next: 'x', previous: 'y', results: [action('a'), action('b')] }, 20, 22],
    ['the last page', { count: 45, next: null, previous: 'y', results: [action('a')] }, 40, undefined],
    ['a next link on an empty page stops', { count: 45, next: 'x', previous: null, results: [] }, 40, undefined],
  ])('%s', (_name, page, offset, next) => {
    expect(nextActionsOffset(page, offset)).toBe(next);
  });
});

describe('operation tags', () => {
  const tags = [
    { id: 't1', name: 'Urgent' },
    { id: 't2', name: 'New client ' },
  ];
  it.each<[string, string | undefined, string | null]>([
    ['Transfer', undefined, null],
    ['  urgent ', undefined, 'settings_tag_taken'],
    ['new client', undefined, 'settings_tag_taken'],
    ['URGENT', 't1', null],
    ['   ', undefined, 'settings_tag_empty'],
  ])('%j (as %s) → %s', (name, self, problem) => {
    expect(tagNameProblem(name, tags, self)).toBe(problem);
  });

  it('are a section for distributors only', () => {
    expect(groupSections('team', { team_type: 'distributor', has_a_facebook_page: false }).some((s) => s.id === 'operation-tags')).toBe(true);
    expect(groupSections('team', { team_type: 'advisor', has_a_facebook_page: false }).some((s) => s.id === 'operation-tags')).toBe(false);
    expect(sectionTarget('operation-tags', undefined)).toBeNull();
  });
});

describe('the Equisoft journal and event types', () => {
  it.each<[string, string, number, boolean, string]>([
    ['the first page', 'T1', 0, false, '/teams/T1/equisoft-journal/?limit=20&offset=0'],
    ['a later page of failures only', 'T1', 40, true, '/teams/T1/equisoft-journal/?limit=20&offset=40&level=error'],
    ['the team id is escaped, a bad offset made whole and not negative', 'a/b', -3.5, false, '/teams/a%2Fb/equisoft-journal/?limit=20&offset=0'],
  ])('journal path: %s', (_name, team, offset, failed, path) => {
    expect(equisoftJournalPath(team, offset, failed)).toBe(path);
  });

  const offered = ['meeting', 'call', 'review'];
  it.each<[string, { enabled_event_types?: string[] | null; default_event_type?: string | null }, string, boolean, ReturnType<typeof eventTypeConfigPatch>]>([
    ['ticking keeps the order offered', { enabled_event_types: ['review'], default_event_type: 'review' }, 'meeting', true, { enabled_event_types: ['meeting', 'review'], default_event_type: 'review' }],
    ['nothing stored yet', {}, 'call', true, { enabled_event_types: ['call'], default_event_type: null }],
    ['unticking the default drops it', { enabled_event_types: ['call', 'review'], default_event_type: 'call' }, 'call', false, { enabled_event_types: ['review'], default_event_type: null }],
    ['a type no longer offered is kept', { enabled_event_types: ['gone', 'call'], default_event_type: 'gone' }, 'meeting', true, { enabled_event_types: ['meeting', 'call', 'gone'], default_event_type: 'gone' }],
    ['ticking twice stores it once', { enabled_event_types: ['call'] }, 'call', true, { enabled_event_types: ['call'], default_event_type: null }],
  ])('configuration sent: %s', (_name, config, type, on, sent) => {
    expect(eventTypeConfigPatch(offered, config, type, on)).toEqual(sent);
  });
});

describe('the distributor profile and sponsorship', () => {
  const stored = { display_name: 'North Funds', contact_email: 'desk@north.example', phone: null, website: 'https://north.example', description: '' };
  const form = { display_name: 'North Funds', contact_email: 'desk@north.example', phone: '', website: 'https://north.example', description: '' };
  it.each<[string, Partial<typeof form>, object]>([
    ['nothing changed sends nothing', {}, {}],
    ['spaces around an unchanged value are no change', { display_name: '  North Funds ' }, {}],
    ['a changed member is sent trimmed, alone', { phone: ' +1 514 555 0100 ' }, { phone: '+1 514 555 0100' }],
    ['an emptied member is sent as null', { website: '  ' }, { website: null }],
    ['several changes go together', { display_name: 'North', description: 'Funds for all' }, { display_name: 'North', description: 'Funds for all' }],
  ])('profile sent: %s', (_name, changes, sent) => {
    expect(distributorProfilePatch(stored, { ...form, ...changes })).toEqual(sent);
  });

  it.each<[string, number, string]>([
    ['T1', 0, '/teams/T1/sponsorship-history/?limit=20&offset=0'],
    ['T1', 20, '/teams/T1/sponsorship-history/?limit=20&offset=20'],
    ['a b', -1, '/teams/a%20b/sponsorship-history/?limit=20&offset=0'],
  ])('history of %s from %i', (team, offset, path) => {
    expect(sponsorshipHistoryPath(team, offset)).toBe(path);
  });
});
