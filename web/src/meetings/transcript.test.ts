import { describe, expect, it } from 'vitest';
import { parseTranscript, transcriptCopyText } from './transcript';

describe('transcript parser', () => {
  it('labels one speaker without a number and keeps each line', () => {
    expect(parseTranscript('[0s- 2.5s] Ann: Hello\n\n[2.5s-4s] Ann: again')).toEqual([
      { speaker: 'Ann', label: { key: 'detail.speaker' }, text: 'Hello' },
      { speaker: 'Ann', label: { key: 'detail.speaker' }, text: 'again' },
    ]);
  });

  it('numbers several speakers by first appearance and merges their runs', () => {
    const text = ['[0s-1s] SPEAKER_1: one', '[1s-2s] SPEAKER_1:   two  more', '[ 2s- 3s] SPEAKER_0: three', '[3s-4s] SPEAKER_1: four'].join('\n');
    expect(parseTranscript(text)).toEqual([
      { speaker: 'SPEAKER_1', label: { key: 'detail.speaker_numbered', n: 1 }, text: 'one two more' },
      { speaker: 'SPEAKER_0', label: { key: 'detail.speaker_numbered', n: 2 }, text: 'three' },
      { speaker: 'SPEAKER_1', label: { key: 'detail.speaker_numbered', n: 1 }, text: 'four' },
    ]);
  });

  it.each([
    ['one line without the pattern', '[0s-1s] Ann: hi\nplain words'],
    ['a time without the s', '[0-1s] Ann: hi'],
    ['no text after the speaker', '[0s-1s] Ann:'],
  ])('shows the text as it is for %s', (_name, text) => {
    expect(parseTranscript(text)).toBeNull();
    expect(transcriptCopyText(text, () => 'x')).toBe(text);
  });

  it('copies paragraphs as label: text separated by blank lines', () => {
    const copy = transcriptCopyText('[0s-1s] A: hi\n[1s-2s] B: yo', (p) => (p.label.key === 'detail.speaker' ? 'Speaker' : `Speaker ${p.label.n}`));
    expect(copy).toBe('Speaker 1: hi\n\nSpeaker 2: yo');
  });
});
