import { describe, expect, it } from 'vitest';
import { conflictListSchema, conflictProgress, groupsAfterMerge, planMerge, planUnmerge, recordTabs, shownTab, sourceChanges, type ConflictGroup } from './contacts';

const contact = (id: string, first_name = id) => ({ id, first_name, last_name: null, company_name: null, email: null, phone_number: null, updated_at: null, sync_state: null });
const group = (id: string, ...ids: string[]): ConflictGroup => ({ id, key: null, contacts: ids.map((c) => contact(c)) });

describe('duplicate detection progress', () => {
  it.each<[string, Record<string, unknown> | null, { running: boolean; processed: number; total: number; percent: number }]>([
    ['a status read under way', { status: 'running', processed: 25, total: 200 }, { running: true, processed: 25, total: 200, percent: 12 }],
    ['a realtime message carries its members under data', { type: 'conflict_index_progress', data: { status: 'running', processed: 199, total: 200 } }, { running: true, processed: 199, total: 200, percent: 99 }],
    ['more processed than the total is capped', { status: 'done', processed: 250, total: 200 }, { running: false, processed: 200, total: 200, percent: 100 }],
    ['no total shows 0 %', { status: 'pending', processed: 5 }, { running: true, processed: 0, total: 0, percent: 0 }],
    ['negative or non-numeric counts read as 0', { status: 'running', processed: -3, total: 'many' }, { running: true, processed: 0, total: 0, percent: 0 }],
    ['nothing known', null, { running: false, processed: 0, total: 0, percent: 0 }],
  ])('%s', (_name, source, expected) => {
    expect(conflictProgress(source)).toEqual(expected);
  });
});

describe('merging a group', () => {
  const g = group('g1', 'a', 'b', 'c');
  it.each<[string, string[], string | null, ReturnType<typeof planMerge>]>([
    ['all chosen, the first kept by default', ['c', 'a', 'b'], null, { ok: true, body: { primary: 'a', contacts: ['a', 'b', 'c'] } }],
    ['two chosen with the kept one among them', ['b', 'c'], 'c', { ok: true, body: { primary: 'c', contacts: ['b', 'c'] } }],
    ['one chosen is refused', ['a'], null, { ok: false, reason: 'contact_merge_need_two' }],
    ['an id from another group does not count', ['a', 'zz'], null, { ok: false, reason: 'contact_merge_need_two' }],
    ['the kept one must be chosen', ['a', 'b'], 'c', { ok: false, reason: 'contact_merge_primary' }],
  ])('%s', (_name, chosen, primary, expected) => {
    expect(planMerge(g, chosen, primary)).toEqual(expected);
  });

  it('leaves the kept contact (as merged) and drops groups left with one', () => {
    const groups = [group('g1', 'a', 'b', 'c'), group('g2', 'd', 'e')];
    const merged = { ...contact('a'), email: 'a@example.test' };
    expect(groupsAfterMerge(groups, 'g1', { primary: 'a', contacts: ['a', 'b'] }, merged)).toEqual([
      { id: 'g1', key: null, contacts: [merged, contact('c')] },
      groups[1],
    ]);
    expect(groupsAfterMerge(groups, 'g2', { primary: 'e', contacts: ['d', 'e'] }).map((g) => g.id)).toEqual(['g1']);
  });
});

describe('splitting a merged contact back', () => {
  const sources = [{ id: 's1' }, { id: 's2' }];
  it.each<[string, string[], ReturnType<typeof planUnmerge>]>([
    ['the chosen sources, in their order', ['s2', 's1'], { ok: true, body: { contacts: ['s1', 's2'] } }],
    ['one of them', ['s2'], { ok: true, body: { contacts: ['s2'] } }],
    ['none chosen is refused', [], { ok: false, reason: 'contact_unmerge_none' }],
    ['ids that are not its sources are refused', ['x'], { ok: false, reason: 'contact_unmerge_none' }],
  ])('%s', (_name, chosen, expected) => {
    expect(planUnmerge(sources, chosen)).toEqual(expected);
  });
});

describe('reads', () => {
  it('takes a page or a list of groups, and refuses a group without its contacts', () => {
    const g = { id: 7, key: 'Ada', contacts: [{ id: 1, first_name: 'Ada' }] };
    expect(conflictListSchema.parse({ count: 1, results: [g] })[0]!.id).toBe('7');
    expect(conflictListSchema.parse([g])[0]!.contacts[0]!.id).toBe('1');
    expect(() => conflictListSchema.parse([{ id: 1, key: 'Ada' }])).toThrow();
  });
});

describe('a source edit', () => {
  const source = { id: 's', name: 'CRM', source_type: 'crm', is_active: true, last_sync_at: null, status: null };
  it.each<[string, { name: string; is_active: boolean }, ReturnType<typeof sourceChanges>]>([
    ['only what changed', { name: ' CRM ', is_active: false }, { ok: true, body: { is_active: false } }],
    ['a new name, trimmed', { name: ' Office CRM ', is_active: true }, { ok: true, body: { name: 'Office CRM' } }],
    ['a blank name is refused', { name: '  ', is_active: true }, { ok: false, reason: 'contact_source_name_required' }],
  ])('%s', (_name, form, expected) => {
    expect(sourceChanges(source, form)).toEqual(expected);
  });
});

describe('record tabs', () => {
  it('has the investor profile only with its flag, and a kept tab the team lost opens as info', () => {
    expect(recordTabs({ is_investor_profile_enabled: true })).toContain('investor');
    const without = recordTabs({ is_investor_profile_enabled: false });
    expect(without).toEqual(['info', 'signatures', 'documents', 'actions', 'dashboard']);
    expect(recordTabs(undefined)).toEqual(without);
    expect(shownTab('investor', without)).toBe('info');
    expect(shownTab('documents', without)).toBe('documents');
  });
});
