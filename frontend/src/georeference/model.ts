// What the georeference dialog and card compute: image and GCP statistics,
// the request handed to the toolbar, the quality ratings of residuals and
// the card's table rows and graph series, built in chunks.
import type { ProjectChunk } from "../state/schemas/chunk";

type Image = ProjectChunk["imageExtractedInformationList"][number];
type Gcp = ProjectChunk["georeferenceInfo"]["groundControlInfo"]["gcpList"][number];
type Pose = ProjectChunk["georeferenceInfo"]["georeferencedImagePoseList"][number];
type GsdEstimate = ProjectChunk["georeferenceInfo"]["estimatedGsdList"][number];
export type GeoOrigin = ProjectChunk["georeferenceInfo"]["geoInformationOrigin"];

export const MIN_EXIF_IMAGES = 5;
export const MIN_ORIENTATION_GCPS = 3;
export const MIN_OBSERVATIONS = 3;
export const USE_CHUNK_GCP_LIST = "__use_chunk_gcp_list__";

// ---- Dialog ------------------------------------------------------------

export interface ImageStats {
  total: number;
  withGps: number;
  withAccuracy: number;
  averageHorizontal: number | null;
  averageVertical: number | null;
  coverage: number;
  sufficient: boolean;
}

export function imageStats(images: readonly Image[]): ImageStats {
  const withGps = images.filter((image) => image.hasGeoPrior).length;
  const accurate = images.filter((image) => image.hasGeoPriorAccuracy);
  const mean = (values: number[]) => (values.length === 0 ? null : values.reduce((a, b) => a + b, 0) / values.length);
  return {
    total: images.length,
    withGps,
    withAccuracy: accurate.length,
    averageHorizontal: mean(accurate.map((image) => image.accuracyHorizontalMeters)),
    averageVertical: mean(accurate.map((image) => image.accuracyVerticalMeters)),
    coverage: images.length === 0 ? 0 : Math.round((100 * withGps) / images.length),
    sufficient: withGps >= MIN_EXIF_IMAGES,
  };
}

export interface CameraRow {
  cameraId: number;
  label: string;
  videoName: string | null;
  manualStart: string | null;
  imageCount: number;
  timedCount: number;
}

const baseName = (path: string) => path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);

export function cameraRows(segment: ProjectChunk, labels: ReadonlyMap<number, string>): CameraRow[] {
  const ids = [...new Set(segment.imageExtractedInformationList.map((image) => image.cameraId))].sort((a, b) => a - b);
  return ids.map((cameraId) => {
    const camera = segment.cameraList.find((candidate) => candidate.cameraId === cameraId);
    const images = segment.imageExtractedInformationList.filter((image) => image.cameraId === cameraId);
    return {
      cameraId,
      label: labels.get(cameraId) ?? String(cameraId),
      videoName: camera?.sourceVideoPath ? baseName(camera.sourceVideoPath) : null,
      manualStart: camera?.manualTimestampOverride ?? null,
      imageCount: images.length,
      timedCount: images.filter((image) => Boolean(image.timestamp)).length,
    };
  });
}

// Why the NMEA source cannot be used, or null.
export function nmeaBlock(rows: readonly CameraRow[]): { video: boolean; cameras: string[] } | null {
  const untimed = rows.filter((row) => row.timedCount === 0);
  if (untimed.length === 0) return null;
  return { video: untimed.some((row) => row.videoName !== null), cameras: untimed.map((row) => row.label) };
}

const hasCoordinates = (gcp: Gcp) => gcp.lat != null && gcp.lon != null && gcp.alt != null;

export function gcpCounts(gcps: readonly Gcp[]): { orientation: number; controlCheck: number } {
  return {
    orientation: gcps.filter((gcp) => gcp.kind === "orientation" && gcp.observationList.length >= MIN_OBSERVATIONS).length,
    controlCheck: gcps.filter((gcp) => gcp.kind === "control" && hasCoordinates(gcp) && gcp.observationList.length >= MIN_OBSERVATIONS)
      .length,
  };
}

export type SourceTab = "exif" | "nmea" | "gcp";

export interface GeoreferenceRequest {
  nmea: { cameraId: number; nmeaFilePath: string }[] | null;
  exif: { mode: "loaded"; folderPath: string } | null;
  gcp: typeof USE_CHUNK_GCP_LIST | null;
  checkControlGcps: boolean;
  useImageGpsSupport: boolean;
}

export interface DialogFacts {
  stats: ImageStats;
  rows: CameraRow[];
  assignment: ReadonlyMap<number, string>;
  gcps: readonly Gcp[];
  localFrame: boolean;
  imageOriginPath: string;
}

