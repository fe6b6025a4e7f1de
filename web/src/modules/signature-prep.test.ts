import { describe, expect, it } from 'vitest';
import { placeField, preparationSchema, readyToSend, type SignatureField } from './signature-prep';

const prep = preparationSchema.parse({
  id: 7,
  title: 'Mandate',
  status: 'preparation',
  files: [{ id: 'f1', name: 'mandate.pdf', pages: 3 }],
  waves: [
    { id: 'w1', order: 1, participations: [{ id: 'p1', first_name: 'Ada', kind: 'contact' }] },
    { id: 'w2', order: 2, participations: [{ id: 'p2', email: 'x@example.test', kind: 'external' }] },
  ],
});

describe('placing a signature field', () => {
  it.each<[string, Parameters<typeof placeField>[1], Parameters<typeof placeField>[2], string | null]>([
    ['on page 3 of 3, inside', 'f1', { participation: 'p1', page: 3, x: 0.5, y: 0.9 }, null],
    ['on page 4 of 3', 'f1', { participation: 'p1', page: 4, x: 0.1, y: 0.1 }, 'no_such_page'],
    ['on page 0', 'f1', { participation: 'p1', page: 0, x: 0.1, y: 0.1 }, 'no_such_page'],
    ['past the right edge', 'f1', { participation: 'p1', page: 1, x: 0.8, y: 0.1 }, 'outside_page'],
    ['above the top', 'f1', { participation: 'p1', page: 1, x: 0.1, y: -0.01 }, 'outside_page'],
    ['a position that is no number', 'f1', { participation: 'p1', page: 1, x: Number.NaN, y: 0.1 }, 'outside_page'],
    ['for someone not in the request', 'f1', { participation: 'p9', page: 1, x: 0.1, y: 0.1 }, 'unknown_participant'],
    ['on a file of another request', 'f9', { participation: 'p1', page: 1, x: 0.1, y: 0.1 }, 'unknown_file'],
  ])('%s', (_name, file, input, error) => {
    const placed = placeField(prep, file, input);
    if (error === null) expect(placed).toEqual({ field: { participation: 'p1', page: 3, x: 0.5, y: 0.9, width: 0.25, height: 0.06, type: 'signature' } });
    else expect(placed).toEqual({ error });
  });
});

describe('ready to send', () => {
  const field = (participation: string): SignatureField => ({ id: participation, participation, page: 1, x: 0, y: 0, width: 0.2, height: 0.05, type: 'signature' });
  it.each<[string, SignatureField[], boolean]>([
    ['every participant has a field', [field('p1'), field('p2')], true],
    ['one participant has none', [field('p1')], false],
    ['no fields', [], false],
  ])('%s', (_name, fields, expected) => {
    expect(readyToSend(prep, fields)).toBe(expected);
  });

  it('needs a file and a wave with someone in it', () => {
    expect(readyToSend({ ...prep, files: [] }, [field('p1'), field('p2')])).toBe(false);
    expect(readyToSend({ ...prep, waves: [...prep.waves, { id: 'w3', order: 3, participations: [] }] }, [field('p1'), field('p2')])).toBe(false);
  });
});
