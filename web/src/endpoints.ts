// The cloud's addresses: constants of the build, not user settings. Every one of their hosts is on
// the bridge's allow-list; the browser tests reach loopback servers through the bridge's test route.
export const endpoints = {
  /** The cloud API origin; the product API lives at its root. */
  apiOrigin: 'https://api.zarn.dev',
  /** The edge API: the API origin followed by "/zarn". */
  edgeApiBase: 'https://api.zarn.dev/zarn',
  /** The identity service (sign-in, sessions). */
  identityOrigin: 'https://auth.zarn.dev',
  /** The product's web application, only used for links that open in the browser. */
  webOrigin: 'https://app.zarn.dev',
  /** The deep-link scheme that hands a provider sign-in back to the program. */
  deepLinkScheme: 'qzx-desktop',
} as const;

export const APP_VERSION = '0.5.1';