// Why the image-GPS support of a GCP solve is unavailable, or null.
export function gpsSupportBlock(facts: Pick<DialogFacts, "stats" | "localFrame">): "localFrame" | "fewImages" | null {
  if (facts.localFrame) return "localFrame";
  return facts.stats.withGps < MIN_EXIF_IMAGES ? "fewImages" : null;
}

export function canSubmit(tab: SourceTab, facts: DialogFacts): boolean {
  switch (tab) {
    case "nmea":
      return facts.rows.length > 0 && facts.rows.every((row) => facts.assignment.has(row.cameraId));
    case "exif":
      return facts.stats.sufficient;
    case "gcp":
      return facts.gcps.length > 0 && gcpCounts(facts.gcps).orientation >= MIN_ORIENTATION_GCPS;
  }
}

export function buildRequest(tab: SourceTab, facts: DialogFacts, gpsSupport: boolean): GeoreferenceRequest {
  const checkControlGcps = gcpCounts(facts.gcps).controlCheck > 0;
  const none = { nmea: null, exif: null, gcp: null, checkControlGcps, useImageGpsSupport: false };
  if (tab === "nmea") {
    return { ...none, nmea: facts.rows.map((row) => ({ cameraId: row.cameraId, nmeaFilePath: facts.assignment.get(row.cameraId)! })) };
  }
  if (tab === "exif") return { ...none, exif: { mode: "loaded", folderPath: facts.imageOriginPath } };
  return {
    ...none,
    gcp: facts.gcps.length > 0 ? USE_CHUNK_GCP_LIST : null,
    useImageGpsSupport: gpsSupport && gpsSupportBlock(facts) === null,
  };
}

// ---- Ratings -----------------------------------------------------------

export type Rating = "excellent" | "good" | "marginal" | "poor" | "unrated";
export const RATING_COLOURS: Record<Rating, string | undefined> = {
  excellent: "#059669",
  good: "#059669",
  marginal: "#D97706",
  poor: "#DC2626",
  unrated: undefined,
};

export function rate(x: number, a: number, b: number, c: number): Rating {
  if (!Number.isFinite(x)) return "unrated";
  if (x <= a) return "excellent";
  if (x <= b) return "good";
  if (x <= c) return "marginal";
  return "poor";
}

export const usable = (value: number | null | undefined): value is number =>
  typeof value === "number" && Number.isFinite(value) && value > 0;

export function rateAgainstPrior(residual: number, prior: number | null | undefined): Rating {
  return usable(prior) ? rate(Math.abs(residual) / prior, 1, 2, 3) : rate(Math.abs(residual), 0.1, 0.5, 2);
}

export function referenceGsd(estimates: readonly GsdEstimate[]): number | null {
  const values = estimates.map((estimate) => estimate.metersPerPixel).filter((value) => Number.isFinite(value) && value >= 0.0005);
  return values.length === 0 ? null : Math.min(...values);
}

// A GCP residual: in-sample or unknown basis is unrated; independent ones
// against their prior, else against the reference GSD.
export function rateGcpResidual(
  residual: number,
  basis: "inSample" | "independent" | "unknown",
  prior: number | null,
  gsd: number | null,
): Rating {
  if (basis !== "independent") return "unrated";
  if (usable(prior)) return rateAgainstPrior(residual, prior);
  return usable(gsd) ? rate(Math.abs(residual) / Math.max(gsd, 0.02), 2, 4, 8) : "unrated";
}

export interface PriorAccuracy {
  east: number | null;
  north: number | null;
  up: number | null;
  mean: number | null;
}

export function priorAccuracy(east: number | null | undefined, north: number | null | undefined, up: number | null | undefined): PriorAccuracy {
  const keep = (value: number | null | undefined) => (usable(value) ? value : null);
  const values = [keep(east), keep(north), keep(up)];
  const present = values.filter((value): value is number => value !== null);
  return {
    east: values[0],
    north: values[1],
    up: values[2],
    mean: present.length === 0 ? null : present.reduce((a, b) => a + b, 0) / present.length,
  };
}

// An image's tagged accuracy is (north, east, up).
export const imagePrior = (tagged: readonly number[]) => priorAccuracy(tagged[1], tagged[0], tagged[2]);

// The GCPs were given in a local metric frame: no position on Earth.
export const isLocalFrame = (segment: ProjectChunk) => segment.georeferenceInfo.groundControlInfo.originalCrs?.mode === "LOCAL";

export const isGcpDriven = (origin: GeoOrigin) => origin === "gcpFile" || origin === "gcpAndExif";

// ---- Card data ---------------------------------------------------------

export const CHUNK_SIZE = 2000;
export const GRAPH_POINTS = 2000;

export interface PoseRow {
  filename: string;
  timestamp: string | null;
  time: number | null;
  lat: number;
  lon: number;
  alt: number;
  east: number;
  north: number;
  up: number;
  total: number;
  prior: PriorAccuracy;
}

