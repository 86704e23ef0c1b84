// The segment viewer's rules apart from its widgets: which images the
// reconstruction left out and the order they are listed in, navigation,
// the value formats of the info panels, and the camera prior editor's
// fields and what it sends.
import { formats, MISSING } from "../../i18n/formats";
import { normaliseImageName } from "../featureDatabase";
import { CAMERA_MODEL_PARAMS, type ProjectChunk } from "../../state/schemas/chunk";
import type { ChunkCamera, ImageExtractedInformation } from "../records";

// ---- reconstruction state ----

export interface RunState {
  projectWideBusyLock: boolean;
  reconstructionRunningChunkId: string | null;
}

export const isReconstructing = (state: RunState, chunkId: string) =>
  state.projectWideBusyLock && state.reconstructionRunningChunkId === chunkId;

export const databaseUsable = (chunk: ProjectChunk, reconstructing: boolean) =>
  chunk.reconstructionInfo.isReconstructed && !reconstructing && chunk.reconstructionInfo.dbPath !== "";

export const imageKey = (image: Pick<ImageExtractedInformation, "imageName" | "path">) =>
  normaliseImageName(image.imageName || image.path);

// The indices of the images a finished reconstruction did not register.
export function excludedImages(chunk: ProjectChunk, reconstructing: boolean): Set<number> {
  const poses = chunk.reconstructionInfo.visualOdometryImagePoseList;
  const excluded = new Set<number>();
  if (!chunk.reconstructionInfo.isReconstructed || reconstructing || poses.length === 0) return excluded;
  const registered = new Set(poses.map((pose) => normaliseImageName(pose.imageName)));
  chunk.imageExtractedInformationList.forEach((image, index) => {
    if (!registered.has(imageKey(image))) excluded.add(index);
  });
  return excluded;
}

// Excluded images first, then the others, each in their own order.
export function displayOrder(count: number, excluded: ReadonlySet<number>): number[] {
  const all = Array.from({ length: count }, (_, index) => index);
  return [...all.filter((index) => excluded.has(index)), ...all.filter((index) => !excluded.has(index))];
}

// The neighbour of `current` in `order`, wrapping around; from an index
// not in the order, its first.
export function stepThrough(order: readonly number[], current: number, direction: 1 | -1): number {
  if (order.length === 0) return current;
  const at = order.indexOf(current);
  if (at < 0) return order[0];
  return order[(at + direction + order.length) % order.length];
}

// The 1-based number of image `index`, zero-padded to the digits of the
// count (at least two).
export const imageNumber = (index: number, count: number) =>
  String(index + 1).padStart(Math.max(2, String(count).length), "0");

// ---- value formats ----

export function formatValue(value: unknown, decimals = 4): string {
  if (value === null || value === undefined || value === "") return MISSING;
  if (typeof value === "number") return formats.fixed(value, decimals);
  if (value instanceof Date) return formats.dateTime(value, { seconds: true });
  return String(value);
}

// A recorded time as day/month/year hours:minutes:seconds.
export const formatTime = (text: string | null | undefined) => (text ? formatValue(new Date(text)) : MISSING);

export function formatExposure(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return MISSING;
  if (seconds < 1) return `1/${Math.round(1 / seconds)}s`;
  return `${formats.fixed(seconds, 3)} s`;
}

// The range of the finite values other than 0: "—", one value, or the two
// ends joined by " – ", then the unit.
export function formatRange(
  values: readonly number[],
  format: (value: number) => string,
  unit = "",
): string {
  const taking = values.filter((value) => Number.isFinite(value) && value !== 0);
  if (taking.length === 0) return MISSING;
  const low = Math.min(...taking);
  const high = Math.max(...taking);
  const text = high - low < 1e-9 ? format(low) : `${format(low)} – ${format(high)}`;
  return text + unit;
}

// Times of the images that parse, as ISO 8601 UTC of the first and last.
export function frameTimeRange(images: readonly ImageExtractedInformation[]): { first: string; last: string } | null {
  const times = images
    .map((image) => (image.timestamp ? Date.parse(image.timestamp) : Number.NaN))
    .filter((time) => Number.isFinite(time));
  if (times.length === 0) return null;
  return { first: new Date(Math.min(...times)).toISOString(), last: new Date(Math.max(...times)).toISOString() };
}

// ---- the prior editor ----

export const PRIOR_KEYS = ["fx", "cx", "cy", "k1", "k2", "k3", "k4", "p1", "p2", "a2", "a3", "a4", "c", "d", "e"] as const;
export type PriorKey = (typeof PRIOR_KEYS)[number];
export type CameraPriorInput = Record<PriorKey, number | null>;

// The editable fields per family ("f" is sent as `fx`); pixels for the
// focal and the principal point, unitless otherwise.
export const PRIOR_FIELDS: Record<ChunkCamera["family"], readonly string[]> = {
  frame: ["f", "cx", "cy", "k1", "k2", "k3", "k4", "p1", "p2"],
  fisheye: ["f", "cx", "cy", "a2", "a3", "a4", "c"],
  sphere: [],
};
export const PIXEL_FIELDS = new Set(["f", "cx", "cy"]);

export const hasPlaceholderFocal = (camera: Pick<ChunkCamera, "family" | "priorRung">) =>
  camera.family !== "sphere" && camera.priorRung === "c0";

// The parameter names of the camera's model, by position in `params`.
export function namedParams(camera: Pick<ChunkCamera, "model" | "params">): Record<string, number> {
  const named: Record<string, number> = {};
  CAMERA_MODEL_PARAMS[camera.model].forEach((key, index) => {
    if (index < camera.params.length) named[key] = camera.params[index];
  });
  return named;
}

export type PriorValues = Record<string, number | null>;

// Every parameter of the model by name, but the focal field f from the
// model's f (or fx), empty for a placeholder focal.
export function initialPriorValues(camera: ChunkCamera): PriorValues {
  const named = namedParams(camera);
  const values: PriorValues = {};
  for (const [key, value] of Object.entries(named)) if (key !== "f" && key !== "fx" && key !== "fy") values[key] = value;
  values.f = hasPlaceholderFocal(camera) ? null : (named.f ?? named.fx ?? null);
  return values;
}

export function priorInput(values: PriorValues): CameraPriorInput {
  const input = Object.fromEntries(PRIOR_KEYS.map((key) => [key, values[key] ?? null])) as CameraPriorInput;
  input.fx = values.f ?? null;
  return input;
}

// ---- the start-time correction ----

const UTC_INPUT = /^(\d{2})\/(\d{2})\/(\d{4}) (\d{2}):(\d{2}):(\d{2})$/;

// "day/month/year hours:minutes:seconds" taken as UTC, as ISO 8601; null
// for an empty text, undefined for one that is not such a time.
export function startTimeIso(text: string): string | null | undefined {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const match = UTC_INPUT.exec(trimmed);
  if (!match) return undefined;
  const [day, month, year, hours, minutes, seconds] = match.slice(1).map(Number);
  const time = Date.UTC(year, month - 1, day, hours, minutes, seconds);
  const date = new Date(time);
  if (date.getUTCDate() !== day || date.getUTCMonth() !== month - 1 || hours > 23 || minutes > 59 || seconds > 59) {
    return undefined;
  }
  return date.toISOString().replace(".000Z", "Z");
}

// The override as the input shows it ("" without one).
export function startTimeText(iso: string | null | undefined): string {
  if (!iso) return "";
  const text = formats.dateTime(iso, { seconds: true, utc: true });
  return text === MISSING ? "" : text.replace(/ UTC\+00:00$/, "");
}
