import { describe, expect, it } from 'vitest';
import { Coalescer, EdgeJournal, RunningCount } from './edge-journal';

describe('edge journal', () => {
  it('keeps live records in front and history behind, only older than the oldest kept', () => {
    const journal = new EdgeJournal(3);
    journal.addLive('live-1', 100);
    journal.addHistory([
      { ts: 50, entry: 'h50' },
      { ts: 150, entry: 'h150' },
      { ts: 90, entry: 'h90' },
      { ts: 10, entry: 'h10' },
    ]);
    expect(journal.records.map((r) => r.entry)).toEqual(['live-1', 'h90', 'h50']);
    journal.addLive('live-2', 200);
    expect(journal.records.map((r) => r.entry)).toEqual(['live-2', 'live-1', 'h90']);
  });

  it('never counts running transcriptions below zero', () => {
    const count = new RunningCount();
    count.finished();
    count.started();
    count.started();
    count.finished();
    expect(count.value).toBe(1);
  });
});

describe('coalescing of link messages', () => {
  function setUp(visible = true) {
    let clock = 0;
    let shown = visible;
    const timers: Array<{ at: number; handler: () => void }> = [];
    const runs: string[][] = [];
    const coalescer = new Coalescer<string>({
      apply: (keys) => void runs.push([...keys]),
      visible: () => shown,
      now: () => clock,
      setTimer: (handler, ms) => timers.push({ at: clock + ms, handler }),
    });
    const advance = async (ms: number) => {
      clock += ms;
      const due = timers.filter((t) => t.at <= clock);
      timers.splice(0, timers.length, ...timers.filter((t) => t.at > clock));
      for (const timer of due) timer.handler();
      await Promise.resolve();
    };
    return { coalescer, runs, advance, show: () => (shown = true) };
  }

  it('applies the first at once and later ones a second after the last run', async () => {
    const { coalescer, runs, advance } = setUp();
    coalescer.request('meetings');
    await Promise.resolve();
    coalescer.request('a');
    coalescer.request('b');
    await advance(500);
    expect(runs).toEqual([['meetings']]);
    await advance(500);
    expect(runs).toEqual([['meetings'], ['a', 'b']]);
  });

  it('waits while the window is hidden and runs once when it shows', async () => {
    const { coalescer, runs, show } = setUp(false);
    coalescer.request('x');
    coalescer.request('y');
    expect(runs).toEqual([]);
    show();
    coalescer.shown();
    await Promise.resolve();
    expect(runs).toEqual([['x', 'y']]);
  });
});
