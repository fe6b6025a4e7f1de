// The to-do list: open and completed rows, adding, editing and deleting.
import { useEffect, useMemo, useState } from 'react';
import type { EdgeApi } from '../api/edge-api';
import { errorText } from '../api/errors';
import { t } from '../i18n';
import { LoadError, LoadingPanel, ModalDialog, useStore } from '../ui/components';
import { addTag, rowFacts, TodoList, type Priority, type Todo } from './todos';

export function TodosScreen({ api }: { api: EdgeApi }) {
  const list = useMemo(() => new TodoList(api), [api]);
  const view = useStore((l) => list.subscribe(l), () => list.view);
  const [title, setTitle] = useState('');
  const [editing, setEditing] = useState<Todo | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => void list.load(), [list]);

  const add = async () => {
    try {
      await list.add(title);
      setTitle('');
    } catch (error) {
      setFailure(errorText(error));
    }
  };

  if (!view.loaded) return <LoadingPanel />;
  const open = view.todos.filter((todo) => !todo.completed);
  const done = view.todos.filter((todo) => todo.completed);
  return (
    <div className="screen todos-screen">
      <section className="detail">
        <h2>{t('todos.title')}</h2>
        <form
          className="todo-add"
          onSubmit={(event) => {
            event.preventDefault();
            void add();
          }}
        >
          <input className="text-input" value={title} onChange={(event) => setTitle(event.target.value)} placeholder={t('todos.add_placeholder')} aria-label={t('todos.add_placeholder')} />
          <button className="button small primary" type="submit" disabled={title.trim() === ''}>
            {t('todos.add')}
          </button>
        </form>
        {view.error && <LoadError text={t('todos.load_failed')} onRetry={() => void list.load()} />}
        {failure && <p className="error-text">{failure}</p>}
        <h3 className="item-meta">{t('todos.count', { count: open.length })}</h3>
        {open.length === 0 && <div className="empty">{t('todos.empty')}</div>}
        {open.map((todo) => (
          <TodoRow key={todo.id} todo={todo} list={list} onEdit={setEditing} />
        ))}
        {done.length > 0 && <h3 className="item-meta">{t('todos.completed')}</h3>}
        {done.map((todo) => (
          <TodoRow key={todo.id} todo={todo} list={list} onEdit={setEditing} />
        ))}
      </section>
      {editing && <TodoEditor todo={editing} list={list} onClose={() => setEditing(null)} />}
    </div>
  );
}

function TodoRow({ todo, list, onEdit }: { todo: Todo; list: TodoList; onEdit: (todo: Todo) => void }) {
  const facts = rowFacts(todo, new Date());
  return (
    <div className="card item-card todo-row" data-testid="todo" data-completed={todo.completed}>
      <div className="item-row">
        <input type="checkbox" checked={todo.completed} aria-label={todo.title} onChange={() => void list.toggle(todo.id)} />
        <button className="link-button item-title" onClick={() => onEdit(todo)}>
          {todo.title}
        </button>
        {facts.priority && <span className="chip">{t(`todos.priority_${facts.priority}`)}</span>}
        {todo.due_date && (
          <span className="chip" data-tone={facts.overdue ? 'error' : undefined}>
            {facts.overdue ? t('todos.overdue') : todo.due_date}
          </span>
        )}
        {facts.hasNotes && <span className="chip" title={t('todos.has_notes')}>✎</span>}
        {facts.tags.map((tag) => (
          <span key={tag} className="chip">
            {tag}
          </span>
        ))}
        {facts.moreTags > 0 && <span className="chip">{t('todos.more_tags', { n: facts.moreTags })}</span>}
      </div>
    </div>
  );
}

function TodoEditor({ todo, list, onClose }: { todo: Todo; list: TodoList; onClose: () => void }) {
  const [title, setTitle] = useState(todo.title);
  const [notes, setNotes] = useState(todo.notes ?? '');
  const [priority, setPriority] = useState<Priority>(todo.priority);
  const [due, setDue] = useState(todo.due_date ?? '');
  const [tags, setTags] = useState(todo.tags);
  const [tag, setTag] = useState('');
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    try {
      await list.edit(todo.id, { title, notes, priority, due_date: due === '' ? null : due, tags });
      onClose();
    } catch (thrown) {
      setError(errorText(thrown));
    }
  };
  const remove = async () => {
    try {
      await list.remove(todo.id);
      onClose();
    } catch (thrown) {
      setError(errorText(thrown));
    }
  };
  return (
    <ModalDialog open title={t('todos.edit')} onClose={onClose}>
      <label className="field">
        <span>{t('todos.title_label')}</span>
        <input className="text-input" value={title} onChange={(event) => setTitle(event.target.value)} />
      </label>
      <label className="field">
        <span>{t('todos.notes')}</span>
        <textarea className="text-input" value={notes} placeholder={t('todos.notes_placeholder')} onChange={(event) => setNotes(event.target.value)} />
      </label>
      <label className="field">
        <span>{t('todos.priority')}</span>
        <select value={priority} onChange={(event) => setPriority(event.target.value as Priority)}>
          {(['low', 'medium', 'high'] as const).map((value) => (
            <option key={value} value={value}>
              {t(`todos.priority_${value}`)}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span>{t('todos.due_date')}</span>
        <input className="text-input" type="date" value={due} onChange={(event) => setDue(event.target.value)} />
      </label>
      <div className="field">
        <span>{t('todos.tags')}</span>
        <div className="item-row">
          {tags.map((one) => (
            <button key={one} className="chip" onClick={() => setTags(tags.filter((x) => x !== one))}>
              {one} ×
            </button>
          ))}
          <input className="text-input" value={tag} placeholder={t('todos.tag_placeholder')} onChange={(event) => setTag(event.target.value)} />
          <button
            className="button small"
            onClick={() => {
              setTags(addTag(tags, tag));
              setTag('');
            }}
          >
            {t('todos.add_tag')}
          </button>
        </div>
      </div>
      {error && <p className="error-text">{error}</p>}
      <div className="dialog-actions">
        <button className="button small" onClick={() => void remove()}>
          {t('todos.delete')}
        </button>
        <button className="button small" onClick={onClose}>
          {t('todos.cancel')}
        </button>
        <button className="button small primary" onClick={() => void save()} disabled={title.trim() === ''}>
          {t('todos.save')}
        </button>
      </div>
    </ModalDialog>
  );
}
