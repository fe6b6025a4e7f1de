import { describe, expect, it } from 'vitest';
import { mergeVerdicts, readClientProfiles, readJudgeFeatures, readJudgeSessions, readVerdict, type Verdict } from './quality';

const verdict = (judgeId: string, verdict: string, createdAt: string, messageId = 'm1'): Verdict => ({ messageId, judgeId, judgeName: judgeId, verdict, score: null, reason: '', createdAt });

describe('verdicts on answers', () => {
  it.each<[string, Verdict[], string[]]>([
    ['judges stay in first-seen order', [verdict('tone', 'pass', '2026-12-17T10:00:00Z'), verdict('facts', 'fail', '2026-12-17T10:00:01Z')], ['tone:pass', 'facts:fail']],
    ['a newer verdict of the same judge replaces its place', [verdict('tone', 'pass', '2026-12-17T10:00:00Z'), verdict('facts', 'pass', '2026-12-17T10:00:00Z'), verdict('tone', 'fail', '2026-12-17T10:05:00Z')], ['tone:fail', 'facts:pass']],
    ['an older verdict changes nothing', [verdict('tone', 'fail', '2026-12-17T10:05:00Z'), verdict('tone', 'pass', '2026-12-17T10:00:00Z')], ['tone:fail']],
  ])('%s', (_name, incoming, expected) => {
    const merged = mergeVerdicts({}, incoming);
    expect(merged.m1!.map((v) => `${v.judgeId}:${v.verdict}`)).toEqual(expected);
  });

  it('keeps the verdicts of each message apart', () => {
    const merged = mergeVerdicts({}, [verdict('tone', 'pass', '', 'm1'), verdict('tone', 'fail', '', 'm2')]);
    expect(Object.fromEntries(Object.entries(merged).map(([m, list]) => [m, list.map((v) => v.verdict)]))).toEqual({ m1: ['pass'], m2: ['fail'] });
  });

  it('reads a pushed verdict through its shape', () => {
    expect(readVerdict({ message_id: 'm1', judge_id: 'tone', judge_name: 'Tone', verdict: 'pass', score: 0.9 })).toMatchObject({ judgeName: 'Tone', score: 0.9 });
    expect(readVerdict({ judge_id: 'tone', verdict: 'pass' })).toBeNull();
    expect(readVerdict({ message_id: 'm1', verdict: '' })).toBeNull();
  });
});

describe('judge, session and client profile answers', () => {
  it('read sessions with the session judge given to its verdicts', () => {
    const sessions = readJudgeSessions({ sessions: [{ id: 's1', feature_id: 'facts', status: 'completed', verdicts: [{ message_id: 'm1', verdict: 'fail' }] }] });
    expect(sessions[0]).toMatchObject({ id: 's1', judgeId: 'facts', verdicts: [{ judgeId: 'facts', verdict: 'fail' }] });
  });

  it('read judges and profiles under their names', () => {
    expect(readJudgeFeatures({ features: [{ key: 'tone', label: 'Tone' }] })).toEqual([{ id: 'tone', name: 'Tone', description: '' }]);
    expect(readClientProfiles([{ id: 7, name: 'Acme', client_identifier: 'acme-1' }, { id: 'p2' }])).toEqual([
      { id: '7', name: 'Acme', identifier: 'acme-1' },
      { id: 'p2', name: 'p2', identifier: 'p2' },
    ]);
  });

  it.each<[string, () => unknown]>([
    ['judges that are not a list', () => readJudgeFeatures({ features: 'tone' })],
    ['a judge without an id', () => readJudgeFeatures([{ name: 'Tone' }])],
    ['a session verdict without its message', () => readJudgeSessions([{ id: 's1', verdicts: [{ verdict: 'pass' }] }])],
    ['a profile with an empty identifier', () => readClientProfiles({ profiles: [{ id: 'p', client_identifier: '' }] })],
    ['no list at all', () => readClientProfiles({ detail: 'nothing' })],
  ])('refuse %s', (_name, read) => {
    expect(read).toThrow(/^Unexpected answer for/);
  });
});
