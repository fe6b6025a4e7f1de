// Multi-agent runs of a room as their streamed steps describe them. Each frame names its run and,
// usually, one step; the runs are kept in the order they were first seen and their steps likewise.
import { z } from 'zod';

export type RunStatus = 'running' | 'completed' | 'failed' | 'cancelled';

export interface OrchestrationStep {
  id: string;
  agentName: string | null;
  title: string;
  status: string;
  /** The step's output so far (Markdown). */
  text: string;
}

export interface OrchestrationRun {
  id: string;
  title: string;
  status: RunStatus;
  /** The sequence of the last frame applied; older or repeated frames change nothing. */
  sequence: number;
  steps: OrchestrationStep[];
}

const id = z.union([z.string().min(1), z.number()]).transform(String);
const optionalText = z.string().nullish();

const stepShape = z.looseObject({
  id,
  agent_name: optionalText,
  agent_id: optionalText,
  title: optionalText,
  status: optionalText,
  text: optionalText,
  output: optionalText,
  delta: optionalText,
});

const frameShape = z.looseObject({
  run_id: id.optional(),
  orchestration_id: id.optional(),
  event: z.string().optional(),
  sequence: z.number().int().nonnegative().optional(),
  title: optionalText,
  status: optionalText,
  step: stepShape.optional(),
});

const TERMINAL = new Set<string>(['completed', 'failed', 'cancelled']);

function runStatus(event: string | undefined, status: string | null | undefined, before: RunStatus): RunStatus {
  const named = status ?? (event === 'run_completed' ? 'completed' : event === 'run_failed' ? 'failed' : event === 'run_cancelled' ? 'cancelled' : null);
  return named && (TERMINAL.has(named) || named === 'running') ? (named as RunStatus) : before;
}

/**
 * The runs after one "orchestration_event" frame. A frame that does not match its shape is refused
 * (null). A finished run and its steps are not changed again; a frame whose sequence is not above
 * the last applied one is ignored; a step's text is replaced by `text`/`output` or extended by `delta`.
 */
export function applyOrchestrationFrame(runs: OrchestrationRun[], raw: unknown): OrchestrationRun[] | null {
  const parsed = frameShape.safeParse(raw);
  if (!parsed.success) return null;
  const frame = parsed.data;
  const runId = frame.run_id ?? frame.orchestration_id;
  if (runId === undefined) return null;
  const index = runs.findIndex((run) => run.id === runId);
  const known = index >= 0 ? runs[index]! : null;
  if (known && (TERMINAL.has(known.status) || (frame.sequence !== undefined && frame.sequence <= known.sequence))) return runs;
  const run: OrchestrationRun = known ?? { id: runId, title: '', status: 'running', sequence: -1, steps: [] };
  let steps = run.steps;
  if (frame.step) {
    const raw = frame.step;
    const at = steps.findIndex((step) => step.id === raw.id);
    const before = at >= 0 ? steps[at]! : { id: raw.id, agentName: null, title: '', status: 'running', text: '' };
    const replaced = raw.text ?? raw.output;
    const step: OrchestrationStep = {
      id: raw.id,
      agentName: raw.agent_name ?? raw.agent_id ?? before.agentName,
      title: raw.title ?? before.title,
      status: raw.status ?? (frame.event === 'step_completed' ? 'completed' : frame.event === 'step_failed' ? 'failed' : before.status),
      text: typeof replaced === 'string' ? replaced : before.text + (raw.delta ?? ''),
    };
    steps = at >= 0 ? steps.map((s, i) => (i === at ? step : s)) : [...steps, step];
  }
  const next: OrchestrationRun = {
    id: runId,
    title: frame.title ?? run.title,
    status: runStatus(frame.event, frame.status, run.status),
    sequence: frame.sequence ?? run.sequence,
    steps,
  };
  return index >= 0 ? runs.map((r, i) => (i === index ? next : r)) : [...runs, next];
}
