// The images of a room: what the agents generated (with the search suggestions that may come with
// them) and the versions of one generated image. Answers are read through their shapes.
import { z } from 'zod';
import type { ChatMessage } from './messages';

export interface RoomImage {
  id: string;
  /** The artifact whose versions the history lists, when the image is one. */
  artifactId: string | null;
  url: string;
  prompt: string;
  createdAt: string;
  /** HTML of the search suggestions that came with the image, shown in their own frame. */
  suggestions: string | null;
}

const id = z.union([z.string().min(1), z.number()]).transform(String);
const text = z.string().nullish();

const imageShape = z.looseObject({
  id,
  artifact_id: id.nullish(),
  url: text,
  image_url: text,
  download_url: text,
  prompt: text,
  revised_prompt: text,
  created_at: text,
  search_suggestions: z.unknown().optional(),
  search_entry_point: z.unknown().optional(),
});

/** An image address the page may show: http(s), or a data address of an image. */
export function showableImageUrl(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  if (/^data:image\/(png|jpeg|gif|webp);base64,/i.test(url)) return url;
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'https:' || parsed.protocol === 'http:' ? parsed.href : null;
  } catch {
    return null;
  }
}

/** The suggestions' HTML: a text, or `rendered_content` of an object (also under `search_entry_point`). */
export function suggestionHtml(...candidates: unknown[]): string | null {
  for (const value of candidates) {
    if (typeof value === 'string' && value.trim() !== '') return value;
    if (value && typeof value === 'object') {
      const rendered = (value as { rendered_content?: unknown }).rendered_content;
      if (typeof rendered === 'string' && rendered.trim() !== '') return rendered;
    }
  }
  return null;
}

function listOf(answer: unknown, members: string[], what: string) {
  const list = Array.isArray(answer) ? answer : members.map((m) => (answer && typeof answer === 'object' ? (answer as Record<string, unknown>)[m] : undefined)).find(Array.isArray);
  const parsed = z.array(imageShape).safeParse(list);
  if (!parsed.success) throw new Error(`Unexpected answer for ${what}.`);
  return parsed.data;
}

function toImages(list: Array<z.infer<typeof imageShape>>): RoomImage[] {
  const out: RoomImage[] = [];
  const seen = new Set<string>();
  for (const raw of list) {
    const url = showableImageUrl(raw.url ?? raw.image_url ?? raw.download_url);
    if (!url || seen.has(raw.id)) continue;
    seen.add(raw.id);
    out.push({
      id: raw.id,
      artifactId: raw.artifact_id ?? null,
      url,
      prompt: raw.revised_prompt ?? raw.prompt ?? '',
      createdAt: raw.created_at ?? '',
      suggestions: suggestionHtml(raw.search_suggestions, raw.search_entry_point),
    });
  }
  return out;
}

const byTime = (a: RoomImage, b: RoomImage) => Date.parse(a.createdAt || '0') - Date.parse(b.createdAt || '0');

/** A room's image generations, oldest first; entries without a showable address are left out. */
export function readImageGenerations(answer: unknown): RoomImage[] {
  return toImages(listOf(answer, ['generations', 'images', 'items'], 'the images')).sort(byTime);
}

/** The versions of one image, oldest first. */
export function readImageHistory(answer: unknown): RoomImage[] {
  return toImages(listOf(answer, ['history', 'versions', 'items'], 'the image history')).sort(byTime);
}

/** The search suggestions a message carries: in its metadata, or in the result of an image tool call. */
export function messageSuggestions(message: Pick<ChatMessage, 'metadata' | 'toolCalls'>): string | null {
  const direct = suggestionHtml(message.metadata.search_suggestions, message.metadata.search_entry_point);
  if (direct) return direct;
  for (const call of message.toolCalls) {
    const result = call.result && typeof call.result === 'object' ? (call.result as Record<string, unknown>) : {};
    const found = suggestionHtml(result.search_suggestions, result.search_entry_point);
    if (found) return found;
  }
  return null;
}