// A recorded time as milliseconds, or null: ISO texts and the EXIF form
// "YYYY:MM:DD HH:MM:SS".
export function parseTime(text: string | null | undefined): number | null {
  if (!text) return null;
  const exif = /^(\d{4}):(\d{2}):(\d{2})[ T](.*)$/.exec(text);
  const value = Date.parse(exif ? `${exif[1]}-${exif[2]}-${exif[3]}T${exif[4]}` : text);
  return Number.isFinite(value) ? value : null;
}

export function poseRow(pose: Pose): PoseRow {
  const [east, north, up] = pose.finalGeoPositionEnuError;
  return {
    filename: pose.filename,
    timestamp: pose.adjustedTimestamp ?? null,
    time: parseTime(pose.adjustedTimestamp),
    lat: pose.finalGeoPosition[0],
    lon: pose.finalGeoPosition[1],
    alt: pose.finalGeoPosition[2],
    east,
    north,
    up,
    total: Math.sqrt(east * east + north * north + up * up),
    prior: imagePrior(pose.taggedGeoAccuracyMeters),
  };
}

export interface GraphData {
  series: { id: "East" | "North" | "Up"; data: { x: number; y: number }[] }[];
  names: Map<number, string>;
}

export function graphData(rows: readonly PoseRow[]): GraphData {
  const timed = rows.filter((row) => row.time !== null).sort((a, b) => a.time! - b.time!);
  const step = timed.length > GRAPH_POINTS ? Math.max(1, Math.floor(timed.length / GRAPH_POINTS)) : 1;
  const kept = timed.filter((_, index) => index % step === 0);
  const names = new Map(kept.map((row) => [row.time!, row.filename]));
  const of = (pick: (row: PoseRow) => number) => kept.map((row) => ({ x: row.time!, y: pick(row) }));
  return {
    series: [
      { id: "East", data: of((row) => row.east) },
      { id: "North", data: of((row) => row.north) },
      { id: "Up", data: of((row) => row.up) },
    ],
    names,
  };
}

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// The rows of every pose, CHUNK_SIZE at a time with a yield between chunks;
// null when `cancelled` turned true meanwhile.
export async function buildRows(
  poses: readonly Pose[],
  cancelled: () => boolean,
  onChunk?: (done: number) => void,
): Promise<PoseRow[] | null> {
  const rows: PoseRow[] = [];
  for (let start = 0; start < poses.length; start += CHUNK_SIZE) {
    if (start > 0) await nextTask();
    if (cancelled()) return null;
    for (const pose of poses.slice(start, start + CHUNK_SIZE)) rows.push(poseRow(pose));
    onChunk?.(rows.length);
  }
  return rows;
}

export function errorSummary(rows: readonly { total: number }[]) {
  if (rows.length === 0) return null;
  const totals = rows.map((row) => row.total);
  return {
    rms: Math.sqrt(totals.reduce((sum, value) => sum + value * value, 0) / totals.length),
    mean: totals.reduce((a, b) => a + b, 0) / totals.length,
    min: Math.min(...totals),
    max: Math.max(...totals),
  };
}

// Sorting with the rows without a time after all others either way.
export function compareRows(key: keyof Omit<PoseRow, "prior"> | "prior", descending: boolean) {
  return (a: PoseRow, b: PoseRow): number => {
    const pick = (row: PoseRow) => (key === "prior" ? row.prior.mean : key === "timestamp" ? row.time : row[key]);
    const x = pick(a);
    const y = pick(b);
    if (x === null || x === undefined) return y === null || y === undefined ? 0 : 1;
    if (y === null || y === undefined) return -1;
    const order = typeof x === "string" ? x.localeCompare(String(y)) : (x as number) - (y as number);
    return descending ? -order : order;
  };
}

// ---- The toolbar's part ------------------------------------------------

export const MIN_TRIANGULATION_ANGLE_DEG = 2;

// The command the toolbar starts for a request.
export function georeferenceCommand(segment: ProjectChunk, request: GeoreferenceRequest): { name: string; args: Record<string, unknown> } | null {
  if (request.nmea) {
    return {
      name: "georeference_chunk_based_on_nmea_command",
      args: { projectChunk: segment, nmeaAssignments: request.nmea, checkControlGcps: request.checkControlGcps },
    };
  }
  if (request.exif) {
    return {
      name: "georeference_chunk_based_on_exif_command",
      args: { projectChunk: segment, folderPath: request.exif.folderPath, checkControlGcps: request.checkControlGcps },
    };
  }
  if (request.gcp) {
    return {
      name: "gcp_georegistration_command",
      args: { projectChunk: segment, minTriangulationAngleDeg: MIN_TRIANGULATION_ANGLE_DEG, skipAlignment: false, useImageGpsSupport: request.useImageGpsSupport },
    };
  }
  return null;
}
