// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { chatLinkAllowed } from '../chat/artifacts';
import { markdownToSafeHtml, plainDescription } from './markdown';

describe('markdown without raw HTML', () => {
  it.each([
    ['a script block', 'Summary\n\n<script>window.x = 1</script>'],
    ['an image with a handler', '<img src=x onerror="alert(1)">'],
    ['a javascript link', '[click](javascript:alert(1))'],
    ['an image', '![x](https://evil.example/p.png)'],
    ['an inline handler in a span', 'text <span onclick="x()">hi</span>'],
  ])('%s never yields a live element or handler', (_name, markdown) => {
    const html = markdownToSafeHtml(markdown);
    const holder = document.createElement('div');
    holder.innerHTML = html;
    expect(holder.querySelector('script, img, iframe')).toBeNull();
    for (const element of holder.querySelectorAll('*')) {
      expect([...element.attributes].filter((attribute) => attribute.name.startsWith('on'))).toEqual([]);
      expect(element.getAttribute('href') ?? '').not.toMatch(/^javascript:/i);
    }
  });

  it('keeps ordinary Markdown', () => {
    const html = markdownToSafeHtml('**Decisions**\n\n- ship [it](https://app.zarn.dev/x)');
    expect(html).toContain('<strong>Decisions</strong>');
    expect(html).toContain('<li>ship <a href="https://app.zarn.dev/x" target="_blank" rel="noopener noreferrer">it</a></li>');
  });

  it('shows raw HTML as text', () => {
    expect(markdownToSafeHtml('<b>bold</b>')).toContain('&lt;b&gt;bold&lt;/b&gt;');
  });

  it('turns a calendar description into plain text', () => {
    expect(plainDescription('<p>Agenda</p><p>Join: <a href="https://x">link</a></p>______________<br><br><br><br>Bye')).toBe('Agenda\nJoin: link\n\nBye');
  });
});

describe('markdown of agent messages', () => {
  it.each([
    ['[call](tel:+15551234)', 'tel:+15551234'],
    ['[file](blob:https://app.zarn.dev/1)', 'blob:https://app.zarn.dev/1'],
    ['[doc](/documents/1)', '/documents/1'],
    ['[x](javascript:alert(1))', null],
    ['[x](data:text/html,hi)', null],
  ])('%s keeps the address %s', (markdown, expected) => {
    const holder = document.createElement('div');
    holder.innerHTML = markdownToSafeHtml(markdown, chatLinkAllowed);
    expect(holder.querySelector('a')?.getAttribute('href') ?? null).toBe(expected);
  });

  it('cloud text keeps its narrower rule', () => {
    expect(markdownToSafeHtml('[call](tel:+15551234)')).not.toContain('<a');
  });
});
