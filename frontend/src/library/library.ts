// The project library's list logic: filtering, tag counts and colours,
// relative times and the short project id.
import type { ProjectListEntry } from "../state/schemas/app";

export type LibraryFilter = "all" | "imported";

// A project is listed when the filter allows it and the trimmed,
// lower-cased query is empty or found in its name or one of its tags.
export function filterProjects(
  projects: readonly ProjectListEntry[],
  filter: LibraryFilter,
  query: string,
): ProjectListEntry[] {
  const needle = query.trim().toLowerCase();
  return projects.filter((project) => {
    if (filter === "imported" && !project.imported) return false;
    if (needle === "") return true;
    return project.projectName.toLowerCase().includes(needle) || project.tags.some((tag) => tag.includes(needle));
  });
}

export interface TagCount {
  tag: string;
  count: number;
}

// Every known tag from 0, plus one per project carrying it (tags that are
// not known count too); by count descending, then by name.
export function tagCounts(projects: readonly ProjectListEntry[], knownTags: readonly string[]): TagCount[] {
  const counts = new Map<string, number>();
  for (const tag of knownTags) counts.set(tag, 0);
  for (const project of projects) for (const tag of project.tags) counts.set(tag, (counts.get(tag) ?? 0) + 1);
  return [...counts.entries()]
    .map(([tag, count]) => ({ tag, count }))
    .sort((a, b) => b.count - a.count || (a.tag < b.tag ? -1 : a.tag > b.tag ? 1 : 0));
}

export const TAG_PALETTE = ["#0EA5E9", "#C026D3", "#059669", "#D97706"] as const;

// A 31-multiplier hash over the UTF-16 code units, as a 32-bit signed
// integer, picks one of the four colours.
export function tagColour(tag: string): string {
  let hash = 0;
  for (let i = 0; i < tag.length; i++) hash = (Math.imul(hash, 31) + tag.charCodeAt(i)) | 0;
  return TAG_PALETTE[Math.abs(hash) % TAG_PALETTE.length];
}

export type RelativeTime =
  | { kind: "missing" }
  | { kind: "justNow" }
  | { kind: "minutes" | "hours" | "days"; count: number }
  | { kind: "date"; at: number };

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function relativeTime(at: number | null | undefined, now: number): RelativeTime {
  if (at === null || at === undefined || !Number.isFinite(at) || at === 0) return { kind: "missing" };
  const age = now - at;
  if (age < MINUTE) return { kind: "justNow" };
  if (age < HOUR) return { kind: "minutes", count: Math.floor(age / MINUTE) };
  if (age < DAY) return { kind: "hours", count: Math.floor(age / HOUR) };
  if (age < 7 * DAY) return { kind: "days", count: Math.floor(age / DAY) };
  return { kind: "date", at };
}

// The first group of the id, at most 6 characters.
export const shortId = (id: string) => id.split("-")[0].slice(0, 6);

// The tags of a new project's tag field: trimmed, lower-cased, without
// empty and repeated entries.
export function cleanTags(tags: readonly string[]): string[] {
  const out: string[] = [];
  for (const tag of tags.map((entry) => entry.trim().toLowerCase())) if (tag !== "" && !out.includes(tag)) out.push(tag);
  return out;
}

// The tag field's options: the known tags and every project's tags, sorted.
export function tagOptions(projects: readonly ProjectListEntry[], knownTags: readonly string[]): string[] {
  return [...new Set([...knownTags, ...projects.flatMap((project) => project.tags)])].sort();
}
