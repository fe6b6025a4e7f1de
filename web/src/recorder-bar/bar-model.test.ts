import { describe, expect, it } from 'vitest';
import { scriptedInvoke } from '../api/test-support';
import { RecorderBarModel, elapsedText } from './bar-model';

function setUp(options: { autoRecord?: boolean; otherInput?: boolean[]; inputDeviceId?: string | null } = {}) {
  const polls = [...(options.otherInput ?? [])];
  const backend = scriptedInvoke((command) => (command === 'detector_other_input_active' ? (polls.shift() ?? false) : null));
  const timers = new Map<number, { handler: () => void; ms: number }>();
  let nextTimer = 1;
  let ended = 0;
  const settings = { autoRecord: options.autoRecord ?? false, recordingsDir: '/home/ann/Documents/QZX', inputDeviceId: options.inputDeviceId ?? null };
  const bar = new RecorderBarModel({
    invoke: backend.invoke,
    settings: () => settings,
    setRepeating: (handler, ms) => {
      const id = nextTimer++;
      timers.set(id, { handler, ms });
      return id;
    },
    clearRepeating: (id) => timers.delete(id as number),
    notifyEnded: () => ended++,
  });
  const countdown: Array<number | null> = [];
  bar.subscribe((view) => {
    if (countdown.at(-1) !== view.countdown) countdown.push(view.countdown);
  });
  const tick = async (ms: number) => {
    for (const timer of [...timers.values()]) if (timer.ms === ms) timer.handler();
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  const commands = () => backend.calls.filter((c) => c.command !== 'detector_log' && c.command !== 'detector_other_input_active');
  const logs = () => backend.calls.filter((c) => c.command === 'detector_log').map((c) => c.args?.msg);
  return { bar, settings, tick, countdown, commands, logs, ended: () => ended, timers };
}

describe('recorder bar countdown', () => {
  it('with VadoDurev on and a detected meeting counts 5 to 1 and starts with the stored folder and microphone', async () => {
    const { bar, tick, countdown, commands, logs } = setUp({ autoRecord: true, inputDeviceId: 'alsa_input.usb-mic' });
    bar.setPlatform('Zoom');
    for (let i = 0; i < 5; i++) await tick(1000);
    expect(countdown).toEqual([5, 4, 3, 2, 1, null]);
    expect(commands()).toEqual([
      { command: 'recording_start', args: { outputDir: '/home/ann/Documents/QZX', inputDevice: 'alsa_input.usb-mic' } },
    ]);
    expect(logs()).toEqual(['autopilot arm (bar) platform=Zoom', 'autopilot fire (bar)']);
  });

  it('leaves the microphone out when none is chosen', async () => {
    const { bar, tick, commands } = setUp();
    bar.requestManualStart();
    for (let i = 0; i < 5; i++) await tick(1000);
    expect(commands()).toEqual([{ command: 'recording_start', args: { outputDir: '/home/ann/Documents/QZX' } }]);
  });

  it('does not arm for a detected meeting while VadoDurev is off', async () => {
    const { bar, tick, countdown, commands } = setUp({ autoRecord: false });
    bar.setPlatform('Zoom');
    for (let i = 0; i < 6; i++) await tick(1000);
    expect(countdown).toEqual([null]);
    expect(commands()).toEqual([]);
  });

  it('stops the countdown when the meeting ends and starts nothing', async () => {
    const { bar, tick, countdown, commands } = setUp({ autoRecord: true });
    bar.setPlatform('Teams');
    await tick(1000);
    bar.setPlatform(null);
    for (let i = 0; i < 6; i++) await tick(1000);
    expect(countdown).toEqual([5, 4, null]);
    expect(commands()).toEqual([]);
  });

  it('keeps a manual request when the meeting ends, restarting from 5', async () => {
    const { bar, tick, countdown } = setUp({ autoRecord: true });
    bar.setPlatform('Teams');
    await tick(1000);
    bar.requestManualStart();
    expect(countdown.at(-1)).toBe(5);
    bar.setPlatform(null);
    expect(countdown.at(-1)).toBe(5);
  });

  it('cancel clears the meeting and the request and hides the bar', async () => {
    const { bar, tick, countdown, commands } = setUp({ autoRecord: true });
    bar.setPlatform('Meet');
    bar.requestManualStart();
    await tick(1000);
    bar.cancel();
    for (let i = 0; i < 6; i++) await tick(1000);
    expect(countdown.at(-1)).toBeNull();
    expect(commands()).toEqual([{ command: 'recorder_bar_hide', args: undefined }]);
  });

  it('an active recording cancels the countdown', async () => {
    const { bar, tick, countdown, commands } = setUp();
    bar.requestManualStart();
    await tick(1000);
    bar.setState({ active: true, session_id: 's', wav_path: '/w.wav', started_at_ms: 1 });
    for (let i = 0; i < 6; i++) await tick(1000);
    expect(countdown).toEqual([5, 4, null]);
    expect(commands()).toEqual([]);
  });

  it('the record button starts with the stored folder and is ignored while busy', async () => {
    const { bar, commands } = setUp();
    await Promise.all([bar.toggle(), bar.toggle()]);
    expect(commands()).toEqual([{ command: 'recording_start', args: { outputDir: '/home/ann/Documents/QZX' } }]);
    bar.setState({ active: true, session_id: 's', wav_path: '/w.wav' });
    await bar.toggle();
    expect(commands().at(-1)).toEqual({ command: 'recording_stop', args: undefined });
  });
});

describe('recorder bar automatic stop', () => {
  const active = { active: true, session_id: 's', wav_path: '/w.wav' };

  it.each<[string, boolean[], boolean]>([
    ['two quiet polls after another application used the microphone stop it', [true, false, false], true],
    ['a quiet poll then an active one resets the count', [true, false, true, false], false],
    ['the reset count needs two more quiet polls', [true, false, true, false, false], true],
    ['without another application first it never stops', [false, false, false, false], false],
  ])('%s', async (_name, answers, stops) => {
    const { bar, tick, commands, ended, logs } = setUp({ otherInput: answers });
    bar.setState(active);
    for (let i = 0; i < answers.length; i++) await tick(2000);
    expect(commands().some((c) => c.command === 'recording_stop')).toBe(stops);
    expect(ended()).toBe(stops ? 1 : 0);
    expect(logs().includes('autostop fired (bar)')).toBe(stops);
  });

  it('stops polling once it stopped the recording', async () => {
    const { bar, tick, timers } = setUp({ otherInput: [true, false, false] });
    bar.setState(active);
    for (let i = 0; i < 3; i++) await tick(2000);
    expect([...timers.values()].filter((t) => t.ms === 2000)).toHaveLength(0);
  });
});

describe('elapsed time', () => {
  it.each([
    [0, '00:00'],
    [59_999, '00:59'],
    [61_000, '01:01'],
    [3_725_000, '62:05'],
  ])('%s ms is %s', (ms, text) => {
    expect(elapsedText(ms)).toBe(text);
  });
});
