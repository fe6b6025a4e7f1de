import { describe, expect, it } from 'vitest';
import { badOpeningDays, emailChangeProblem, groupSections, mergeEquisoftSync, normalisePreferences, readOpeningHours, sectionTarget, type EquisoftSync } from './sections';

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
    expect(groupSections('team', undefined).map((s) => s.id)).toEqual(['team', 'members', 'partners']);
    expect(sectionTarget('equisoft', undefined)).toEqual({ group: 'connections', section: 'equisoft' });
    expect(sectionTarget('galaxy', undefined)).toBeNull();
  });
});
