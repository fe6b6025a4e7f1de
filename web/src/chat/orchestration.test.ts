import { describe, expect, it } from 'vitest';
import { applyOrchestrationFrame, type OrchestrationRun } from './orchestration';

/** The runs after the frames, each run as "id:status" with its steps as "id:status:text". */
function play(frames: unknown[]) {
  let runs: OrchestrationRun[] = [];
  for (const frame of frames) runs = applyOrchestrationFrame(runs, frame) ?? runs;
  return runs.map((run) => [`${run.id}:${run.status}`, ...run.steps.map((s) => `${s.id}:${s.status}:${s.text}`)]);
}

describe('multi-agent runs from their frames', () => {
  it.each<[string, unknown[], string[][]]>([
    [
      'runs and steps keep the order they were first seen in',
      [
        { run_id: 'r1', sequence: 1, step: { id: 'plan', status: 'running' } },
        { run_id: 'r2', sequence: 1, step: { id: 'a' } },
        { run_id: 'r1', sequence: 2, step: { id: 'write', status: 'running' } },
        { run_id: 'r1', sequence: 3, step: { id: 'plan', status: 'completed', output: 'Plan made' } },
      ],
      [
        ['r1:running', 'plan:completed:Plan made', 'write:running:'],
        ['r2:running', 'a:running:'],
      ],
    ],
    [
      'a text replaces the step output, a delta extends it',
      [
        { run_id: 'r1', sequence: 1, step: { id: 's', delta: 'Hel' } },
        { run_id: 'r1', sequence: 2, step: { id: 's', delta: 'lo' } },
        { run_id: 'r1', sequence: 3, step: { id: 's', text: 'Hi' } },
        { run_id: 'r1', sequence: 4, step: { id: 's', delta: '!' } },
      ],
      [['r1:running', 's:running:Hi!']],
    ],
    [
      'a repeated or older frame changes nothing',
      [
        { run_id: 'r1', sequence: 5, step: { id: 's', text: 'newest' } },
        { run_id: 'r1', sequence: 4, step: { id: 's', text: 'older' } },
        { run_id: 'r1', sequence: 5, step: { id: 's', delta: ' again' } },
      ],
      [['r1:running', 's:running:newest']],
    ],
    [
      'a finished run is not changed again',
      [
        { run_id: 'r1', sequence: 1, step: { id: 's', status: 'running' } },
        { run_id: 'r1', sequence: 2, event: 'run_completed' },
        { run_id: 'r1', sequence: 3, status: 'running', step: { id: 's', status: 'failed' } },
      ],
      [['r1:completed', 's:running:']],
    ],
    [
      'step events name the step status when the step does not',
      [
        { orchestration_id: 7, event: 'step_started', step: { id: 1, agent_name: 'Writer' } },
        { orchestration_id: 7, event: 'step_failed', step: { id: 1 } },
        { orchestration_id: 7, event: 'run_failed' },
      ],
      [['7:failed', '1:failed:']],
    ],
  ])('%s', (_name, frames, expected) => {
    expect(play(frames)).toEqual(expected);
  });

  it.each<[string, unknown]>([
    ['no run id', { sequence: 1, step: { id: 's' } }],
    ['a step without an id', { run_id: 'r1', step: { status: 'running' } }],
    ['a text that is not a text', { run_id: 'r1', step: { id: 's', text: 42 } }],
    ['a negative sequence', { run_id: 'r1', sequence: -1 }],
    ['not an object', 'run r1'],
  ])('refuses a frame with %s', (_name, frame) => {
    expect(applyOrchestrationFrame([], frame)).toBeNull();
  });

  it('keeps the same list when nothing changed, so the room is not redrawn', () => {
    const runs = applyOrchestrationFrame([], { run_id: 'r1', sequence: 2 })!;
    expect(applyOrchestrationFrame(runs, { run_id: 'r1', sequence: 1 })).toBe(runs);
  });
});
