import { describe, expect, it, vi } from 'vitest';
import { addTag, editPatch, rowFacts, TodoList, normaliseTodo } from './todos';

const api = () => ({
  listTodos: vi.fn(async () => [
    { id: 'a', title: 'Call Ann', completed: false },
    { id: 'b', title: 'File taxes', completed: true },
  ]),
  createTodo: vi.fn(async (todo: Record<string, unknown>) => ({ id: 'n', ...todo })),
  updateTodo: vi.fn(async () => ({}) as Record<string, unknown>),
  deleteTodo: vi.fn(async () => undefined),
});

describe('the to-do list', () => {
  it('toggles at once and puts the row back when the update fails', async () => {
    const cloud = api();
    const list = new TodoList(cloud);
    await list.load();
    let release!: (error: Error) => void;
    cloud.updateTodo.mockReturnValueOnce(new Promise((_resolve, reject) => (release = reject)));
    const toggled = list.toggle('a');
    expect(list.done().map((t) => t.id)).toEqual(['a', 'b']);
    release(new Error('offline'));
    expect(await toggled).toBe(false);
    expect(list.open().map((t) => t.id)).toEqual(['a']);
    expect(list.view.error).toBe('offline');
    expect(cloud.updateTodo).toHaveBeenCalledWith('a', { completed: true });
  });

  it('adds with a title only, edits with empty notes as null, deletes the row', async () => {
    const cloud = api();
    const list = new TodoList(cloud);
    await list.load();
    await list.add('  Buy milk ');
    expect(cloud.createTodo).toHaveBeenCalledWith({ title: 'Buy milk' });
    await list.edit('a', { title: 'Call Ann', notes: '   ', priority: 'high', due_date: '2026-12-18', tags: ['x'] });
    expect(cloud.updateTodo).toHaveBeenLastCalledWith('a', { title: 'Call Ann', notes: null, priority: 'high', due_date: '2026-12-18', tags: ['x'] });
    await list.remove('b');
    expect(list.view.todos.map((t) => t.id)).toEqual(['n', 'a']);
  });

  it('adds a tag only once', () => {
    expect(addTag(['a'], ' a ')).toEqual(['a']);
    expect(addTag(['a'], ' ')).toEqual(['a']);
    expect(addTag(['a'], 'b')).toEqual(['a', 'b']);
    expect(editPatch({ title: ' t ', notes: 'n', priority: 'low', due_date: null, tags: [] }).notes).toBe('n');
  });

  it.each<[string, Record<string, unknown>, Partial<ReturnType<typeof rowFacts>>]>([
    ['medium priority is not shown', { priority: 'medium' }, { priority: null }],
    ['an unknown priority reads as medium', { priority: 'urgent' }, { priority: null }],
    ['high priority is shown', { priority: 'high' }, { priority: 'high' }],
    ['a past date is overdue', { due_date: '2026-12-16' }, { overdue: true }],
    ['today is not overdue', { due_date: '2026-12-17' }, { overdue: false }],
    ['a completed past date is not overdue', { due_date: '2026-12-01', completed: true }, { overdue: false }],
    ['three tags and "+n"', { tags: ['a', 'b', 'c', 'd', 'e'] }, { tags: ['a', 'b', 'c'], moreTags: 2 }],
    ['notes are marked', { notes: 'see mail' }, { hasNotes: true }],
  ])('a row: %s', (_name, raw, expected) => {
    expect(rowFacts(normaliseTodo({ id: 'x', title: 't', ...raw }), new Date('2026-12-17T12:00:00'))).toMatchObject(expected);
  });
});

describe('reading the to-dos', () => {
  it('fails on an answer of another shape instead of showing an empty list', async () => {
    const cloud = api();
    cloud.listTodos.mockResolvedValueOnce({ todos: 'later' } as never);
    const list = new TodoList(cloud);
    await list.load();
    expect(list.view.error).toBe('Unexpected answer for the to-dos.');
    expect(list.view.todos).toEqual([]);
  });
});
