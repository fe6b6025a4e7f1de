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
  // A US Letter page whose visible box starts away from the origin, as a cropped page does.
  const view = [10, 20, 622, 812] as const;
  it.each<[string, Parameters<typeof placeField>[1], Parameters<typeof placeField>[2], string | null]>([
    ['on page 3 of 3, inside', 'f1', { participation: 'p1', page: 3, x: 400.004, y: 30, width: 150, height: 40 }, null],
    ['touching the top right corner', 'f1', { participation: 'p1', page: 3, x: 472, y: 772, width: 150, height: 40 }, null],
    ['on page 4 of 3', 'f1', { participation: 'p1', page: 4, x: 100, y: 100, width: 150, height: 40 }, 'no_such_page'],
    ['on page 0', 'f1', { participation: 'p1', page: 0, x: 100, y: 100, width: 150, height: 40 }, 'no_such_page'],
    ['past the right edge', 'f1', { participation: 'p1', page: 1, x: 500, y: 100, width: 150, height: 40 }, 'outside_page'],
    ['left of a cropped page', 'f1', { participation: 'p1', page: 1, x: 5, y: 100, width: 150, height: 40 }, 'outside_page'],
    ['above the top', 'f1', { participation: 'p1', page: 1, x: 100, y: 780, width: 150, height: 40 }, 'outside_page'],
    ['of no size', 'f1', { participation: 'p1', page: 1, x: 100, y: 100, width: 0, height: 40 }, 'outside_page'],
    ['a position that is no number', 'f1', { participation: 'p1', page: 1, x: Number.NaN, y: 100, width: 150, height: 40 }, 'outside_page'],
    ['for someone not in the request', 'f1', { participation: 'p9', page: 1, x: 100, y: 100, width: 150, height: 40 }, 'unknown_participant'],
    ['on a file of another request', 'f9', { participation: 'p1', page: 1, x: 100, y: 100, width: 150, height: 40 }, 'unknown_file'],
  ])('%s', (_name, file, input, error) => {
    const placed = placeField(prep, file, input, view);
    if (error === null) expect(placed).toEqual({ field: { participation: 'p1', page: 3, x: Math.round(input.x * 100) / 100, y: input.y, width: 150, height: 40, type: 'signature' } });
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
