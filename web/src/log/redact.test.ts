import { describe, expect, it } from 'vitest';
import { filterExtra, redactEvent, redactText } from './redact';

describe('redactText', () => {
  it.each([
    ['bearer credentials', 'sent Authorization: Bearer abc.def-123', 'sent Authorization: Bearer [token]'],
    ['a JSON web token', 'token eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjoiMSJ9.sig-_x here', 'token [token] here'],
    ['a password value', 'login password=hunter2 failed', 'login password=[token] failed'],
    ['an API key value in JSON', '{"api_key": "k-123"}', '{"api_key": "[token]"}'],
    ['a secret after a colon', 'client_secret: s3cr3t', 'client_secret: [token]'],
    ['an e-mail address', 'no account for ann.lee+x@example.org', 'no account for [email]'],
    ['a query string', 'GET https://api.zarn.dev/x?start=1&end=2 failed', 'GET https://api.zarn.dev/x?[query] failed'],
    ['a North-American phone number', 'call (514) 555-0199 now', 'call [phone] now'],
    ['an international number', 'sms to +33612345678 sent', 'sms to [phone] sent'],
    ['plain text', 'meetings fetch failed (500)', 'meetings fetch failed (500)'],
  ])('%s', (_name, input, expected) => {
    expect(redactText(input)).toBe(expected);
  });
});

describe('filterExtra', () => {
  it.each<[string, Record<string, unknown>, unknown, Record<string, unknown>]>([
    ['keeps a valid status', { status: 503 }, undefined, { status: 503 }],
    ['drops a status out of range', { status: 700 }, undefined, {}],
    ['drops a status that is not an integer', { status: '503' }, undefined, {}],
    ['keeps a short error class', { errorClass: 'ZarnApiError' }, undefined, { errorClass: 'ZarnApiError' }],
    ['drops an error class with blanks', { errorClass: 'Bad class' }, undefined, {}],
    ['keeps a UUID correlation id', { correlationId: '123e4567-e89b-12d3-a456-426614174000' }, undefined, { correlationId: '123e4567-e89b-12d3-a456-426614174000' }],
    ['keeps 16 hex digits', { correlationId: '0123456789abcdef' }, undefined, { correlationId: '0123456789abcdef' }],
    ['drops 15 hex digits', { correlationId: '0123456789abcde' }, undefined, {}],
    ['redacts query and surface', { query: 'me?x=1', surface: 'mail a@b.co' }, undefined, { query: 'me?[query]', surface: 'mail [email]' }],
    ['drops every other key', { email: 'a@b.co', token: 't' }, undefined, {}],
    ['takes class and status from an attached error', {}, Object.assign(new TypeError('x'), { status: 401 }), { status: 401, errorClass: 'TypeError' }],
  ])('%s', (_name, extra, error, expected) => {
    expect(filterExtra(extra, error)).toEqual(expected);
  });
});

describe('redactEvent', () => {
  it('redacts texts, keeps only the user agent and qzx breadcrumbs, removes the user', () => {
    const event = redactEvent({
      message: 'failed for a@b.co',
      logentry: { message: 'Bearer xyz', params: ['a@b.co'] },
      exception: { values: [{ value: 'at https://x/y?token=1', stacktrace: { frames: [{ filename: 'app://localhost/a.js?v=1' }] } }] },
      extra: { status: 500, email: 'a@b.co' },
      request: { url: 'https://x/y?z', headers: { 'User-Agent': 'WebKit', Cookie: 'c' } },
      user: { email: 'a@b.co' },
      breadcrumbs: [
        { category: 'qzx.api', message: 'GET /x?y=1' },
        { category: 'console', message: 'anything' },
      ],
    });
    expect(event).toEqual({
      message: 'failed for [email]',
      logentry: { message: 'Bearer [token]' },
      exception: { values: [{ value: 'at https://x/y?[query]', stacktrace: { frames: [{ filename: 'app://localhost/a.js?[query]' }] } }] },
      extra: { status: 500 },
      request: { headers: { 'User-Agent': 'WebKit' } },
      breadcrumbs: [{ category: 'qzx.api', message: 'GET /x?[query]', data: undefined }],
    });
  });
});
