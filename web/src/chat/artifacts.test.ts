// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { ARTIFACT_CSP, artifactFileName, artifactsOfMessage, chatLinkAllowed, prepareHtmlArtifact, type Artifact } from './artifacts';
import { normaliseMessage } from './messages';

const room: Artifact[] = [
  { id: 'a1', title: 'logo', contentType: 'image/png', path: 'img/logo.png', dataUrl: 'data:image/png;base64,AAAA' },
  { id: 'a2', title: 'style', contentType: 'text/css', path: 'style.css', text: 'body { background: url("img/logo.png") }' },
];

function prepared(html: string) {
  const out = prepareHtmlArtifact(html, room);
  return { out, doc: new DOMParser().parseFromString(out, 'text/html') };
}

describe('preparing an HTML artifact', () => {
  it('puts the content rule first and removes base, refresh and other rules', () => {
    const { doc } = prepared(
      '<html><head><title>x</title><base href="https://evil.example/"><meta http-equiv="Refresh" content="0;url=https://evil.example"><meta http-equiv="content-security-policy" content="default-src *"><meta charset="utf-8"></head><body>hi</body></html>',
    );
    const first = doc.head.firstElementChild!;
    expect(first.getAttribute('http-equiv')).toBe('Content-Security-Policy');
    expect(first.getAttribute('content')).toBe(ARTIFACT_CSP);
    expect(doc.querySelectorAll('base')).toHaveLength(0);
    expect(doc.querySelectorAll('meta[http-equiv]')).toHaveLength(1);
    expect(doc.querySelector('meta[charset]')).not.toBeNull();
  });

  it.each([
    ['a relative image of the room', '<img src="img/logo.png">', 'img', 'src', 'data:image/png;base64,AAAA'],
    ['a "./" image of the room', '<video poster="./img/logo.png"></video>', 'video', 'poster', 'data:image/png;base64,AAAA'],
    ['an absolute address stays', '<img src="https://cdn.example/img/logo.png">', 'img', 'src', 'https://cdn.example/img/logo.png'],
    ['an unknown path stays', '<img src="img/other.png">', 'img', 'src', 'img/other.png'],
  ])('%s', (_name, body, selector, attribute, expected) => {
    const { doc } = prepared(`<html><head></head><body>${body}</body></html>`);
    expect(doc.querySelector(selector)!.getAttribute(attribute)).toBe(expected);
  });

  it('inlines a style sheet of the room and rewrites its and the style attributes\' addresses', () => {
    const { doc } = prepared('<html><head><link rel="stylesheet" href="style.css"></head><body><div style="background-image: url(img/logo.png)"></div></body></html>');
    expect(doc.querySelectorAll('link')).toHaveLength(0);
    expect(doc.querySelector('style')!.textContent).toContain('url("data:image/png;base64,AAAA")');
    expect(doc.querySelector('div')!.getAttribute('style')).toContain('data:image/png;base64,AAAA');
  });
});

describe('links in rendered messages', () => {
  it.each([
    ['https://example.com', true],
    ['HTTP://example.com', true],
    ['mailto:a@b.c', true],
    ['tel:+15551234', true],
    ['blob:https://x/1', true],
    ['/relative/path', true],
    ['#anchor', true],
    ['javascript:alert(1)', false],
    ['java\tscript:alert(1)', false],
    [' \u0001javascript:alert(1)', false],
    ['data:text/html,hi', false],
    ['vbscript:x', false],
  ])('%j → %s', (href, expected) => {
    expect(chatLinkAllowed(href)).toBe(expected);
  });
});

describe('artifacts of a message', () => {
  it('takes one per successful publication and one per generated image', () => {
    const message = normaliseMessage({
      id: 'm1',
      tool_calls: [
        { tool_call_id: 't1', tool_name: 'publish_artifact', status: 'completed', arguments: { title: 'Report', content_type: 'text/html' }, result: { artifact_id: 'art-1' } },
        { tool_call_id: 't2', tool_name: 'publish_artifact', status: 'failed', error: 'quota', result: { artifact_id: 'art-2' } },
        { tool_call_id: 't3', tool_name: 'integrations__publish_artifact', status: 'completed', result: { artifact_id: 'art-3', title: 'Chart' } },
        { tool_call_id: 't4', tool_name: 'generate_image', status: 'completed', arguments: { prompt: 'cat' }, result: { images: [{ id: 'i1' }, { id: 'i2' }] } },
      ],
    });
    expect(artifactsOfMessage(message).map((a) => `${a.id}:${a.title}:${a.contentType}`)).toEqual([
      'art-1:Report:text/html',
      'art-3:Chart:text/markdown',
      'i1:cat:image/png',
      'i2:cat:image/png',
    ]);
  });

  it.each([
    ['Report', 'text/html', 'Report.html'],
    ['chart.png', 'image/png', 'chart.png'],
    ['Notes', 'application/x-unknown', 'Notes'],
    ['  ', 'text/markdown', 'artifact.md'],
  ])('%s as %s is saved as %s', (title, contentType, expected) => {
    expect(artifactFileName({ title, contentType })).toBe(expected);
  });
});
