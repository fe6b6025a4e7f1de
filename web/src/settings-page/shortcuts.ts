// The keyboard shortcuts of the main window: the bindings, how a key press matches one, and how a
// key combination is written for the user.

export type ShortcutAction = 'day.prev' | 'day.next' | 'day.today' | 'theme.light' | 'theme.dark' | 'theme.system' | 'recording.toggle';

export interface KeyCombo {
  key: string;
  shift?: boolean;
  alt?: boolean;
}

export const actionBindings: ReadonlyArray<{ action: ShortcutAction; combo: KeyCombo; group: 'navigation' | 'theme' | 'recording' }> = [
  { action: 'day.prev', combo: { key: 'ArrowLeft' }, group: 'navigation' },
  { action: 'day.next', combo: { key: 'ArrowRight' }, group: 'navigation' },
  { action: 'day.today', combo: { key: 'T' }, group: 'navigation' },
  { action: 'theme.light', combo: { key: 'L', shift: true }, group: 'theme' },
  { action: 'theme.dark', combo: { key: 'D', shift: true }, group: 'theme' },
  { action: 'theme.system', combo: { key: 'S', shift: true }, group: 'theme' },
  { action: 'recording.toggle', combo: { key: 'R', shift: true }, group: 'recording' },
];

export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  /** The element the press went to: presses inside text entry are not shortcuts. */
  target?: unknown;
}

export type ShortcutMatch = { kind: 'action'; action: ShortcutAction } | { kind: 'app'; appId: string } | null;

const TEXT_ENTRY = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

function comboMatches(press: KeyPress, combo: KeyCombo, mac: boolean): boolean {
  const command = mac ? press.metaKey : press.ctrlKey;
  const other = mac ? press.ctrlKey : press.metaKey;
  if (!command || other) return false;
  if (press.shiftKey !== Boolean(combo.shift) || press.altKey !== Boolean(combo.alt)) return false;
  return press.key.toLowerCase() === combo.key.toLowerCase();
}

/**
 * The binding a key press triggers: action bindings first, then the visible applications by their
 * keys. The day bindings only count while the meetings screen is shown.
 */
export function matchShortcut(
  press: KeyPress,
  context: { mac: boolean; meetingsShown: boolean; apps: ReadonlyArray<{ id: string; shortcut?: string }> },
): ShortcutMatch {
  const target = (press.target ?? null) as { tagName?: unknown; isContentEditable?: unknown } | null;
  if (target && (target.isContentEditable === true || TEXT_ENTRY.has(String(target.tagName ?? '').toUpperCase()))) return null;
  for (const binding of actionBindings) {
    if (binding.group === 'navigation' && !context.meetingsShown) continue;
    if (comboMatches(press, binding.combo, context.mac)) return { kind: 'action', action: binding.action };
  }
  for (const app of context.apps) {
    if (app.shortcut && comboMatches(press, { key: app.shortcut }, context.mac)) return { kind: 'app', appId: app.id };
  }
  return null;
}

const MAC_NAMES: Record<string, string> = { ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', Enter: '⏎', Escape: '⎋', ' ': '␣' };
const OTHER_NAMES: Record<string, string> = { ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', Enter: 'Enter', Escape: 'Esc', ' ': 'Space' };

/** The parts of a key combination as shown: the modifier, then Alt and Shift, then the key. */
export function comboLabel(combo: KeyCombo, mac: boolean): string[] {
  const parts = [mac ? '⌘' : 'Ctrl'];
  if (combo.alt) parts.push(mac ? '⌥' : 'Alt');
  if (combo.shift) parts.push(mac ? '⇧' : 'Shift');
  const named = (mac ? MAC_NAMES : OTHER_NAMES)[combo.key];
  parts.push(named ?? (combo.key.length === 1 ? combo.key.toUpperCase() : combo.key));
  return parts;
}

/** The catalogue key of a group's heading. */
export const shortcutGroupKey = (group: 'apps' | (typeof actionBindings)[number]['group']) => `shortcuts.group_${group}`;

/** The catalogue key of an action's label; the recording toggle shares the recording group's text. */
export const shortcutLabelKey = (action: ShortcutAction) => (action === 'recording.toggle' ? action : `shortcuts.${action.replace('.', '_')}`);
