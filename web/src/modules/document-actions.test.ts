import { describe, expect, it } from 'vitest';
import { actionError, applyProgress, documentActionPageSchema, documentActionRights, progressPercent, type DocumentAction } from './document-actions';

const action = (fields: Partial<DocumentAction>): DocumentAction => ({ id: 'a1', status: 'running', progress: 0.2, ...fields }) as DocumentAction;

describe('a progress message', () => {
  it.each<[string, DocumentAction, Record<string, unknown>, Partial<DocumentAction>]>([
    ['moves a running action on', action({}), { type: 'document_action_progress', data: { document_action_id: 'a1', progress: 0.6, current_step: 'upload' } }, { status: 'running', progress: 0.6, current_step: 'upload' }],
    ['finishes it with its message', action({}), { data: { id: 'a1', status: 'completed', progress: 1, success_message: 'Archived' } }, { status: 'completed', progress: 1, success_message: 'Archived' }],
    ['leaves a finished action as it was', action({ status: 'completed', progress: 1 }), { data: { id: 'a1', status: 'running', progress: 0.1 } }, { status: 'completed', progress: 1 }],
    ['leaves a failed action as it was', action({ status: 'failed', error: 'No access' }), { data: { id: 'a1', status: 'completed' } }, { status: 'failed', error: 'No access' }],
    ['about another action changes nothing', action({}), { data: { id: 'a2', progress: 0.9 } }, { progress: 0.2 }],
    ['with the id at the top level', action({}), { action_id: 'a1', progress: 0.5 }, { progress: 0.5 }],
  ])('%s', (_name, known, message, expected) => {
    expect(applyProgress([known], message)[0]).toMatchObject(expected);
  });
});

describe('reading document actions', () => {
  it('takes a list or a page and refuses records without a status', () => {
    expect(documentActionPageSchema.parse({ results: [{ id: 7, status: 'pending' }] })).toMatchObject([{ id: '7', status: 'pending' }]);
    expect(documentActionPageSchema.parse([{ id: 'x', status: 'failed', error: { message: 'Denied' } }])).toHaveLength(1);
    expect(documentActionPageSchema.safeParse({ results: [{ id: 'x' }] }).success).toBe(false);
  });

  it.each<[string, { execute: boolean; cancel: boolean }]>([
    ['pending', { execute: true, cancel: false }],
    ['failed', { execute: true, cancel: false }],
    ['running', { execute: false, cancel: true }],
    ['queued', { execute: false, cancel: true }],
    ['completed', { execute: false, cancel: false }],
    ['cancelled', { execute: false, cancel: false }],
  ])('a %s action offers %o', (status, expected) => {
    expect(documentActionRights({ status })).toEqual(expected);
  });

  it.each<[number | null | undefined, number | null]>([
    [0.456, 46],
    [1, 100],
    [45, 45],
    [140, 100],
    [-3, 0],
    [null, null],
    [Number.NaN, null],
  ])('progress %s reads as %s %%', (progress, expected) => {
    expect(progressPercent(progress)).toBe(expected);
  });

  it.each<[DocumentAction['error'], string | null]>([
    ['Timed out', 'Timed out'],
    [{ message: 'No access' }, 'No access'],
    [{ detail: 'Quota' }, 'Quota'],
    [{}, null],
    ['', null],
    [null, null],
  ])('error %o reads as %s', (error, expected) => {
    expect(actionError(error)).toBe(expected);
  });
});
