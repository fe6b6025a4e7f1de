import { describe, expect, it } from 'vitest';
import { ACTIVITY_FILTERS, ACTIVITY_STATUSES, activityFilterKey, activitySourceKey, activityStatusKey } from '../activity/activity';
import { desktopCatalogue } from '../i18n/catalogue';
import { GRANT_AUTH_MODES } from './credentials';
import { linkStatusKey } from './inference';
import { ACTIVITY_LOG_TABS, BUILT_IN_TABS, choiceLabelKey, RAIL_CHOICES, revealLabelKey, THEME_CHOICES, TOOLS_SUB_TABS } from './model';
import { outcomeKey } from './native-change';
import { actionBindings, shortcutGroupKey, shortcutLabelKey } from './shortcuts';
import { catalogTextKey, installGuide, TOOL_CATALOG } from './tool-catalog';

// The keys the settings, catalogue, shortcuts and activity screens build at run time, each from the
// same function the screen calls, so a screen that reads a key missing from either language fails
// here (the keys written out in full are checked by the catalogue's own source scan).
const built: Array<[string, string[]]> = [
  ['settings tabs', BUILT_IN_TABS.map((tab) => tab.labelKey)],
  ['theme and rail choices', [...THEME_CHOICES.map(choiceLabelKey.theme), ...RAIL_CHOICES.map(choiceLabelKey.rail)]],
  ['folder reveal labels', [revealLabelKey({ mac: true, windows: false }), revealLabelKey({ mac: false, windows: true }), revealLabelKey({ mac: false, windows: false })]],
  ['cloud link statuses', ['open', 'connecting', 'closed', 'unauthorized', 'unavailable', 'other'].map(linkStatusKey)],
  ['tools sub-tabs and activity log tabs', [...TOOLS_SUB_TABS.map(choiceLabelKey.toolsTab), ...ACTIVITY_LOG_TABS.map(choiceLabelKey.activityTab)]],
  ['grant authentication modes', GRANT_AUTH_MODES.map(choiceLabelKey.grantAuth)],
  ['catalogue rows: tagline, description, example', TOOL_CATALOG.flatMap((row) => (['tagline', 'desc', 'example'] as const).map((text) => catalogTextKey(row, text)))],
  ['catalogue rows: provider setup', TOOL_CATALOG.filter((row) => row.setupUrl).map((row) => catalogTextKey(row, 'setup'))],
  ['catalogue rows: category and parameters', TOOL_CATALOG.flatMap((row) => [row.categoryKey, ...row.params.map((param) => param.labelKey)])],
  ['install guides', installGuide('node', 'linux').map((row) => choiceLabelKey.os(row.os))],
  ['shortcut groups and labels', [shortcutGroupKey('apps'), ...actionBindings.flatMap((b) => [shortcutGroupKey(b.group), shortcutLabelKey(b.action)])]],
  ['credential changes', (['replace', 'move'] as const).flatMap((kind) => (['done', 'kept', 'saved', 'unknown'] as const).map((outcome) => outcomeKey(kind, outcome)))],
  ['automations feed', [...ACTIVITY_FILTERS.map(activityFilterKey), ...['webhook', 'scheduled_task', 'other'].map(activitySourceKey), ...[...ACTIVITY_STATUSES, 'other'].map(activityStatusKey)]],
];

describe('the keys the settings screens build', () => {
  // The provider's app must be registered with the very callback address the server is started with.
  it.each(TOOL_CATALOG.filter((row) => row.setupUrl).map((row) => [row.id, row] as const))('the %s setup text names its callback address', (_id, row) => {
    const callback = Object.entries(row.env ?? {}).find(([name]) => name.endsWith('REDIRECT_URI'))?.[1];
    expect(callback).toMatch(/^http:\/\/(127\.0\.0\.1|localhost):8080\/callback$/);
    for (const language of ['en', 'fr'] as const) expect(desktopCatalogue[language][catalogTextKey(row, 'setup')]).toContain(callback);
  });

  it.each(built)('%s', (_name, keys) => {
    const missing = keys.flatMap((key) => (['en', 'fr'] as const).filter((language) => !(key in desktopCatalogue[language])).map((language) => `${language} ${key}`));
    expect(missing).toEqual([]);
  });
});
