// What the error reporter may carry: every text is redacted before it leaves the page, extra data
// keeps a few known-safe keys, and the user record and request headers (but the user agent) go.

const RULES: ReadonlyArray<[RegExp, string]> = [
  [/\bBearer\s+[A-Za-z0-9._~+/=-]+/gi, 'Bearer [token]'],
  [/\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*/g, '[token]'],
  [
    /((?:[A-Za-z0-9_-]*(?:token|password|passwd|secret|api[_-]?key|authorization))["']?\s*[:=]\s*["']?)(?!Bearer \[token\]|\[token\])[^\s"'&,;}]+/gi,
    '$1[token]',
  ],
  [/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, '[email]'],
  [/\?[^\s#"'<>]+/g, '?[query]'],
  [/(?:\+?1[\s.-]?)?\(?\b\d{3}\)?[\s.-]\d{3}[\s.-]\d{4}\b/g, '[phone]'],
  [/\+\d{8,15}\b/g, '[phone]'],
];

export function redactText(text: string): string {
  return RULES.reduce((current, [pattern, replacement]) => current.replace(pattern, replacement), text);
}

const ERROR_CLASS = /^[A-Za-z][A-Za-z0-9_-]{0,47}$/;
const CORRELATION_ID = /^(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{16,64})$/i;

function validStatus(value: unknown): value is number {
  return Number.isInteger(value) && (value as number) >= 100 && (value as number) <= 599;
}

/** Extra data reduced to the keys that carry no personal data, each checked for its shape. */
export function filterExtra(extra: Record<string, unknown> | undefined, error?: unknown): Record<string, unknown> {
  const kept: Record<string, unknown> = {};
  const source: Record<string, unknown> = { ...extra };
  if (error && typeof error === 'object') {
    const name = (error as { name?: unknown }).name ?? (error as object).constructor?.name;
    if (source.errorClass === undefined && typeof name === 'string') source.errorClass = name;
    const status = (error as { status?: unknown }).status;
    if (source.status === undefined) source.status = status;
  }
  if (validStatus(source.status)) kept.status = source.status;
  for (const key of ['query', 'surface'] as const)
    if (typeof source[key] === 'string') kept[key] = redactText(source[key]);
  if (typeof source.errorClass === 'string' && ERROR_CLASS.test(source.errorClass)) kept.errorClass = source.errorClass;
  if (typeof source.correlationId === 'string' && CORRELATION_ID.test(source.correlationId))
    kept.correlationId = source.correlationId;
  return kept;
}

/** The parts of a reporting event this page fills in; everything else passes as it is. */
export interface ReportEvent {
  message?: string;
  logentry?: { message?: string; params?: unknown[] };
  exception?: { values?: Array<{ type?: string; value?: string; stacktrace?: { frames?: Array<{ filename?: string; abs_path?: string }> } }> };
  extra?: Record<string, unknown>;
  request?: { url?: string; headers?: Record<string, string>; [key: string]: unknown };
  user?: unknown;
  breadcrumbs?: Array<{ category?: string; message?: string; data?: unknown }>;
  tags?: Record<string, unknown>;
}

export function redactEvent<E extends ReportEvent>(event: E, error?: unknown): E {
  if (event.message !== undefined) event.message = redactText(event.message);
  if (event.logentry) {
    if (event.logentry.message !== undefined) event.logentry.message = redactText(event.logentry.message);
    delete event.logentry.params;
  }
  for (const value of event.exception?.values ?? []) {
    if (value.value !== undefined) value.value = redactText(value.value);
    for (const frame of value.stacktrace?.frames ?? []) {
      if (frame.filename !== undefined) frame.filename = redactText(frame.filename);
      if (frame.abs_path !== undefined) frame.abs_path = redactText(frame.abs_path);
    }
  }
  event.extra = filterExtra(event.extra, error);
  if (event.request) {
    const agent = event.request.headers?.['User-Agent'] ?? event.request.headers?.['user-agent'];
    event.request = agent === undefined ? {} : { headers: { 'User-Agent': agent } };
  }
  delete event.user;
  if (event.breadcrumbs)
    event.breadcrumbs = event.breadcrumbs
      .filter((crumb) => crumb.category?.startsWith('qzx'))
      .map((crumb) => ({ ...crumb, message: crumb.message === undefined ? undefined : redactText(crumb.message), data: undefined }));
  return event;
}
