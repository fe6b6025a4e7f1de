import { describe, expect, it } from 'vitest';
import { nextRating, ratingsByMessage } from './feedback';

describe('the ratings of a conversation', () => {
  it('reads each record form and skips the ones without a message or a rating', () => {
    expect(
      ratingsByMessage([
        { message_id: 'm1', rating: 'up' },
        { message_id: 'm2', rating: 'negative' },
        { message: 'm3', helpful: true },
        { message_id: 4, score: -1 },
        { message_id: 'm5', rating: 0 },
        { rating: 'up' },
        { message_id: 'm6', rating: 'maybe' },
      ]),
    ).toEqual({ m1: 'up', m2: 'down', m3: 'up', '4': 'down' });
  });

  it.each<[string | undefined, 'up' | 'down', string | null]>([
    [undefined, 'up', 'up'],
    ['up', 'up', null],
    ['up', 'down', 'down'],
    ['down', 'down', null],
  ])('from %s, a click on %s gives %s', (current, clicked, expected) => {
    expect(nextRating(current as never, clicked)).toBe(expected);
  });
});
