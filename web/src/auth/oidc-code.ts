// The sign-in code a provider sign-in hands back: from a deep link or from what the user pastes.

const BARE_CODE = /^[A-Za-z0-9._~-]+$/;

/** The "code" query member (URL-decoded), or the whole text when it is a bare code; else null. */
export function extractSignInCode(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const query = trimmed.indexOf('?');
  if (query >= 0) {
    const params = new URLSearchParams(trimmed.slice(query + 1).split('#')[0]);
    const code = params.get('code');
    if (code) return code;
  }
  return BARE_CODE.test(trimmed) ? trimmed : null;
}

/** A deep link of the sign-in callback ("…auth/callback…") and its code, or null. */
export function deepLinkSignInCode(url: string): string | null {
  if (!url.includes('auth/callback')) return null;
  return extractSignInCode(url);
}

/** The first UUID in a pasted reset link or code, lower-cased. */
export function resetCode(text: string): string | null {
  const match = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i.exec(text);
  return match ? match[0].toLowerCase() : null;
}
