// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { prepareSearchSuggestions, SUGGESTION_CSP } from './artifacts';
import { messageSuggestions, readImageGenerations, readImageHistory } from './images';
import { normaliseMessage } from './messages';

describe('the images of a room', () => {
  it('are ordered oldest first, once each, without addresses the page may not show', () => {
    const images = readImageGenerations({
      generations: [
        { id: 'g2', url: 'https://api.zarn.dev/zarn/files/2.png', prompt: 'a cat', created_at: '2026-12-17T10:02:00Z' },
        { id: 'g1', image_url: 'https://cdn.example/1.png', revised_prompt: 'a red cat', prompt: 'cat', created_at: '2026-12-17T10:01:00Z', artifact_id: 'art-1' },
        { id: 'g2', url: 'https://api.zarn.dev/zarn/files/2-copy.png' },
        { id: 'g3', url: 'javascript:alert(1)' },
        { id: 'g4', url: 'data:image/svg+xml;base64,PHN2Zz4=' },
        { id: 'g5', download_url: 'data:image/png;base64,iVBORw0KGgo=', search_entry_point: { rendered_content: '<a href="https://s.example">more</a>' } },
      ],
    });
    expect(images.map((i) => [i.id, i.prompt, i.artifactId])).toEqual([
      ['g5', '', null],
      ['g1', 'a red cat', 'art-1'],
      ['g2', 'a cat', null],
    ]);
    expect(images[0]!.suggestions).toBe('<a href="https://s.example">more</a>');
  });

  it.each<[string, unknown]>([
    ['a record without an id', { history: [{ url: 'https://x.example/a.png' }] }],
    ['an address that is not a text', { history: [{ id: 'v1', url: 7 }] }],
    ['no list', { detail: 'gone' }],
  ])('refuse %s', (_name, answer) => {
    expect(() => readImageHistory(answer)).toThrow('Unexpected answer for the image history.');
  });

  it('find the search suggestions in the metadata or in an image call result', () => {
    const inResult = normaliseMessage({ id: 'm1', tool_calls: [{ id: 't1', name: 'generate_image', result: { search_suggestions: { rendered_content: '<p>chips</p>' } } }] });
    const inMetadata = normaliseMessage({ id: 'm2', metadata: { search_suggestions: '<p>meta</p>' } });
    expect([messageSuggestions(inResult), messageSuggestions(inMetadata), messageSuggestions(normaliseMessage({ id: 'm3' }))]).toEqual(['<p>chips</p>', '<p>meta</p>', null]);
  });
});

describe('the search-suggestion frame document', () => {
  it('puts its rule first, drops base, refresh and other rules, and opens links in a new window', () => {
    const out = prepareSearchSuggestions(
      '<html><head><meta http-equiv="content-security-policy" content="default-src *"><base href="https://evil.example/"><meta http-equiv="refresh" content="0;url=https://evil.example"><style>a{color:red}</style></head><body><a href="https://search.example/q?x">x</a><a href="javascript:alert(1)">bad</a></body></html>',
    );
    const doc = new DOMParser().parseFromString(out, 'text/html');
    const first = doc.head.firstElementChild!;
    expect([first.getAttribute('http-equiv'), first.getAttribute('content')]).toEqual(['Content-Security-Policy', SUGGESTION_CSP]);
    expect(doc.querySelectorAll('meta[http-equiv]').length).toBe(1);
    expect(doc.querySelector('base')).toBeNull();
    const links = [...doc.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')]);
    expect(links).toEqual([
      ['https://search.example/q?x', '_blank', 'noopener noreferrer'],
      [null, null, null],
    ]);
    expect(doc.querySelector('style')?.textContent).toBe('a{color:red}');
  });
});
