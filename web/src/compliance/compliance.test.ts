import { describe, expect, it } from 'vitest';
import { checkRecordWorkspace, EXAMPLE_WORKSPACE_ID, exampleAnswer, exampleRecords, reconcileDraft, type Draft } from './compliance';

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
