import { describe, expect, it } from 'vitest';
import { invitable, normaliseMember } from './members';

describe('the members of a conversation', () => {
  it.each<[string, Record<string, unknown>, { userId: string; name: string } | null]>([
    ['a user id and a name', { user_id: 7, name: 'Ada Lovelace' }, { userId: '7', name: 'Ada Lovelace' }],
    ['a nested user with its names', { id: 'm-1', user: { id: 'u-2', first_name: 'Grace', last_name: 'Hopper' } }, { userId: 'u-2', name: 'Grace Hopper' }],
    ['only an e-mail', { user_id: 'u-3', email: 'k@example.test' }, { userId: 'u-3', name: 'k@example.test' }],
    ['nothing but the id', { user_id: 'u-4', name: '  ' }, { userId: 'u-4', name: 'u-4' }],
    ['no id at all', { name: 'Nobody' }, null],
  ])('%s', (_name, raw, expected) => {
    expect(normaliseMember(raw)).toEqual(expected);
  });
});

describe('who may be invited', () => {
  it('only humans with a user account, not members already, each once, by name', () => {
    const employees = [
      { id: 'e-1', user_id: 'u-9', first_name: 'Zoe', last_name: 'Adams' },
      { id: 'e-2', name: 'No account' },
      { id: 'e-3', user_id: 'u-1', name: 'Already in' },
      { id: 'e-4', user: { id: 'u-8' }, name: 'Bea Brown' },
      { id: 'e-5', user_id: 'u-9', name: 'Zoe again' },
    ];
    expect(invitable(employees, [{ userId: 'u-1', name: 'Already in' }])).toEqual([
      { userId: 'u-8', name: 'Bea Brown' },
      { userId: 'u-9', name: 'Zoe Adams' },
    ]);
  });
});
