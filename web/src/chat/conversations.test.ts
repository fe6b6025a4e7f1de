import { describe, expect, it } from 'vitest';
import { normaliseConversation, subjectLink } from './conversations';

describe('conversation directory entries', () => {
  it('reads the alternative member names and the subject and recap only when set', () => {
    const a = normaliseConversation({ conversation_id: 'c1', recap_title: 'Plan', updated_at: 'x', current_agent_id: 'ag', memory_scope: 'team', subject_kind: 'project', subject_id: 7 });
    expect(a).toMatchObject({ id: 'c1', title: 'Plan', updatedAt: 'x', agentId: 'ag', memoryScope: 'team', subject: { kind: 'project', id: '7' }, recap: { title: 'Plan' } });
    const b = normaliseConversation({ id: 'c2', first_message: 'Hi', memory_scope: 'galaxy', subject_kind: 'project' });
    expect(b).toMatchObject({ title: 'Hi', memoryScope: null, subject: null, recap: null, chatMode: 'agent' });
  });
});

describe('subject links', () => {
  const base = 'https://app.zarn.dev/api';
  it.each<[string, { kind: string; id: string; parent?: string | null }, string | null]>([
    ['a project', { kind: 'project', id: 'p 1' }, 'https://app.zarn.dev/projects?project=p%201'],
    ['a canvas is a note page', { kind: 'canvas', id: 'c1' }, 'https://app.zarn.dev/notes?canvas=c1'],
    ['a dataset is a table', { kind: 'dataset', id: 'd1' }, 'https://app.zarn.dev/tables?table=d1'],
    ['a document', { kind: 'document', id: 'x' }, 'https://app.zarn.dev/documents?doc=x'],
    ['a scheduled task', { kind: 'scheduled_task', id: 's' }, 'https://app.zarn.dev/scheduled-tasks?task=s'],
    ['a to-do on its own', { kind: 'todo', id: 't' }, 'https://app.zarn.dev/todos?selected=t'],
    ['a to-do on a board', { kind: 'todo', id: 't', parent: 'b' }, 'https://app.zarn.dev/boards?board=b&card=t'],
    ['a workflow', { kind: 'workflow', id: 'w' }, 'https://app.zarn.dev/workflows?id=w'],
    ['an unknown kind', { kind: 'galaxy', id: 'g' }, null],
  ])('%s', (_name, subject, expected) => {
    expect(subjectLink(base, subject)).toBe(expected);
  });
});
