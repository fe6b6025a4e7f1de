import { describe, expect, it } from 'vitest';
import { comboLabel, matchShortcut, type KeyPress } from './shortcuts';

const apps = [
  { id: 'meetings', shortcut: '1' },
  { id: 'todos', shortcut: '2' },
  { id: 'settings', shortcut: ',' },
  { id: 'tasks', shortcut: 'T' },
];
const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({ key, metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, ...mods });

describe('matchShortcut', () => {
  const linux = { mac: false, meetingsShown: true, apps };
  const cases: Array<[string, KeyPress, { mac?: boolean; meetingsShown?: boolean }, ReturnType<typeof matchShortcut>]> = [
    ['ctrl+left is the previous day', press('ArrowLeft', { ctrlKey: true }), {}, { kind: 'action', action: 'day.prev' }],
    ['ctrl+right is the next day', press('ArrowRight', { ctrlKey: true }), {}, { kind: 'action', action: 'day.next' }],
    ['day keys need the meetings screen', press('ArrowLeft', { ctrlKey: true }), { meetingsShown: false }, null],
    ['ctrl+t is today before any app bound to T', press('t', { ctrlKey: true }), {}, { kind: 'action', action: 'day.today' }],
    ['ctrl+T falls to the app away from meetings', press('T', { ctrlKey: true }), { meetingsShown: false }, { kind: 'app', appId: 'tasks' }],
    ['ctrl+shift+L is light, case ignored', press('L', { ctrlKey: true, shiftKey: true }), {}, { kind: 'action', action: 'theme.light' }],
    ['ctrl+shift+d is dark', press('d', { ctrlKey: true, shiftKey: true }), {}, { kind: 'action', action: 'theme.dark' }],
    ['ctrl+shift+s is system', press('S', { ctrlKey: true, shiftKey: true }), {}, { kind: 'action', action: 'theme.system' }],
    ['ctrl+shift+r toggles recording anywhere', press('R', { ctrlKey: true, shiftKey: true }), { meetingsShown: false }, { kind: 'action', action: 'recording.toggle' }],
    ['ctrl+2 opens to-dos', press('2', { ctrlKey: true }), {}, { kind: 'app', appId: 'todos' }],
    ['ctrl+, opens settings', press(',', { ctrlKey: true }), {}, { kind: 'app', appId: 'settings' }],
    ['shift must match exactly', press('2', { ctrlKey: true, shiftKey: true }), {}, null],
    ['alt must match exactly', press('l', { ctrlKey: true, shiftKey: true, altKey: true }), {}, null],
    ['the meta key on Linux spoils it', press('2', { ctrlKey: true, metaKey: true }), {}, null],
    ['no modifier is no shortcut', press('2'), {}, null],
    ['on macOS the command key is the modifier', press('2', { metaKey: true }), { mac: true }, { kind: 'app', appId: 'todos' }],
    ['on macOS ctrl is the other key', press('2', { ctrlKey: true }), { mac: true }, null],
    ['inside a text field nothing fires', press('2', { ctrlKey: true, target: { tagName: 'INPUT' } }), {}, null],
    ['inside a text area nothing fires', press('R', { ctrlKey: true, shiftKey: true, target: { tagName: 'TEXTAREA' } }), {}, null],
    ['inside a selection list nothing fires', press('1', { ctrlKey: true, target: { tagName: 'SELECT' } }), {}, null],
    ['inside editable content nothing fires', press('1', { ctrlKey: true, target: { tagName: 'DIV', isContentEditable: true } }), {}, null],
    ['a button is not text entry', press('1', { ctrlKey: true, target: { tagName: 'BUTTON' } }), {}, { kind: 'app', appId: 'meetings' }],
  ];
  it.each(cases)('%s', (_name, keyPress, context, expected) => {
    expect(matchShortcut(keyPress, { ...linux, ...context })).toEqual(expected);
  });
});

describe('comboLabel', () => {
  it.each([
    [{ key: 'ArrowLeft' }, false, ['Ctrl', '←']],
    [{ key: 'ArrowRight' }, true, ['⌘', '→']],
    [{ key: 'l', shift: true }, false, ['Ctrl', 'Shift', 'L']],
    [{ key: 'l', shift: true }, true, ['⌘', '⇧', 'L']],
    [{ key: 'k', shift: true, alt: true }, false, ['Ctrl', 'Alt', 'Shift', 'K']],
    [{ key: 'k', alt: true }, true, ['⌘', '⌥', 'K']],
    [{ key: 'Enter' }, false, ['Ctrl', 'Enter']],
    [{ key: 'Enter' }, true, ['⌘', '⏎']],
    [{ key: 'Escape' }, false, ['Ctrl', 'Esc']],
    [{ key: 'Escape' }, true, ['⌘', '⎋']],
    [{ key: ' ' }, false, ['Ctrl', 'Space']],
    [{ key: ' ' }, true, ['⌘', '␣']],
    [{ key: ',' }, false, ['Ctrl', ',']],
  ])('%j on mac=%s', (combo, mac, expected) => {
    expect(comboLabel(combo, mac)).toEqual(expected);
  });
});
