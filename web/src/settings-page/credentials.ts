// The credentials sub-tab's local checks: aliases, the catalog's limits and the shape of the entries
// it saves. The backend validates again; these checks refuse what can never be saved before any
// command is called, so nothing is saved halfway.
import type { SecretAlias } from '../settings/settings';

export const MAX_ENTRIES = 256;
export const MAX_GRANTS = 64;
export const MAX_FIELDS = 64;

const ONE_PASSWORD_ALIAS = /^[A-Za-z0-9_.:-]{1,128}$/;
const NATIVE_ALIAS = /^[A-Za-z0-9_-]{1,128}$/;

export type Refusal = { key: string; params?: Record<string, string | number> };

/** The alias proposed for a 1Password item: its title in lower case, accents removed, other runs as "-". */
export function aliasFromTitle(title: string): string {
  const plain = title.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
  return plain
    .replace(/[^a-z0-9_.:-]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 128);
}

export function checkAlias(alias: string, provider: 'one_password' | 'native', existing: readonly SecretAlias[]): Refusal | null {
  const pattern = provider === 'one_password' ? ONE_PASSWORD_ALIAS : NATIVE_ALIAS;
  if (!pattern.test(alias)) return { key: provider === 'one_password' ? 'settings.secrets_alias_invalid_op' : 'settings.secrets_alias_invalid_native' };
  if (existing.some((entry) => entry.alias === alias)) return { key: 'settings.secrets_alias_taken' };
  return null;
}

/** Field names of a native entry: 1 to 64, none blank, no two alike. */
export function checkFieldNames(names: readonly string[]): Refusal | null {
  if (names.length === 0) return { key: 'settings.secrets_fields_required' };
  if (names.length > MAX_FIELDS) return { key: 'settings.secrets_limit_fields', params: { max: MAX_FIELDS } };
  const trimmed = names.map((name) => name.trim());
  if (trimmed.some((name) => name === '')) return { key: 'settings.secrets_field_blank' };
  if (new Set(trimmed).size !== trimmed.length) return { key: 'settings.secrets_field_duplicate' };
  return null;
}

/** The limits of a whole alias list: at most 256 entries, 64 fields and 64 grants each. */
export function checkCatalogLimits(aliases: readonly unknown[]): Refusal | null {
  if (aliases.length > MAX_ENTRIES) return { key: 'settings.secrets_limit_entries', params: { max: MAX_ENTRIES } };
  for (const entry of aliases) {
    const record = (entry && typeof entry === 'object' ? entry : {}) as { fields?: unknown; usages?: unknown };
    if (Array.isArray(record.fields) && record.fields.length > MAX_FIELDS) return { key: 'settings.secrets_limit_fields', params: { max: MAX_FIELDS } };
    if (Array.isArray(record.usages) && record.usages.length > MAX_GRANTS) return { key: 'settings.secrets_limit_grants', params: { max: MAX_GRANTS } };
  }
  return null;
}

/** A grant added to an entry: duplicates dropped, the 65th refused. */
export function addGrant(entry: SecretAlias, grant: unknown): SecretAlias | Refusal {
  const text = JSON.stringify(grant);
  if (entry.usages.some((usage) => JSON.stringify(usage) === text)) return entry;
  if (entry.usages.length >= MAX_GRANTS) return { key: 'settings.secrets_limit_grants', params: { max: MAX_GRANTS } };
  return { ...entry, usages: [...entry.usages, grant] };
}

/** A JSON editor's text parsed as an alias list; null when unreadable or not a list of entries. */
export function parseAliasList(text: string): SecretAlias[] | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(value)) return null;
  if (!value.every((entry) => entry && typeof entry === 'object' && !Array.isArray(entry) && typeof (entry as { alias?: unknown }).alias === 'string'))
    return null;
  return value.map((entry) => ({ ...(entry as object), usages: Array.isArray((entry as { usages?: unknown }).usages) ? (entry as { usages: unknown[] }).usages : [] }));
}

