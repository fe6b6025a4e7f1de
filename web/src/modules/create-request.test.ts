import { describe, expect, it, vi } from 'vitest';
import { createProductApi } from '../api/product-api';
import { acceptPicked, createFields, type CreateDef } from './create-request';
import { modules } from './catalog';

const fax: CreateDef = {
  labelKey: 'fax_new',
  path: '/faxes/',
  fields: [
    { name: 'fax_number', labelKey: 'fax_recipient', required: true },
    { name: 'subject', labelKey: 'fax_subject' },
  ],
  files: { field: 'files', labelKey: 'fax_add_pdf', extensions: ['pdf'], required: true },
};
const one = [{ name: 'a.pdf', path: '/home/u/a.pdf' }];

describe('the fields a creation form sends', () => {
  it.each<[string, Record<string, string>, typeof one, { fields: Record<string, string>; missing: string[] }]>([
    ['trimmed, with the empty optional ones left out', { fax_number: ' +1 555 0100 ', subject: '  ' }, one, { fields: { fax_number: '+1 555 0100' }, missing: [] }],
    ['a required field of blanks is missing', { fax_number: '   ', subject: 'Forms' }, one, { fields: { subject: 'Forms' }, missing: ['fax_number'] }],
    ['no file where files are required', { fax_number: '+1 555 0100' }, [], { fields: { fax_number: '+1 555 0100' }, missing: ['files'] }],
    ['fields the form does not know are not sent', { fax_number: '1', contact: 'x' }, one, { fields: { fax_number: '1' }, missing: [] }],
  ])('%s', (_name, values, files, expected) => {
    expect(createFields(fax, values, files)).toEqual(expected);
  });
});

describe('picking the files to send', () => {
  it.each<[string, Array<{ name: string; path: string }>, { names: string[]; skipped: number }]>([
    ['PDF files are kept whatever the case of their ending', [{ name: 'B.PDF', path: '/b' }, { name: 'c.pdf', path: '/c' }], { names: ['a.pdf', 'B.PDF', 'c.pdf'], skipped: 0 }],
    ['other files are skipped and counted', [{ name: 'scan.png', path: '/s' }, { name: 'pdf', path: '/p' }, { name: 'notes.pdf.txt', path: '/n' }], { names: ['a.pdf'], skipped: 3 }],
    ['a file picked twice is kept once', [{ name: 'a.pdf', path: '/home/u/a.pdf' }], { names: ['a.pdf'], skipped: 0 }],
  ])('%s', (_name, picked, expected) => {
    const { files, skipped } = acceptPicked(one, picked, ['pdf']);
    expect({ names: files.map((f) => f.name), skipped }).toEqual(expected);
  });
});

describe('the modules that create records', () => {
  it('faxes are sent as PDF files with a recipient', () => {
    const create = modules.find((m) => m.appId === 'qzx-fax')!.create!;
    expect([create.path, create.files?.extensions, create.fields.filter((f) => f.required).map((f) => f.name)]).toEqual(['/faxes/', ['pdf'], ['fax_number']]);
  });
});

describe('a multipart request to the product API', () => {
  it('carries the token and is repeated once with a refreshed one after a 401', async () => {
    const upload = vi
      .fn()
      .mockResolvedValueOnce({ status: 401, text: '', json: () => ({}) })
      .mockResolvedValueOnce({ status: 201, text: '{"id":"fx-1"}', json: () => ({ id: 'fx-1' }) });
    const api = createProductApi({
      origin: 'https://api.example.test',
      bridge: { upload } as never,
      tokens: { accessToken: () => 'old', refresh: async () => 'new' } as never,
      language: 'en',
    });
    const files = [{ field: 'files', filename: 'a.pdf', contentType: 'application/pdf', path: '/home/u/a.pdf' }];
    const answer = await api.productUpload('/faxes/', { fax_number: '1' }, files, { parse: (v: unknown) => v } as never);
    expect(answer).toEqual({ id: 'fx-1' });
    expect(upload.mock.calls.map((c) => [c[0], c[2].Authorization, c[3], c[4]])).toEqual([
      ['https://api.example.test/faxes/', 'Bearer old', { fax_number: '1' }, files],
      ['https://api.example.test/faxes/', 'Bearer new', { fax_number: '1' }, files],
    ]);
  });
});
