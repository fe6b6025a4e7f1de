import { describe, expect, it } from 'vitest';
import { bumpActivity, initialActivity, lastBump, readFilter, seenMark, SerialReader } from './activity';

describe('activity bumps', () => {
  it('a stream last bumped is the larger of the all-streams bump and its own', () => {
    let state = bumpActivity(initialActivity, ['a']);
    state = bumpActivity(state, ['*']);
    state = bumpActivity(state, ['b']);
    expect(state.tick).toBe(3);
    expect([lastBump(state, 'a'), lastBump(state, 'b'), lastBump(state, 'never')]).toEqual([2, 3, 2]);
  });

  it('keeps at most 256 keys, dropping the least recently bumped', () => {
    let state = initialActivity;
    for (let i = 0; i < 256; i++) state = bumpActivity(state, [`s${i}`]);
    state = bumpActivity(state, ['s0']);
    state = bumpActivity(state, ['new']);
    expect(state.streamsAt.size).toBe(256);
    expect(state.streamsAt.has('s0')).toBe(true);
    expect(state.streamsAt.has('s1')).toBe(false);
  });
});

describe('serial reads', () => {
  it('a tick during a read causes exactly one more read after it', async () => {
    const releases: Array<() => void> = [];
    let reads = 0;
    const done: unknown[] = [];
    const reader = new SerialReader(
      () =>
        new Promise<number>((resolve) => {
          const n = ++reads;
          releases.push(() => resolve(n));
        }),
      (outcome) => done.push(outcome),
    );
    reader.request();
    reader.request();
    reader.request();
    reader.request();
    expect(reads).toBe(1);
    releases[0]!();
    await Promise.resolve();
    await Promise.resolve();
    expect(reads).toBe(2);
    releases[1]!();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(reads).toBe(2);
    expect(done).toEqual([{ value: 1 }, { value: 2 }]);
    reader.request();
    expect(reads).toBe(3);
  });
});

describe('the automations filter and the seen mark', () => {
  it.each([
    ['webhook', 'webhook'],
    ['nonsense', 'all'],
    [null, 'all'],
  ])('stored %s reads as %s', (stored, expected) => {
    expect(readFilter({ getItem: () => stored })).toBe(expected);
  });

  it.each<[string, Record<string, unknown>, string | null]>([
    ['never seen: the completion time', { history: [{ completed_at: '2026-12-17T10:00:00Z', created_at: '2026-12-17T09:00:00Z' }] }, '2026-12-17T10:00:00Z'],
    ['a run without completion: its creation', { history: [{ created_at: '2026-12-17T09:00:00Z' }], last_seen_at: '2026-12-17T08:00:00Z' }, '2026-12-17T09:00:00Z'],
    ['seen after the latest run: nothing', { history: [{ completed_at: '2026-12-17T10:00:00Z' }], last_seen_at: '2026-12-17T11:00:00Z' }, null],
    ['no runs: nothing', { history: [] }, null],
  ])('%s', (_name, detail, expected) => {
    expect(seenMark(detail)).toBe(expected);
  });
});
