import { describe, expect, it } from 'vitest';
import { applyReaction, readReactions, type Reaction } from './reactions';

const ME = 'u-1';

describe('reading the reactions of a message', () => {
  it.each<[string, unknown, Array<[string, number, boolean]>]>([
    ['a list with users', [{ emoji: '👍', user_ids: ['u-2', ME] }, { emoji: '🎉', user_ids: ['u-3'] }], [['👍', 2, true], ['🎉', 1, false]]],
    ['a list with counts and a flag', [{ emoji: '👍', count: 4, reacted_by_me: true }], [['👍', 4, true]]],
    ['a map to users', { '👍': [ME], '👀': ['u-2', 'u-3'] }, [['👍', 1, true], ['👀', 2, false]]],
    ['a map to counts', { '👍': 3 }, [['👍', 3, false]]],
    ['a map to user records', { '👍': { users: [{ id: ME }, { user_id: 'u-2' }] } }, [['👍', 2, true]]],
    ['empty and nameless entries are left out', [{ emoji: '', count: 2 }, { emoji: '👍', count: 0 }, 'junk', { emoji: '✅', user_ids: [] }], []],
    ['something else', 'nothing', []],
  ])('%s', (_name, raw, expected) => {
    expect(readReactions(raw, ME).map((r) => [r.emoji, r.count, r.mine])).toEqual(expected);
  });
});

describe('adding and taking back a reaction', () => {
  const named: Reaction[] = [{ emoji: '👍', count: 1, users: ['u-2'], mine: false }];
  const counted: Reaction[] = [{ emoji: '👍', count: 3, users: null, mine: true }];
  it.each<[string, Reaction[], string, string, boolean, Array<[string, number, boolean]>]>([
    ['mine added to a named list', named, '👍', ME, true, [['👍', 2, true]]],
    ['a second add by the same user changes nothing', [{ emoji: '👍', count: 2, users: ['u-2', ME], mine: true }], '👍', ME, true, [['👍', 2, true]]],
    ['a new emoji goes last', named, '🎉', ME, true, [['👍', 1, false], ['🎉', 1, true]]],
    ['taking back the last one removes the entry', named, '👍', 'u-2', false, []],
    ['taking back what was never there changes nothing', named, '👍', ME, false, [['👍', 1, false]]],
    ['mine taken back from a counted entry', counted, '👍', ME, false, [['👍', 2, false]]],
    ["another user's reaction on a counted entry keeps mine", counted, '👍', 'u-9', true, [['👍', 4, true]]],
  ])('%s', (_name, list, emoji, user, on, expected) => {
    expect(applyReaction(list, emoji, user, on, user === ME).map((r) => [r.emoji, r.count, r.mine])).toEqual(expected);
  });
});
