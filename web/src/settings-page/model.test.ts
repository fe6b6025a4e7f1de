import { describe, expect, it } from 'vitest';
import { defaultSettings } from '../settings/settings';
import { accountName, controlChange, languageNeedsReload, microphoneChoices, revealLabelKey, settingsTabs, type Control } from './model';

describe('settingsTabs', () => {
  it('keeps the built-in order and adds only the cloud sections placed as tabs', () => {
    const tabs = settingsTabs([
      { id: 'assistant', titleKey: 'assistant_title', placement: 'tab' },
      { id: 'profile', titleKey: 'profile_title', placement: 'general' },
    ]);
    expect(tabs.map((tab) => tab.id)).toEqual(['general', 'connectors', 'inference', 'tools', 'assistant']);
    expect(tabs.map((tab) => tab.labelKey).slice(0, 4)).toEqual(['settings.nav_general', 'settings.nav_connectors', 'settings.nav_agent', 'settings.nav_tools']);
  });
});

describe('controlChange', () => {
  const loaded = defaultSettings('/home/u/Documents/Zarn');
  const cases: Array<[string, Control, ReturnType<typeof controlChange>]> = [
    ['theme', { kind: 'theme', value: 'dark' }, { theme: 'dark' }],
    ['rail icons', { kind: 'rail', value: 'icons' }, { railMode: 'icons' }],
    ['rail anything else is hover', { kind: 'rail', value: 'wide' as 'hover' }, { railMode: 'hover' }],
    ['autopilot', { kind: 'autoRecord', value: true }, { autoRecord: true }],
    ['a microphone by id', { kind: 'microphone', value: 'alsa:hw:1' }, { inputDeviceId: 'alsa:hw:1' }],
    ['the empty choice is the system default', { kind: 'microphone', value: '' }, { inputDeviceId: null }],
    ['a chosen folder', { kind: 'recordingsDir', value: '/data/rec' }, { recordingsDir: '/data/rec' }],
    ['a cancelled folder dialog writes nothing', { kind: 'recordingsDir', value: null }, null],
    ['a list of folders is not one folder', { kind: 'recordingsDir', value: ['/a', '/b'] }, null],
    ['a blank folder writes nothing', { kind: 'recordingsDir', value: '  ' }, null],
    ['reset writes the default folder', { kind: 'resetRecordingsDir', defaultDir: '/home/u/Documents/Zarn' }, { recordingsDir: '/home/u/Documents/Zarn' }],
    ['tools switch', { kind: 'toggle', field: 'edgeToolsEnabled', value: true }, { edgeToolsEnabled: true }],
    ['model choice', { kind: 'choice', field: 'edgeModel', value: 'small' }, { edgeModel: 'small' }],
    ['an empty model choice writes nothing', { kind: 'choice', field: 'edgeModel', value: '' }, null],
    ['a listed context size', { kind: 'contextSize', value: 65536 }, { edgeContextSize: 65536 }],
    ['an unlisted context size writes nothing', { kind: 'contextSize', value: 5000 }, null],
  ];
  it.each(cases)('%s', (_name, control, expected) => {
    expect(controlChange(loaded, control)).toEqual(expected);
  });

  it('writes nothing before the settings are loaded', () => {
    expect(controlChange(null, { kind: 'theme', value: 'dark' })).toBeNull();
  });
});

describe('small rules of the general tab', () => {
  it.each([
    ['en', 'fr', true],
    ['fr', 'fr', false],
    ['en', 'de', false],
  ])('language %s -> %s reloads: %s', (current, chosen, expected) => {
    expect(languageNeedsReload(current, chosen)).toBe(expected);
  });

  it.each([
    [{ mac: true, windows: false }, 'settings.reveal_finder'],
    [{ mac: false, windows: true }, 'settings.reveal_explorer'],
    [{ mac: false, windows: false }, 'settings.reveal_folder'],
  ])('reveal label %j', (platform, key) => {
    expect(revealLabelKey(platform)).toBe(key);
  });

  const texts = { systemDefault: (name: string) => `System default (${name})`, auto: 'automatic' };
  it('names the default device in the first choice, then lists every device', () => {
    const choices = microphoneChoices(
      [
        { id: 'a', name: 'Laptop mic', is_default: false },
        { id: 'b', name: 'Headset', is_default: true },
        { id: 7, name: 'broken' },
      ],
      texts,
    );
    expect(choices).toEqual([
      { value: '', label: 'System default (Headset)' },
      { value: 'a', label: 'Laptop mic' },
      { value: 'b', label: 'Headset' },
    ]);
  });
  it('falls back to the automatic text without a default device or a list', () => {
    expect(microphoneChoices(null, texts)).toEqual([{ value: '', label: 'System default (automatic)' }]);
  });

  it.each([
    [{ name: 'Ada Lovelace', email: 'ada@example.com' }, 'Ada Lovelace'],
    [{ name: '  ', email: 'ada@example.com' }, 'ada'],
    [{ email: 'plain' }, 'plain'],
  ])('account name %j', (me, expected) => {
    expect(accountName(me)).toBe(expected);
  });
});
