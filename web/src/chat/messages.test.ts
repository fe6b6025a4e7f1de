import { describe, expect, it } from 'vitest';
import { foldTimeline, normaliseMessage, sortMessages, type ChatMessage } from './messages';

let seq = 0;
const user = (body: string): ChatMessage => normaliseMessage({ id: `u${++seq}`, sequence: seq, role: 'user', body });
const card = (code: string, turn: string, body: string, update: Record<string, unknown> = {}, session = 's1'): ChatMessage =>
  normaliseMessage({ id: `k${++seq}`, sequence: seq, role: 'assistant', body, metadata: { content_code: code, acp: { agent_id: 'cli', session_id: session, turn_id: turn, update } } });
const progress = (call: string, update: Record<string, unknown>): ChatMessage => card('acp_tool_progress', 't1', 'progress', { toolCallId: call, ...update });
const running = (call: string): ChatMessage =>
  normaliseMessage({ id: `c${++seq}`, sequence: seq, role: 'assistant', body: '', tool_calls: [{ tool_call_id: call, tool_name: 'tool', status: 'running' }] });

const shape = (messages: ChatMessage[]) =>
  messages.map((m) => (m.toolCalls.length === 1 ? `${m.id}:${m.toolCalls[0]!.name}:${JSON.stringify(m.toolCalls[0]!.arguments)}:${JSON.stringify(m.toolCalls[0]!.result)}` : `${m.id}:${m.body}`));

describe('folding coding-agent cards', () => {
  it('shows a plan sent three times once, at the first place, with the last content', () => {
    seq = 0;
    const go = user('go');
    const first = card('acp_plan', 't1', 'plan v1', { plan: { id: 'p' } });
    const timeline = [go, first, card('acp_plan', 't1', 'plan v2', { plan: { id: 'p' } }), normaliseMessage({ id: 'a9', role: 'assistant', body: 'working' }), card('acp_plan', 't1', 'plan v3', { plan: { id: 'p' } })];
    expect(shape(foldTimeline(timeline))).toEqual(['u1:go', `${first.id}:plan v3`, 'a9:working']);
  });

  it.each<[string, () => ChatMessage[], string[]]>([
    ['plans of different plan ids stay apart', () => [card('acp_plan', 't1', 'a', { plan: { id: 'p1' } }), card('acp_plan', 't1', 'b', { id: 'p2' })], ['k1:a', 'k2:b']],
    ['plans without ids are one "untitled" plan', () => [card('acp_plan', 't1', 'a'), card('acp_plan', 't1', 'b')], ['k1:b']],
    ['a session card of another turn stays', () => [card('acp_session', 't1', 'a'), card('acp_session', 't2', 'b')], ['k1:a', 'k2:b']],
    ['a recovery card of another session stays', () => [card('acp_recovery', 't1', 'a', {}, 's1'), card('acp_recovery', 't1', 'b', {}, 's2')], ['k1:a', 'k2:b']],
    ['a user message starts the folding afresh', () => [card('acp_plan', 't1', 'a'), user('again'), card('acp_plan', 't1', 'b')], ['k1:a', 'u2:again', 'k3:b']],
    [
      'progress before its running call is merged into the call and leaves the timeline',
      () => [progress('x', { title: 'Read file', rawInput: { path: '/a' } }), progress('x', { rawOutput: 'done' }), running('x')],
      ['c3:Read file:{"path":"/a"}:"done"'],
    ],
    ['progress after its running call merges in; a plain input becomes {value}', () => [running('x'), progress('x', { title: 'Run', rawInput: 'ls' })], ['c1:Run:{"value":"ls"}:null']],
    ['progress of an unknown call stays in place', () => [progress('y', { title: 'Other' }), running('x')], ['k1:progress', 'c2:tool:null:null']],
  ])('%s', (_name, build, expected) => {
    seq = 0;
    expect(shape(foldTimeline(build()))).toEqual(expected);
  });
});

describe('messages', () => {
  it('reads the client nonce, the content code and the role from a server record', () => {
    const message = normaliseMessage({ id: 7, sender_type: 'human', content: 'hi', message_metadata: { client_nonce: 'n1', content_code: 'acp_plan' } });
    expect(message).toMatchObject({ id: '7', role: 'user', body: 'hi', clientNonce: 'n1', contentCode: 'acp_plan' });
  });

  it('orders by sequence when both have one, else by time', () => {
    const a = normaliseMessage({ id: 'a', sequence: 2, created_at: '2026-01-01T00:00:00Z' });
    const b = normaliseMessage({ id: 'b', sequence: 1, created_at: '2026-01-02T00:00:00Z' });
    const c = normaliseMessage({ id: 'c', created_at: '2025-12-31T00:00:00Z' });
    expect(sortMessages([a, b]).map((m) => m.id)).toEqual(['b', 'a']);
    expect(sortMessages([a, c]).map((m) => m.id)).toEqual(['c', 'a']);
  });
});
