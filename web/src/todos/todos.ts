// The to-do list of the edge API: open and completed rows, completion applied at once and reverted
// when the cloud refuses it, and the editing rules.
import { readAnswer } from '../chat/services';

export type Priority = 'low' | 'medium' | 'high';

export interface Todo {
  id: string;
  title: string;
  completed: boolean;
  priority: Priority;
  due_date: string | null;
  notes: string | null;
  tags: string[];
}

type Json = Record<string, unknown>;

export function normaliseTodo(raw: Json): Todo {
  const priority = raw.priority === 'low' || raw.priority === 'high' ? raw.priority : 'medium';
  return {
    id: String(raw.id ?? ''),
    title: typeof raw.title === 'string' ? raw.title : '',
    completed: raw.completed === true,
    priority,
    due_date: typeof raw.due_date === 'string' && raw.due_date !== '' ? raw.due_date : null,
    notes: typeof raw.notes === 'string' && raw.notes !== '' ? raw.notes : null,
    tags: Array.isArray(raw.tags) ? raw.tags.filter((tag): tag is string => typeof tag === 'string') : [],
  };
}

/** The to-dos of an answer; one of another shape fails (the list shows the load error). */
export function readTodos(answer: unknown): Todo[] {
  return readAnswer(answer, ['items', 'todos'], 'the to-dos').list.map(normaliseTodo);
}

/** Adds a tag once (trimmed, blank ignored). */
export function addTag(tags: readonly string[], tag: string): string[] {
  const clean = tag.trim();
  return clean === '' || tags.includes(clean) ? [...tags] : [...tags, clean];
}

/** The change sent for an edit: empty notes go as null. */
export function editPatch(edit: { title: string; notes: string; priority: Priority; due_date: string | null; tags: string[] }) {
  return { title: edit.title.trim(), notes: edit.notes.trim() === '' ? null : edit.notes, priority: edit.priority, due_date: edit.due_date, tags: edit.tags };
}

/** What a row shows: the priority unless medium, overdue, a notes mark, three tags and "+n". */
export function rowFacts(todo: Todo, now: Date) {
  const due = todo.due_date ? new Date(todo.due_date.length === 10 ? `${todo.due_date}T23:59:59` : todo.due_date) : null;
  return {
    priority: todo.priority === 'medium' ? null : todo.priority,
    overdue: due !== null && !todo.completed && due.getTime() < now.getTime(),
    hasNotes: todo.notes !== null,
    tags: todo.tags.slice(0, 3),
    moreTags: Math.max(0, todo.tags.length - 3),
  };
}

export interface TodoApi {
  listTodos(): Promise<unknown>;
  createTodo(todo: Json): Promise<Json>;
  updateTodo(id: string, patch: Json): Promise<Json>;
  deleteTodo(id: string): Promise<unknown>;
}

export class TodoList {
  #todos: Todo[] = [];
  #listeners = new Set<() => void>();
  #error: string | null = null;
  #loaded = false;
  readonly #api: TodoApi;

  constructor(api: TodoApi) {
    this.#api = api;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  get view() {
    return { todos: this.#todos, error: this.#error, loaded: this.#loaded };
  }

  #set(todos: Todo[], error: string | null = this.#error): void {
    this.#todos = todos;
    this.#error = error;
    for (const listener of [...this.#listeners]) listener();
  }

  open(): Todo[] {
    return this.#todos.filter((t) => !t.completed);
  }

  done(): Todo[] {
    return this.#todos.filter((t) => t.completed);
  }

  async load(): Promise<void> {
    try {
      const todos = readTodos(await this.#api.listTodos());
      this.#loaded = true;
      this.#set(todos, null);
    } catch (error) {
      this.#loaded = true;
      this.#set(this.#todos, error instanceof Error ? error.message : String(error));
    }
  }

  async add(title: string): Promise<void> {
    const clean = title.trim();
    if (clean === '') return;
    const created = normaliseTodo(await this.#api.createTodo({ title: clean }));
    this.#set([created, ...this.#todos]);
  }

  /** Applied at once; put back as it was when the update fails. */
  async toggle(id: string): Promise<boolean> {
    const before = this.#todos.find((t) => t.id === id);
    if (!before) return false;
    const completed = !before.completed;
    this.#set(this.#todos.map((t) => (t.id === id ? { ...t, completed } : t)));
    try {
      await this.#api.updateTodo(id, { completed });
      return true;
    } catch (error) {
      this.#set(
        this.#todos.map((t) => (t.id === id ? { ...t, completed: before.completed } : t)),
        error instanceof Error ? error.message : String(error),
      );
      return false;
    }
  }

  async edit(id: string, edit: Parameters<typeof editPatch>[0]): Promise<void> {
    const answer = await this.#api.updateTodo(id, editPatch(edit));
    const updated = answer && typeof answer === 'object' && answer.id !== undefined ? normaliseTodo(answer) : null;
    this.#set(this.#todos.map((t) => (t.id === id ? (updated ?? { ...t, ...editPatch(edit) }) : t)));
  }

  async remove(id: string): Promise<void> {
    await this.#api.deleteTodo(id);
    this.#set(this.#todos.filter((t) => t.id !== id));
  }
}
