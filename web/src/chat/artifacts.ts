// What agents publish in a room (markdown, HTML, code, images, PDF), the preparation of an HTML
// artifact for its sandboxed frame, and which link addresses a rendered message may keep.
import type { ChatMessage } from './messages';

/** The rule put first into every HTML artifact: nothing loads from outside, nothing runs. */
export const ARTIFACT_CSP =
  "default-src 'none'; img-src data: blob:; media-src data: blob:; style-src 'unsafe-inline'; font-src data:; base-uri 'none'; form-action 'none'";

/** The rule of the frames that show the search suggestions coming with generated images. */
export const SUGGESTION_CSP = "default-src 'none'; style-src 'unsafe-inline'; img-src https: data:; font-src https: data:";

const LINK_SCHEMES = new Set(['http', 'https', 'mailto', 'tel', 'blob']);

/** Whether a rendered message keeps a link: one of the allowed schemes, or none; blanks and controls ignored. */
export function chatLinkAllowed(href: string): boolean {
  // eslint-disable-next-line no-control-regex
  const compact = href.replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(compact);
  return scheme === null || LINK_SCHEMES.has(scheme[1]!.toLowerCase());
}

export interface Artifact {
  id: string;
  title: string;
  contentType: string;
  /** The artifact's source path in the room, by which other artifacts name it. */
  path?: string;
  text?: string;
  dataUrl?: string;
}

const failed = (status: string, error: unknown) => status === 'failed' || status === 'error' || (error !== null && error !== undefined && error !== '');
const obj = (value: unknown): Record<string, unknown> => (value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {});
const str = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);

export function isPublishTool(name: string): boolean {
  return name === 'publish_artifact' || name.endsWith('__publish_artifact');
}

const IMAGE_TOOLS = new Set(['generate_image', 'image_generation', 'edit_image']);

/** The artifacts a message's tool calls produced: one per publication that did not fail, one per generated image. */
export function artifactsOfMessage(message: ChatMessage): Artifact[] {
  const found: Artifact[] = [];
  for (const call of message.toolCalls) {
    if (failed(call.status, call.error)) continue;
    const args = obj(call.arguments);
    const result = obj(call.result);
    if (isPublishTool(call.name)) {
      const id = str(result.artifact_id, str(result.id));
      if (!id) continue;
      found.push({ id, title: str(result.title, str(args.title, id)), contentType: str(result.content_type, str(args.content_type, 'text/markdown')) });
    } else if (IMAGE_TOOLS.has(call.name)) {
      const images = Array.isArray(result.images) ? result.images : [];
      images.forEach((image, index) => {
        const one = obj(image);
        const id = str(one.artifact_id, str(one.id, `${call.id}:${index}`));
        found.push({ id, title: str(one.title, str(args.prompt, id)), contentType: str(one.content_type, 'image/png') });
      });
    }
  }
  return found;
}

function relativeName(reference: string): string | null {
  const trimmed = reference.trim();
  if (trimmed === '' || trimmed.startsWith('//') || trimmed.startsWith('#') || /^[a-z][a-z0-9+.-]*:/i.test(trimmed)) return null;
  return trimmed.replace(/^\.\//, '').replace(/^\//, '').split(/[?#]/)[0]!;
}

/**
 * The document an HTML artifact's frame shows: base elements, refreshes and content rules removed;
 * references to other artifacts of the room by their path replaced by their content (images as data
 * addresses, style sheets inline); then the artifact rule first in the head.
 */
export function prepareHtmlArtifact(html: string, room: Artifact[]): string {
  const byPath = new Map<string, Artifact>();
  for (const artifact of room) if (artifact.path) byPath.set(artifact.path.replace(/^\.\//, '').replace(/^\//, ''), artifact);
  const image = (reference: string): string | null => {
    const name = relativeName(reference);
    const artifact = name === null ? undefined : byPath.get(name);
    return artifact?.dataUrl ?? null;
  };
  const rewriteCss = (css: string) =>
    css.replace(/url\(\s*(['"]?)([^'")]+)\1\s*\)/gi, (whole, _quote: string, reference: string) => {
      const data = image(reference);
      return data ? `url("${data}")` : whole;
    });

  const doc = inertDocument(html);
  for (const attribute of ['src', 'poster']) {
    for (const element of [...doc.querySelectorAll(`[${attribute}]`)]) {
      const data = image(element.getAttribute(attribute) ?? '');
      if (data) element.setAttribute(attribute, data);
    }
  }
  for (const link of [...doc.querySelectorAll('link[href]')]) {
    if (!(link.getAttribute('rel') ?? '').toLowerCase().split(/\s+/).includes('stylesheet')) continue;
    const name = relativeName(link.getAttribute('href') ?? '');
    const sheet = name === null ? undefined : byPath.get(name);
    if (!sheet || sheet.text === undefined || !/css/i.test(sheet.contentType)) continue;
    const style = doc.createElement('style');
    style.textContent = rewriteCss(sheet.text);
    link.replaceWith(style);
  }
  for (const style of [...doc.querySelectorAll('style')]) style.textContent = rewriteCss(style.textContent ?? '');
  for (const element of [...doc.querySelectorAll('[style]')]) element.setAttribute('style', rewriteCss(element.getAttribute('style') ?? ''));

  return withRuleFirst(doc, ARTIFACT_CSP);
}

/** A document parsed without running anything, its base elements, refreshes and content rules removed. */
function inertDocument(html: string): Document {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  for (const base of [...doc.querySelectorAll('base')]) base.remove();
  for (const meta of [...doc.querySelectorAll('meta[http-equiv]')]) {
    const kind = (meta.getAttribute('http-equiv') ?? '').trim().toLowerCase();
    if (kind === 'refresh' || kind === 'content-security-policy') meta.remove();
  }
  return doc;
}

function withRuleFirst(doc: Document, csp: string): string {
  const rule = doc.createElement('meta');
  rule.setAttribute('http-equiv', 'Content-Security-Policy');
  rule.setAttribute('content', csp);
  doc.head.insertBefore(rule, doc.head.firstChild);
  return `<!DOCTYPE html>${doc.documentElement.outerHTML}`;
}

/**
 * The document of a search-suggestion frame (a frame that only allows pop-ups): cleaned as an
 * artifact is, its links opening in a new window without a referrer, the suggestion rule first.
 */
export function prepareSearchSuggestions(html: string): string {
  const doc = inertDocument(html);
  for (const link of [...doc.querySelectorAll('a[href]')]) {
    if (!chatLinkAllowed(link.getAttribute('href') ?? '')) link.removeAttribute('href');
    else {
      link.setAttribute('target', '_blank');
      link.setAttribute('rel', 'noopener noreferrer');
    }
  }
  return withRuleFirst(doc, SUGGESTION_CSP);
}

const EXTENSIONS: Record<string, string> = {
  'text/markdown': 'md',
  'text/html': 'html',
  'text/plain': 'txt',
  'text/css': 'css',
  'application/json': 'json',
  'application/pdf': 'pdf',
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
  'image/svg+xml': 'svg',
};

/** The saved file's name: the title, with an extension by type when it has none. */
export function artifactFileName(artifact: Pick<Artifact, 'title' | 'contentType'>): string {
  const title = artifact.title.trim() || 'artifact';
  if (/\.[a-z0-9]{1,8}$/i.test(title)) return title;
  const extension = EXTENSIONS[artifact.contentType.split(';')[0]!.trim().toLowerCase()];
  return extension ? `${title}.${extension}` : title;
}
