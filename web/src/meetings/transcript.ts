// Transcripts as the cloud writes them: "[12.5s- 14s] Speaker: text" lines, grouped by speaker.

const LINE = /^\[\s*(\d+(?:\.\d+)?)s-\s*(\d+(?:\.\d+)?)s\]\s+([^:]+?):\s+(.+)$/;

export interface TranscriptParagraph {
  speaker: string;
  /** The catalogue key and its number: `detail.speaker`, or `detail.speaker_numbered` with n. */
  label: { key: 'detail.speaker' } | { key: 'detail.speaker_numbered'; n: number };
  text: string;
}

/** The paragraphs, or null when any non-empty line does not match (show the text as it is). */
export function parseTranscript(text: string): TranscriptParagraph[] | null {
  const lines = text
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean);
  const parsed: Array<{ speaker: string; text: string }> = [];
  for (const line of lines) {
    const match = LINE.exec(line);
    if (!match) return null;
    parsed.push({ speaker: match[3], text: match[4] });
  }
  const order: string[] = [];
  for (const line of parsed) if (!order.includes(line.speaker)) order.push(line.speaker);
  const single = order.length === 1;
  const labelOf = (speaker: string): TranscriptParagraph['label'] =>
    single ? { key: 'detail.speaker' } : { key: 'detail.speaker_numbered', n: order.indexOf(speaker) + 1 };
  const paragraphs: TranscriptParagraph[] = [];
  for (const line of parsed) {
    const last = paragraphs.at(-1);
    if (!single && last && last.speaker === line.speaker) last.text = `${last.text} ${line.text}`.replace(/\s+/g, ' ');
    else paragraphs.push({ speaker: line.speaker, label: labelOf(line.speaker), text: line.text });
  }
  return paragraphs;
}

/** What copying gives: label, ": " and text, blank lines between; the raw text when not parsed. */
export function transcriptCopyText(text: string, label: (paragraph: TranscriptParagraph) => string): string {
  const paragraphs = parseTranscript(text);
  if (!paragraphs) return text;
  return paragraphs.map((paragraph) => `${label(paragraph)}: ${paragraph.text}`).join('\n\n');
}
