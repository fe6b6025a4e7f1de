import { describe, expect, it } from 'vitest';
import { normaliseSource, sourceReadPath, sourceView } from './sources';

describe('the path the source viewer reads', () => {
  it.each<[string, string]>([
    ['/documents/d-1/download', '/documents/d-1/download'],
    ['/api/documents/d-1/download', '/documents/d-1/download'],
    ['/api', '/'],
    ['/apis/d-1', '/apis/d-1'],
    ['/files/report.txt?version=2', '/files/report.txt?version=2'],
    ['/files/a..b.txt', '/files/a..b.txt'],
  ])('%s is read as %s', (address, expected) => {
    expect(sourceReadPath(address)).toBe(expected);
  });

  it.each([
    ['another origin', 'https://evil.example/doc'],
    ['a scheme-relative address', '//evil.example/doc'],
    ['a doubled slash inside', '/files//etc/passwd'],
    ['a backslash', '/files\\..\\secret'],
    ['a parent segment', '/files/../auth/token'],
    ['a parent segment at the end', '/files/..'],
    ['an encoded parent segment', '/files/%2e%2E/auth'],
    ['an encoded slash', '/files/a%2fb'],
    ['a relative path', 'files/a'],
    ['a broken escape', '/files/%zz'],
    ['nothing', ''],
  ])('%s is refused', (_name, address) => {
    expect(() => sourceReadPath(address)).toThrow('Unsupported source address.');
  });
});

describe('how a source is shown', () => {
  it.each<[string | undefined, string]>([
    ['application/pdf', 'pdf'],
    ['image/png', 'image'],
    ['IMAGE/JPEG; q=1', 'image'],
    ['image/gif', 'image'],
    ['image/webp', 'image'],
    ['image/svg+xml', 'text'],
    ['text/html', 'text'],
    [undefined, 'text'],
  ])('%s as %s', (type, expected) => {
    expect(sourceView(type)).toBe(expected);
  });

  it('reads a link record', () => {
    expect(normaliseSource({ id: 7, url: '/api/documents/d-1/download', document_id: 'd-1' })).toEqual({ id: '7', title: '/api/documents/d-1/download', address: '/api/documents/d-1/download', documentId: 'd-1' });
    expect(normaliseSource({ id: 'l', title: 'Brief' })).toMatchObject({ title: 'Brief', address: null, documentId: null });
  });
});