export const GRANT_AUTH_MODES = ['bearer', 'header', 'basic'] as const;

export interface HttpGrantForm {
  origin: string;
  paths: string;
  methods: string;
  auth: (typeof GRANT_AUTH_MODES)[number];
  field: string;
  header: string;
  usernameField: string;
  passwordField: string;
  extraHeaders: string;
  allowPrivate: boolean;
  extraCa: string;
}

const list = (text: string, separator: RegExp) =>
  text
    .split(separator)
    .map((part) => part.trim())
    .filter((part) => part !== '');

/**
 * The HTTP grant of the form ("GET" when no method is named), in the vault's own record: a header's
 * name is `name`, basic authentication's password is `field` beside its `username_field`, and an
 * extra authority is `ca_pem`.
 */
export function httpGrant(form: HttpGrantForm): Record<string, unknown> {
  const auth =
    form.auth === 'bearer'
      ? { mode: 'bearer', field: form.field.trim() }
      : form.auth === 'header'
        ? { mode: 'header', field: form.field.trim(), name: form.header.trim() }
        : { mode: 'basic', field: form.passwordField.trim(), username_field: form.usernameField.trim() };
  const methods = list(form.methods, /,/).map((m) => m.toUpperCase());
  const grant: Record<string, unknown> = {
    kind: 'http',
    origin: form.origin.trim(),
    paths: list(form.paths, /\r?\n/),
    methods: methods.length > 0 ? methods : ['GET'],
    auth,
    allowed_headers: list(form.extraHeaders, /,/),
    allow_private: form.allowPrivate,
  };
  if (form.extraCa.trim() !== '') grant.ca_pem = form.extraCa.trim();
  return grant;
}

/** The browser grant template an editor starts from. */
export const browserGrantTemplate = (server: string) => ({
  kind: 'browser',
  server,
  field: '',
  origin: '',
  page_url: '',
  submit_url: '',
  form_selector: '',
  bindings: [],
  actions: [],
  allow_private: false,
});

/**
 * A JSON editor's save: parse, validate with the backend, and apply only when the value it edited
 * is still the current one.
 */
export async function saveJsonEdit<T>(deps: {
  text: string;
  parse(text: string): T | null;
  validate(value: T): Promise<unknown>;
  startValue: string;
  currentValue(): string;
  apply(value: T): Promise<void> | void;
}): Promise<'saved' | 'stale' | 'invalid'> {
  const value = deps.parse(deps.text);
  if (value === null) return 'invalid';
  try {
    await deps.validate(value);
  } catch {
    return 'invalid';
  }
  if (deps.currentValue() !== deps.startValue) return 'stale';
  await deps.apply(value);
  return 'saved';
}

export interface OnePasswordChoice {
  alias: string;
  vault: string;
  item: { id: string; title: string; url?: string };
  fields: string[];
  account: { id: string; label: string } | null;
}

/** The catalog entry of a 1Password item, or the refusal of its alias or fields. */
export function onePasswordEntry(choice: OnePasswordChoice, existing: readonly SecretAlias[]): SecretAlias | Refusal {
  const aliasRefusal = checkAlias(choice.alias, 'one_password', existing);
  if (aliasRefusal) return aliasRefusal;
  if (choice.fields.length === 0) return { key: 'settings.secrets_fields_required' };
  if (choice.fields.length > MAX_FIELDS) return { key: 'settings.secrets_limit_fields', params: { max: MAX_FIELDS } };
  if (existing.length >= MAX_ENTRIES) return { key: 'settings.secrets_limit_entries', params: { max: MAX_ENTRIES } };
  return {
    alias: choice.alias,
    provider: 'one_password',
    locator: `op://${choice.vault}/${choice.item.id}`,
    fields: [...choice.fields],
    usages: [],
    label: choice.item.title,
    url: choice.item.url ?? null,
    account: choice.account?.id ?? null,
    accountLabel: choice.account?.label ?? null,
  };
}
