import { describe, expect, it } from 'vitest';
import { brand } from '../brand';
import { appRegistry } from './registry';
import { buildRail, defaultApp, normaliseBadges, railSections, replaceAppId, shownApp, badgeText } from './rail';

const ids = (items: ReturnType<typeof buildRail>) => items.map((item) => (item.kind === 'app' ? item.entry.id : '---'));

describe('rail build', () => {
  it('follows the brand list, dividers included, with the settings at the bottom and the hidden ones out', () => {
    const warnings: string[] = [];
    const items = buildRail(appRegistry, brand.apps, (m) => warnings.push(m));
    expect(warnings).toEqual([]);
    const { top, bottom } = railSections(items, {});
    expect(ids(top)).toEqual([
      'qzx-home', '---', 'qzx-meetings', 'qzx-agents', 'qzx-inbox', '---',
      'qzx-signatures', 'qzx-pdf', 'qzx-contacts', 'qzx-conversations', 'qzx-operations', 'qzx-calls', 'qzx-fax',
    ]);
    expect(ids(bottom)).toEqual(['qzx-settings']);
    expect(defaultApp(items)).toBe('qzx-home');
  });

  it('skips an unknown id with one warning per id', () => {
    const warnings: string[] = [];
    const items = buildRail(appRegistry, ['qzx-home', 'qzx-nope', 'qzx-nope'], (m) => warnings.push(m));
    expect(ids(items)).toEqual(['qzx-home']);
    expect(warnings).toEqual(['[apps] brand lists unknown app id "qzx-nope" — skipped', '[apps] brand lists unknown app id "qzx-nope" — skipped']);
  });

  it('shows the whole registry without a brand list', () => {
    expect(ids(buildRail(appRegistry, undefined, () => {}))).toEqual(appRegistry.map((entry) => entry.id));
  });

  it('keeps compliance out until the visibility store shows it', () => {
    const items = buildRail(appRegistry, brand.apps, () => {});
    expect(ids(railSections(items, {}).top)).not.toContain('qzx-conformite');
    expect(ids(railSections(items, { 'qzx-conformite': true }).top)).toContain('qzx-conformite');
    expect(shownApp(items, 'qzx-conformite', {})).toBe('qzx-home');
    expect(shownApp(items, 'qzx-conformite', { 'qzx-conformite': true })).toBe('qzx-conformite');
    expect(shownApp(items, 'qzx-assistant', { 'qzx-assistant': true })).toBe('qzx-home');
  });

  it('falls back to meetings for an empty rail and maps generic ids', () => {
    expect(defaultApp([])).toBe('meetings');
    expect(replaceAppId('meetings', brand.appReplacements)).toBe('qzx-meetings');
    expect(replaceAppId('todos', brand.appReplacements)).toBe('todos');
  });
});

describe('badges', () => {
  it.each<[string, unknown, ReturnType<typeof normaliseBadges>]>([
    ['a number', 3, [{ count: 3, tone: 'accent' }]],
    ['a record with tone and label', { count: 150, tone: 'success', label: 'unread' }, [{ count: 150, tone: 'success', label: 'unread' }]],
    ['zero removes it', 0, []],
    ['a negative or non-finite count drops it', [{ count: -1 }, { count: Infinity }], []],
    ['a fraction is truncated', 2.9, [{ count: 2, tone: 'accent' }]],
    ['an unknown tone becomes accent, an empty label goes', { count: 1, tone: 'pink', label: '' }, [{ count: 1, tone: 'accent' }]],
    ['a third badge is ignored', [1, 2, 3], [{ count: 1, tone: 'accent' }, { count: 2, tone: 'accent' }]],
  ])('%s', (_name, value, expected) => {
    expect(normaliseBadges(value)).toEqual(expected);
  });

  it('shows 99+ above 99', () => {
    expect(badgeText(150)).toBe('99+');
    expect(badgeText(99)).toBe('99');
  });
});
