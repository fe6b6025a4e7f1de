// The thin request layer over the brand bridge's commands: every request of the main window to the
// cloud leaves through these, never through the web view's own network stack.
import type { Invoke } from '../backend/invoke';
import { base64ToBytes, bytesToBase64 } from '../ipc/shell/fs';
import { SaveFromUrlError, errorText } from './errors';

export interface BridgeTextResult {
  status: number;
  text: string;
  json<T = unknown>(): T;
}

export interface BridgeBytesResult {
  status: number;
  contentType: string | undefined;
  bytes: Uint8Array;
}

/** A file for an upload: bytes in memory, or a path the user picked (the backend reads it). */
export type UploadFile =
  | { field: string; filename: string; contentType?: string; bytes: Uint8Array }
  | { field: string; filename: string; contentType?: string; path: string };

export type Headers = Record<string, string>;

function textResult(answer: { status: number; body: string }): BridgeTextResult {
  return { status: answer.status, text: answer.body, json: <T,>() => JSON.parse(answer.body) as T };
}

function hasHeader(headers: Headers, name: string): boolean {
  return Object.keys(headers).some((key) => key.toLowerCase() === name.toLowerCase());
}

export interface Bridge {
  text(url: string, method?: string, headers?: Headers, body?: unknown): Promise<BridgeTextResult>;
  bytes(url: string, method?: string, headers?: Headers, body?: unknown): Promise<BridgeBytesResult>;
  upload(url: string, method: string, headers: Headers, fields: Record<string, string>, files: UploadFile[]): Promise<BridgeTextResult>;
  saveFromUrl(url: string, headers: Headers, suggestedName: string): Promise<string>;
  fetchBytes(url: string, headers?: Headers): Promise<Uint8Array>;
  readPickedFile(path: string): Promise<Uint8Array>;
  /** `title`: the open dialog's title (none without it). */
  pickFiles(filters?: Array<{ name: string; extensions: string[] }>, title?: string): Promise<Array<{ name: string; path: string }>>;
}

export function createBridge(invoke: Invoke): Bridge {
  return {
    async text(url, method = 'GET', headers = {}, body) {
      const sent = { ...headers };
      let text: string | undefined;
      if (typeof body === 'string') text = body;
      else if (body !== undefined && body !== null) {
        text = JSON.stringify(body);
        if (!hasHeader(sent, 'Content-Type')) sent['Content-Type'] = 'application/json';
      }
      const answer = await invoke<{ status: number; body: string }>('brand_http', {
        req: { method, url, headers: sent, ...(text === undefined ? {} : { body: text }) },
      });
      return textResult(answer);
    },
    async bytes(url, method = 'GET', headers = {}, body) {
      const answer = await invoke<{ status: number; content_type?: string | null; body_b64: string }>('brand_http_bytes', {
        req: { method, url, headers, ...(body === undefined ? {} : { body }) },
      });
      return { status: answer.status, contentType: answer.content_type ?? undefined, bytes: base64ToBytes(answer.body_b64) };
    },
    async upload(url, method, headers, fields, files) {
      const items = files.map((file) =>
        'bytes' in file
          ? { field: file.field, filename: file.filename, content_type: file.contentType, content_base64: bytesToBase64(file.bytes) }
          : { field: file.field, filename: file.filename, content_type: file.contentType, path: file.path },
      );
      const answer = await invoke<{ status: number; body: string }>('brand_upload', {
        req: { url, method, headers, fields, files: items },
      });
      return textResult(answer);
    },
    async saveFromUrl(url, headers, suggestedName) {
      try {
        return await invoke<string>('brand_download_url', { url, headers, suggestedName });
      } catch (error) {
        throw new SaveFromUrlError(errorText(error));
      }
    },
    async fetchBytes(url, headers = {}) {
      return base64ToBytes(await invoke<string>('brand_fetch_bytes', { url, headers }));
    },
    async readPickedFile(path) {
      return base64ToBytes(await invoke<string>('brand_read_picked_file', { path }));
    },
    async pickFiles(filters = [], title) {
      return invoke('brand_pick_files', title ? { filters, title } : { filters });
    },
  };
}

function abortError(): Error {
  const error = new Error('The operation was aborted.');
  error.name = 'AbortError';
  return error;
}

function flattenHeaders(headers: HeadersInit | undefined): Headers {
  const flat: Headers = {};
  if (!headers) return flat;
  if (Array.isArray(headers)) for (const [name, value] of headers) flat[name] = value;
  else if (typeof (headers as globalThis.Headers).forEach === 'function')
    (headers as globalThis.Headers).forEach((value, name) => (flat[name] = value));
  else Object.assign(flat, headers);
  return flat;
}

/** A fetch-compatible function over the bridge, for components that expect fetch. */
export function createNativeFetch(bridge: Bridge) {
  return async function nativeFetch(input: string | URL, init: RequestInit = {}): Promise<Response> {
    if (init.signal?.aborted) throw abortError();
    const url = String(input);
    const headers = flattenHeaders(init.headers);
    const method = init.method ?? 'GET';
    const body = init.body;
    let status: number;
    let payload: Uint8Array | string;
    let contentType: string | undefined;
    if (typeof FormData !== 'undefined' && body instanceof FormData) {
      const fields: Record<string, string> = {};
      const files: UploadFile[] = [];
      for (const [field, value] of body.entries()) {
        if (typeof value === 'string') fields[field] = value;
        else
          files.push({ field, filename: value.name, contentType: value.type || undefined, bytes: new Uint8Array(await value.arrayBuffer()) });
      }
      const answer = await bridge.upload(url, method, headers, fields, files);
      status = answer.status;
      payload = answer.text;
    } else if (body !== undefined && body !== null && typeof body !== 'string') {
      throw new TypeError('nativeFetch: unsupported body type — use a string or FormData');
    } else {
      const answer = await bridge.bytes(url, method, headers, body ?? undefined);
      status = answer.status;
      payload = answer.bytes;
      contentType = answer.contentType;
    }
    if (status < 200 || status > 599) status = 502;
    const empty = status === 204 || status === 205 || status === 304;
    const responseHeaders = contentType ? { 'Content-Type': contentType } : undefined;
    return new Response(empty ? null : (payload as BodyInit), { status, headers: responseHeaders });
  };
}
