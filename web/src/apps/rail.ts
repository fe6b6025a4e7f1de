// The navigation rail built from the application registry and the brand's list.

export interface AppEntry {
  id: string;
  titleKey: string;
  shortcut?: string;
  placement?: 'bottom';
  hidden?: boolean;
  startsHidden?: boolean;
  sectionColor?: string;
}

export type RailItem = { kind: 'app'; entry: AppEntry } | { kind: 'divider'; key: string };

/** The rail's items in the brand's order; unknown ids are skipped with one warning each. */
export function buildRail(registry: readonly AppEntry[], brandList: readonly string[] | undefined, warn: (message: string) => void): RailItem[] {
  if (!brandList || brandList.length === 0) return registry.map((entry) => ({ kind: 'app', entry }));
  const byId = new Map(registry.map((entry) => [entry.id, entry]));
  const items: RailItem[] = [];
  brandList.forEach((id, position) => {
    if (id === '---') {
      items.push({ kind: 'divider', key: `divider-${position}` });
      return;
    }
    const entry = byId.get(id);
    if (entry) items.push({ kind: 'app', entry });
    else warn(`[apps] brand lists unknown app id "${id}" — skipped`);
  });
  return items;
}

export type Visibility = Readonly<Record<string, boolean>>;

export function isVisible(entry: AppEntry, visibility: Visibility): boolean {
  if (entry.hidden) return false;
  return visibility[entry.id] ?? !entry.startsHidden;
}

/** The top and bottom of the rail at one draw (dividers always stay at the top). */
export function railSections(items: readonly RailItem[], visibility: Visibility) {
  const top = items.filter((item) => item.kind === 'divider' || (item.entry.placement !== 'bottom' && isVisible(item.entry, visibility)));
  const bottom = items.filter((item) => item.kind === 'app' && item.entry.placement === 'bottom' && isVisible(item.entry, visibility));
  return { top, bottom };
}

const appsOf = (items: readonly RailItem[]) => items.flatMap((item) => (item.kind === 'app' ? [item.entry] : []));

export function defaultApp(items: readonly RailItem[]): string {
  const apps = appsOf(items);
  const first = apps.find((entry) => entry.placement !== 'bottom' && !entry.hidden && !entry.startsHidden);
  return (first ?? apps[0])?.id ?? 'meetings';
}

/** The selected application while visible, else the first visible top entry, else the default. */
export function shownApp(items: readonly RailItem[], selected: string | null, visibility: Visibility): string {
  const apps = appsOf(items);
  const chosen = apps.find((entry) => entry.id === selected);
  if (chosen && isVisible(chosen, visibility)) return chosen.id;
  const firstTop = apps.find((entry) => entry.placement !== 'bottom' && isVisible(entry, visibility));
  return firstTop?.id ?? defaultApp(items);
}

/** A generic id is shown as the brand's own application. */
export function replaceAppId(id: string, replacements: Readonly<Record<string, string>>): string {
  return replacements[id] ?? id;
}

export interface Badge {
  count: number;
  tone: 'accent' | 'success' | 'warning';
  label?: string;
}

/** At most two badges with a positive count, a known tone and a non-empty label. */
export function normaliseBadges(value: unknown): Badge[] {
  const raw = Array.isArray(value) ? value : value === undefined || value === null ? [] : [value];
  const badges: Badge[] = [];
  for (const item of raw.slice(0, 2)) {
    const record = typeof item === 'number' ? { count: item } : (item as { count?: unknown; tone?: unknown; label?: unknown });
    const count = Math.trunc(Number(record?.count));
    if (!Number.isFinite(count) || count <= 0) continue;
    const tone = record.tone === 'success' || record.tone === 'warning' || record.tone === 'accent' ? record.tone : 'accent';
    const badge: Badge = { count, tone };
    if (typeof record.label === 'string' && record.label !== '') badge.label = record.label;
    badges.push(badge);
  }
  return badges;
}

export const badgeText = (count: number) => (count > 99 ? '99+' : String(count));
