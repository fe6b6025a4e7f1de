// The error classes of the cloud clients and the helpers that read thrown values.

/** An edge API failure: status 0 when no answer came (the sign of being offline). */
export class ZarnApiError extends Error {
  readonly status: number;
  readonly data: unknown;
  constructor(status: number, message: string, data: unknown = null) {
    super(message);
    this.name = 'ZarnApiError';
    this.status = status;
    this.data = data;
  }
}

/** A product API failure: the status and the raw answer text. */
export class QzxApiError extends Error {
  readonly status: number;
  readonly body: string;
  constructor(status: number, body: string) {
    super(`QzX API ${status}`);
    this.name = 'QzxApiError';
    this.status = status;
    this.body = body;
  }
}

/** A failed save-from-address; `status` is the three digits after "HTTP " in the bridge's text. */
export class SaveFromUrlError extends Error {
  readonly status: number | undefined;
  constructor(message: string) {
    super(message);
    this.name = 'SaveFromUrlError';
    const match = /HTTP (\d{3})/.exec(message);
    this.status = match ? Number(match[1]) : undefined;
  }
}

/** The text of any thrown value. */
export function errorText(thrown: unknown, fallback = 'Unknown error'): string {
  if (thrown instanceof Error) return thrown.message;
  if (typeof thrown === 'string') return thrown;
  if (typeof thrown === 'number' || typeof thrown === 'boolean') return String(thrown);
  if (thrown && typeof thrown === 'object') {
    const message = (thrown as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return fallback;
}

/**
 * A refusal of the bridge (policy, bad address, oversize), which no retry cures. The two transport
 * failures ("request failed", "read body") are not refusals.
 */
export function isBridgePolicyError(thrown: unknown): boolean {
  const text = errorText(thrown, '');
  if (!text.startsWith('brand_net:') && !text.startsWith('brand_upload:')) return false;
  return !text.startsWith('brand_net: request failed') && !text.startsWith('brand_net: read body');
}

export function isAbortError(thrown: unknown): boolean {
  return thrown instanceof Error && thrown.name === 'AbortError';
}

/** The first error text in a product API answer's JSON body, or undefined. */
export function firstErrorText(error: unknown): string | undefined {
  if (!(error instanceof QzxApiError)) return undefined;
  let body: unknown;
  try {
    body = JSON.parse(error.body);
  } catch {
    return undefined;
  }
  const firstString = (value: unknown) =>
    typeof value === 'string' ? value : Array.isArray(value) && typeof value[0] === 'string' ? value[0] : undefined;
  if (typeof body === 'string') return body;
  if (Array.isArray(body)) return firstString(body);
  if (body && typeof body === 'object') {
    const first = Object.values(body)[0];
    return firstString(first);
  }
  return undefined;
}
