import { describe, expect, it } from 'vitest';
import { aiGate, blockReasonKey, teamSchema } from './ai-gate';

describe('AI gate', () => {
  const team = { loading: false, failed: false, ai: true };
  const config = { loading: false, failed: false, enabled: true, consented: true };
  it.each<[string, Parameters<typeof aiGate>[0], Parameters<typeof aiGate>[1], string, string | null | undefined]>([
    ['either read pending', { ...team, loading: true }, config, 'loading', undefined],
    ['no AI flag', { ...team, ai: false }, config, 'disabled', 'recording_blocked_ai_disabled'],
    ['the configuration read failed keeps the reason', team, { ...config, failed: true }, 'error', undefined],
    ['the team read failed keeps the reason', { loading: false, failed: true, ai: false }, config, 'error', undefined],
    ['both reads failed keep the reason', { loading: false, failed: true, ai: false }, { loading: false, failed: true }, 'error', undefined],
    ['not enabled', team, { ...config, enabled: false }, 'off', 'recording_blocked_ai_off'],
    ['enabled without consent', team, { ...config, consented: false }, 'consent', 'recording_blocked_consent'],
    ['ready', team, config, 'ready', null],
  ])('%s', (_name, teamState, configState, gate, reason) => {
    expect(aiGate(teamState, configState)).toBe(gate);
    expect(blockReasonKey(aiGate(teamState, configState))).toBe(reason);
  });

  it.each([
    [true, true],
    ['page-id', true],
    ['', false],
    [null, false],
  ])('a facebook page %j counts as %s', (value, expected) => {
    expect(teamSchema.parse({ has_a_facebook_page: value }).has_a_facebook_page).toBe(expected);
  });
});
