// The product API helpers: requests to the cloud product's own API, with the bearer token and one
// repeat after a refreshed token when the answer is 401.
import type { ZodType } from 'zod';
import type { Bridge, BridgeTextResult, UploadFile } from './bridge';
import type { TokenSource } from './edge-api';
import { QzxApiError, SaveFromUrlError } from './errors';

export function createProductApi(options: { origin: string; bridge: Bridge; tokens: TokenSource; language: string }) {
  const { origin, bridge, tokens, language } = options;
  const headers = (token: string | null): Record<string, string> => ({
    'Accept-Language': language,
    ...(token ? { Authorization: `Bearer ${token}` } : {}),
  });

  /** One exchange with the current token, repeated once with a refreshed token after a 401. */
  async function withToken(send: (sent: Record<string, string>) => Promise<BridgeTextResult>): Promise<BridgeTextResult> {
    const token = tokens.accessToken() ?? (await tokens.refresh());
    let answer = await send(headers(token));
    if (answer.status === 401) {
      const fresh = await tokens.refresh();
      if (fresh) answer = await send(headers(fresh));
    }
    return answer;
  }

  function productRequest(path: string, method = 'GET', body?: unknown): Promise<BridgeTextResult> {
    return withToken((sent) => bridge.text(`${origin}${path}`, method, sent, body));
  }

  function checked<T>(answer: BridgeTextResult, schema?: ZodType<T>): T {
    if (answer.status < 200 || answer.status > 299) throw new QzxApiError(answer.status, answer.text);
    if (!schema) return undefined as T;
    return schema.parse(answer.text === '' ? null : JSON.parse(answer.text));
  }

  return {
    productRequest,
    async productGet<T>(path: string, schema: ZodType<T>): Promise<T> {
      return checked(await productRequest(path), schema);
    },
    async productSend<T>(method: string, path: string, body?: unknown, schema?: ZodType<T>): Promise<T> {
      return checked(await productRequest(path, method, body), schema);
    },
    /** A multipart request (POST unless told) of form fields and picked files, read through `schema`. */
    async productUpload<T>(path: string, fields: Record<string, string>, files: UploadFile[], schema?: ZodType<T>, method: 'POST' | 'PATCH' = 'POST'): Promise<T> {
      return checked(await withToken((sent) => bridge.upload(`${origin}${path}`, method, sent, fields, files)), schema);
    },
    /** POST; with the token and the 401 repeat only when `authenticated`. */
    async productPost(path: string, body: unknown, authenticated = false): Promise<BridgeTextResult> {
      if (authenticated) return productRequest(path, 'POST', body);
      return bridge.text(`${origin}${path}`, 'POST', headers(null), body);
    },
    async productPublicGet(path: string): Promise<BridgeTextResult> {
      return bridge.text(`${origin}${path}`, 'GET', headers(null));
    },
    /**
     * Saves a product file where the user chooses: a path of the API with a fresh token (else the
     * current one), an absolute address without one.
     */
    async productSave(pathOrUrl: string, suggestedName: string): Promise<string> {
      const absolute = /^https?:\/\//i.test(pathOrUrl);
      let sent: Record<string, string> = { 'Accept-Language': language };
      if (!absolute) {
        const token = (await tokens.refresh().catch(() => null)) ?? tokens.accessToken();
        if (!token) throw new QzxApiError(401, 'signed out');
        sent = headers(token);
      }
      try {
        return await bridge.saveFromUrl(absolute ? pathOrUrl : `${origin}${pathOrUrl}`, sent, suggestedName);
      } catch (error) {
        if (error instanceof SaveFromUrlError && error.status !== undefined) throw new QzxApiError(error.status, error.message);
        throw error;
      }
    },
    /** GET with the given token (sign-in reads the user before the token is installed). */
    async productGetWithToken(path: string, token?: string): Promise<BridgeTextResult> {
      if (!token) return productRequest(path);
      return bridge.text(`${origin}${path}`, 'GET', headers(token));
    },
  };
}

export type ProductApi = ReturnType<typeof createProductApi>;
