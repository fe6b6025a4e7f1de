// Cloud-provided text (meeting summaries, calendar descriptions) shown without raw HTML: any script
// that reached the page could call every backend command, the keychain included.
import DOMPurify from 'dompurify';
import { Marked } from 'marked';

const escapeHtml = (text: string) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');

const SAFE_LINK = /^(https?:|mailto:)/i;

/** Which links a renderer keeps. */
export type LinkRule = (href: string) => boolean;

const cloudLinks: LinkRule = (href) => SAFE_LINK.test(href.trim());

// Two layers: the Markdown renderer itself never emits raw HTML (it is shown as text) nor a link or
// image whose address its rule refuses, and DOMPurify then cleans what it did emit.
function renderer(allowed: LinkRule) {
  return new Marked({
    gfm: true,
    breaks: true,
    async: false,
    renderer: {
      html: ({ text }) => escapeHtml(text),
      link({ href, title, tokens }) {
        const label = this.parser.parseInline(tokens);
        if (!allowed(href)) return label;
        const titled = title ? ` title="${escapeHtml(title)}"` : '';
        return `<a href="${escapeHtml(href)}"${titled} target="_blank" rel="noopener noreferrer">${label}</a>`;
      },
      image({ text }) {
        // Cloud text never loads images into the page.
        return escapeHtml(text);
      },
    },
  });
}

const renderers = new Map<LinkRule, Marked>();

// What DOMPurify lets through as an address once the renderer kept it: these schemes or none.
const CHAT_URI = /^(?:(?:https?|mailto|tel|blob):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

/**
 * Markdown to HTML that is safe to put into the page: no raw HTML, no scripts, no handlers. Links
 * are kept by `links` (by default only http(s) and mailto).
 */
export function markdownToSafeHtml(markdown: string, links: LinkRule = cloudLinks): string {
  let marked = renderers.get(links);
  if (!marked) {
    marked = renderer(links);
    renderers.set(links, marked);
  }
  const html = marked.parse(markdown) as string;
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'iframe', 'object', 'embed'],
    FORBID_ATTR: ['style'],
    ...(links === cloudLinks ? {} : { ALLOWED_URI_REGEXP: CHAT_URI }),
  });
}

/** A calendar description as plain text: markup gone, "___" runs gone, at most one blank line. */
export function plainDescription(text: string): string {
  const withBreaks = text.replace(/<br\s*\/?>/gi, '\n').replace(/<\/(p|div|li)>/gi, '\n');
  // A parsed document is inert: nothing in it runs or loads; only its text is taken.
  const plain = new DOMParser().parseFromString(withBreaks, 'text/html').body.textContent ?? '';
  return plain
    .replace(/\u00a0/g, ' ')
    .replace(/_{3,}/g, '')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}
