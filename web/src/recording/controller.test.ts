import { describe, expect, it } from 'vitest';
import { scriptedInvoke } from '../api/test-support';
import { applyRecordingState, BlockedReason, RecordingController, recordingStartArgs, type RecordingPhase } from './controller';
import { platformOfDetectorName, platformOfUrl } from './platforms';

const recording: RecordingPhase = { kind: 'recording', session: { session_id: 's1', wav_path: '/a.wav', sample_rate: 16000, channels: 2 }, startedAt: 5 };

describe('applying the backend state', () => {
  it.each<[string, RecordingPhase, Parameters<typeof applyRecordingState>[1], RecordingPhase]>([
    ['active with a session records', { kind: 'starting' }, { active: true, session_id: 's1', wav_path: '/a.wav', started_at_ms: 5 }, recording],
    ['a missing start time takes now', { kind: 'idle' }, { active: true, session_id: 's1', wav_path: '/a.wav' }, { ...recording, startedAt: 99 } as RecordingPhase],
    ['the same session keeps its start', recording, { active: true, session_id: 's1', wav_path: '/a.wav', started_at_ms: 7 }, recording],
    ['finalizing uploads', recording, { active: false, phase: 'finalizing' }, { kind: 'uploading' }],
    ['idle after uploading', { kind: 'uploading' }, { active: false, phase: 'idle' }, { kind: 'idle' }],
    ['an error stays', { kind: 'error', message: 'x' }, { active: false, phase: 'idle' }, { kind: 'error', message: 'x' }],
    ['active without a wav path is not recording', { kind: 'idle' }, { active: true, session_id: 's1' }, { kind: 'idle' }],
  ])('%s', (_name, phase, state, expected) => {
    expect(applyRecordingState(phase, state, 99)).toEqual(expected);
  });
});

describe('record', () => {
  it.each<[string, { recordingsDir: string; inputDeviceId: string | null } | null, string | undefined, Record<string, unknown>]>([
    ['sends the folder, microphone and title', { recordingsDir: '/d', inputDeviceId: 'mic' }, 'Standup', { outputDir: '/d', inputDevice: 'mic', title: 'Standup' }],
    ['leaves out a missing microphone and title', { recordingsDir: '/d', inputDeviceId: null }, undefined, { outputDir: '/d' }],
    ['sends a null folder before the settings loaded', null, undefined, { outputDir: null }],
  ])('%s', (_name, settings, title, expected) => {
    expect(recordingStartArgs(settings, title)).toEqual(expected);
  });

  it('accepts a start only in idle or error and shows a refusal as an error', async () => {
    const backend = scriptedInvoke((command) => (command === 'recording_start' ? new Error('recording_start: a recording is already running') : null));
    const controller = new RecordingController({ invoke: backend.invoke, settings: () => ({ recordingsDir: '/d', inputDeviceId: null }), now: () => 0 });
    await controller.record('T', 'zoom');
    expect(controller.phase).toEqual({ kind: 'error', message: 'recording_start: a recording is already running' });
    expect(backend.calls[0]).toEqual({ command: 'detector_log', args: { msg: 'record() kind=idle platform=zoom' } });
    controller.apply({ active: true, session_id: 's1', wav_path: '/a.wav', started_at_ms: 5 });
    await controller.record('again');
    expect(backend.calls.filter((c) => c.command === 'recording_start')).toHaveLength(1);
  });

  it('marks a failed meeting action apart from a recording that could not start', () => {
    const controller = new RecordingController({ invoke: scriptedInvoke(() => null).invoke, settings: () => null, now: () => 0 });
    controller.reportError('Request failed (403)');
    expect(controller.phase).toEqual({ kind: 'error', message: 'Request failed (403)', action: true });
  });

  it('blocked reason trims, sends only changes', () => {
    const backend = scriptedInvoke(() => null);
    const blocked = new BlockedReason(backend.invoke);
    blocked.set('  AI off ');
    blocked.set('AI off');
    blocked.set('   ');
    expect(backend.calls.map((c) => c.args)).toEqual([{ reason: 'AI off' }, { reason: null }]);
  });
});

describe('meeting platforms', () => {
  it.each([
    ['https://us02web.zoom.us/j/1', 'zoom'],
    ['https://meet.google.com/abc', 'meet'],
    ['https://teams.microsoft.com/l/meetup-join/x', 'teams'],
    ['https://teams.live.com/meet/1', 'teams'],
    ['https://acme.webex.com/meet/x', 'webex'],
    ['https://meet.jit.si/room', 'jitsi'],
    ['https://example.org/call', 'other'],
  ])('%s → %s', (url, platform) => {
    expect(platformOfUrl(url)).toBe(platform);
  });

  it.each([
    [' Microsoft Teams ', 'teams'],
    ['GOOGLE MEET', 'meet'],
    ['Jitsi Meet', 'jitsi'],
    ['Skype', 'other'],
    [null, 'other'],
  ])('detector name %s → %s', (name, platform) => {
    expect(platformOfDetectorName(name)).toBe(platform);
  });
});
