import { describe, expect, it } from 'vitest';
import { checkRecordWorkspace, EXAMPLE_WORKSPACE_ID, exampleAnswer, exampleRecords, nextStep, pressingToday, reconcileDraft, reviewChange, reviewSteps, type Draft } from './compliance';

describe('the example workspace', () => {
  it.each<[string, string, Record<string, unknown>]>([
    ['a first page of 25 by default', '/compliance/actions/?page=1', { count: 5, next: null, previous: null }],
    ['a page size is kept', '/compliance/actions/?page=2&page_size=2', { count: 5, next: 3, previous: 1 }],
    ['at most 100 a page', '/compliance/documents/?page=1&page_size=1000', { count: 3, next: null }],
  ])('%s', (_name, path, expected) => {
    expect(exampleAnswer(path)).toMatchObject(expected);
  });

  it('pages with the asked size', () => {
    const second = exampleAnswer('/compliance/actions/?page=2&page_size=2') as { results: Array<{ id: string }> };
    expect(second.results.map((r) => r.id)).toEqual(['example-actions-3', 'example-actions-4']);
  });

  it('serves its records and their history, and nothing else', () => {
    expect(exampleAnswer('/compliance/flags/example-flags-1/')).toMatchObject({ title: 'Client files kept past their term', workspace_id: EXAMPLE_WORKSPACE_ID });
    expect(exampleAnswer('/compliance/flags/example-flags-1/history/?page=1')).toMatchObject({ count: 1 });
    for (const path of ['/compliance/flags/nope/', '/compliance/galaxies/', '/zarn/compliance/ask/', '/compliance/tool-references/?page=1'])
      expect(() => exampleAnswer(path)).toThrow('Not found in the example');
  });
});

describe('record reads', () => {
  it.each([
    ['actions', 'Selected record belongs to another cabinet'],
    ['tools', 'Assessment belongs to another cabinet'],
  ] as const)('a %s record of another workspace is refused', (kind, message) => {
    expect(() => checkRecordWorkspace(kind, { id: 'x', workspace_id: 'other' }, 'mine')).toThrow(message);
    expect(checkRecordWorkspace(kind, exampleRecords.actions[0]!, EXAMPLE_WORKSPACE_ID)).toBe(exampleRecords.actions[0]);
  });
});

describe('unsaved drafts', () => {
  const draft: Draft = { version: 3, base: { title: 'Old', notes: 'a' }, changes: { title: 'New', notes: 'b' } };
  it.each<[string, { version: number; fields: Record<string, unknown> }, Draft | null]>([
    ['the same version keeps the draft', { version: 3, fields: { title: 'Old', notes: 'a' } }, draft],
    ['a newer version that changed nothing of the draft keeps its changes', { version: 4, fields: { title: 'Old', notes: 'a', status: 'done' } }, { version: 4, base: { title: 'Old', notes: 'a' }, changes: { title: 'New', notes: 'b' } }],
    ['a field changed on both sides is dropped, the rest merged', { version: 4, fields: { title: 'Theirs', notes: 'a' } }, { version: 4, base: { notes: 'a' }, changes: { notes: 'b' } }],
    ['a newer version that already holds the changes discards the draft', { version: 5, fields: { title: 'New', notes: 'b' } }, null],
    ['every change conflicting discards the draft', { version: 4, fields: { title: 'X', notes: 'Y' } }, null],
  ])('%s', (_name, stored, expected) => {
    expect(reconcileDraft(draft, stored)).toEqual(expected);
  });

  it('a draft without changes is discarded', () => {
    expect(reconcileDraft({ version: 1, base: {}, changes: {} }, { version: 1, fields: {} })).toBeNull();
  });
});

describe('the review workflow', () => {
  const record = (review_status: string | null, extra: Record<string, unknown> = {}) => ({ review_status, approver_ids: ['boss'], submitted_by: 'ada', version: 4, ...extra });
  it.each<[string, ReturnType<typeof record>, string, string[]]>([
    ['a draft is submitted by anyone', record(null), 'ada', ['submit']],
    ['an unknown status reads as a draft', record('weird'), 'boss', ['submit']],
    ['an approver decides on a record in review', record('in_review'), 'boss', ['approve', 'request_changes']],
    ['someone who is not an approver cannot', record('in_review'), 'grace', []],
    ['an approver cannot decide on their own submission', record('in_review', { submitted_by: 'boss' }), 'boss', []],
    ['changes asked: submitted again', record('changes_requested'), 'ada', ['submit']],
    ['approved: reopened as a draft', record('approved'), 'ada', ['reopen']],
  ])('%s', (_name, r, user, steps) => {
    expect(reviewSteps(r, user)).toEqual(steps);
  });

  it('sends the new status with the version it was taken on, and the decision with its comment', () => {
    expect(reviewChange(record('draft'), 'submit', 'ada')).toEqual({ review_status: 'in_review', version: 4 });
    expect(reviewChange(record('in_review'), 'request_changes', 'boss', ' Name the officer ')).toEqual({ review_status: 'changes_requested', version: 4, review_comment: 'Name the officer' });
    expect(reviewChange(record('in_review'), 'approve', 'ada')).toBeNull();
    expect(reviewChange(record('approved'), 'submit', 'ada')).toBeNull();
  });
});

describe('priorities', () => {
  const p = (id: string, due_date: string | null, status = 'todo', rank: number | null = null) => ({ id, title: id, due_date, status, rank });
  const list = [p('later', '2026-05-02'), p('done', '2026-04-01', 'done'), p('today', '2026-04-30T09:00:00Z', 'todo', 2), p('late', '2026-04-10'), p('today-first', '2026-04-30', 'in_progress', 1), p('undated', null, 'todo', 0)];

  it('pressing today: open ones due today or before, the most overdue first', () => {
    expect(pressingToday(list, '2026-04-30').map((x) => x.id)).toEqual(['late', 'today-first', 'today']);
    expect(pressingToday(list, '2026-04-09')).toEqual([]);
  });

  it('the next step is the most urgent open one, undated ones last', () => {
    expect(nextStep(list)?.id).toBe('late');
    expect(nextStep([p('undated', null), p('x', null, 'done')])?.id).toBe('undated');
    expect(nextStep([p('x', '2026-01-01', 'done')])).toBeNull();
  });

  it('the example workspace serves its open actions as priorities with due days', () => {
    const page = exampleAnswer('/compliance/priorities/?page=1&page_size=100') as { results: Array<{ due_date: string; kind: string; record_id: string }> };
    expect(page.results.length).toBeGreaterThan(0);
    for (const entry of page.results) expect(entry).toMatchObject({ kind: 'actions', due_date: expect.stringMatching(/^\d{4}-\d{2}-\d{2}$/) });
  });
});
