// What the GCP editor computes from the stored segment: which checks are
// eligible and why not, the proposed id and CRS of a new GCP, the order of
// the automatic checks after an import, and the image pane's geometry.
import { ELLIPSOIDAL, presetFromCrs } from "../columnImport/model";
import { emptyGroundControl, type ProjectChunk } from "../state/schemas/chunk";

type Ground = ProjectChunk["georeferenceInfo"]["groundControlInfo"];
type Gcp = Ground["gcpList"][number];

export const MIN_OBSERVATIONS = 3;
export const MIN_SOURCE = 3;

export const hasCoordinates = (gcp: Gcp) => gcp.lat != null && gcp.lon != null && gcp.alt != null;
const anchored = (gcp: Gcp) => hasCoordinates(gcp) && gcp.observationList.length >= MIN_OBSERVATIONS;

export const isGeoreferencedHere = (segment: ProjectChunk) =>
  segment.georeferenceInfo.isGeoreferenced && segment.georeferenceInfo.sparseEnuDirPath !== "";

export interface Eligibility {
  withCoordinates: number;
  gpsImages: number;
  anchoredGcps: number;
  orientationAnchored: number;
  visibility: boolean;
  geometric: boolean;
  geographic: boolean;
  georeferenced: boolean;
}

export function eligibility(segment: ProjectChunk): Eligibility {
  const gcps = segment.georeferenceInfo.groundControlInfo.gcpList;
  const withCoordinates = gcps.filter(hasCoordinates).length;
  const gpsImages = segment.imageExtractedInformationList.filter((image) => image.hasGeoPrior).length;
  const anchoredGcps = gcps.filter(anchored).length;
  const orientationAnchored = gcps.filter((gcp) => gcp.kind === "orientation" && anchored(gcp)).length;
  const georeferenced = isGeoreferencedHere(segment);
  return {
    withCoordinates,
    gpsImages,
    anchoredGcps,
    orientationAnchored,
    visibility: withCoordinates >= 1 && (gpsImages >= MIN_SOURCE || anchoredGcps >= MIN_SOURCE),
    geometric: gcps.length > 0,
    geographic: georeferenced ? anchoredGcps >= 1 : orientationAnchored >= MIN_SOURCE,
    georeferenced,
  };
}

// The unavailable lines under the header: [action key, reason key, values].
export type Unavailable = { action: string; reason: string; values?: Record<string, unknown> };

export function unavailableLines(segment: ProjectChunk): Unavailable[] {
  if (segment.georeferenceInfo.groundControlInfo.gcpList.length === 0) return [{ action: "allReports", reason: "noGcps" }];
  const e = eligibility(segment);
  const lines: Unavailable[] = [];
  if (!e.visibility) {
    lines.push(
      e.withCoordinates === 0
        ? { action: "visibility", reason: "noCoordinates" }
        : { action: "visibility", reason: "noSource", values: { images: e.gpsImages, gcps: e.anchoredGcps } },
    );
  }
  if (!e.geographic) {
    lines.push(
      e.georeferenced
        ? { action: "geographic", reason: "needsOne" }
        : { action: "geographic", reason: "needsThree", values: { current: e.orientationAnchored } },
    );
  }
  return lines;
}

// The checks run after an import, in order.
export type Check = "gcp_triangulation_report_command" | "gcp_visibility_filter_command";

export function autoChecks(segment: ProjectChunk): Check[] {
  const gcps = segment.georeferenceInfo.groundControlInfo.gcpList;
  if (gcps.length === 0) return [];
  const a = gcps.some((gcp) => gcp.observationList.length > 0);
  const b = gcps.some(hasCoordinates);
  const g = segment.imageExtractedInformationList.filter((image) => image.hasGeoPrior).length;
  const u = gcps.filter(anchored).length;
  if (a) return b && (g >= MIN_SOURCE || u >= MIN_SOURCE) ? ["gcp_triangulation_report_command", "gcp_visibility_filter_command"] : ["gcp_triangulation_report_command"];
  return b && g >= MIN_SOURCE ? ["gcp_visibility_filter_command"] : [];
}

// "GCP-{n}" from the number of GCPs + 1 up to the first free one.
export function nextGcpId(gcps: readonly { id: string }[]): string {
  const taken = new Set(gcps.map((gcp) => gcp.id));
  let n = gcps.length + 1;
  while (taken.has(`GCP-${n}`)) n++;
  return `GCP-${n}`;
}

// The CRS choice a new GCP starts with, from the GCPs' original CRS.
export function addGcpCrs(original: Ground["originalCrs"]): { selectedCrs: string; customEpsg: number | null; heightChoice: string } {
  const preset = presetFromCrs(original);
  const height = original?.heightReference;
  return { ...preset, heightChoice: height && height.kind === "geoid" ? height.model.id : ELLIPSOIDAL };
}

export function clearedSegment(segment: ProjectChunk): ProjectChunk {
  return { ...segment, georeferenceInfo: { ...segment.georeferenceInfo, groundControlInfo: emptyGroundControl() } };
}

// ---- Image pane --------------------------------------------------------

export interface View {
  scale: number;
  x: number;
  y: number;
}

export const MIN_SCALE = 0.05;
export const MAX_SCALE = 80;
export const ZOOM_STEP = 1.15;
export const CLICK_SLOP_PX = 3;
export const REMOVE_RADIUS_PX = 20;

export function fitView(paneWidth: number, paneHeight: number, imageWidth: number, imageHeight: number): View {
  const scale = Math.min(paneWidth / imageWidth, paneHeight / imageHeight);
  return { scale, x: (paneWidth - imageWidth * scale) / 2, y: (paneHeight - imageHeight * scale) / 2 };
}

export function differsFromFit(view: View, fit: View): boolean {
  return Math.abs(view.scale / fit.scale - 1) > 0.001 || Math.abs(view.x - fit.x) > 0.5 || Math.abs(view.y - fit.y) > 0.5;
}

// Zooms by one wheel step around the pointer (pane coordinates).
export function zoomAt(view: View, px: number, py: number, zoomIn: boolean): View {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, view.scale * (zoomIn ? ZOOM_STEP : 1 / ZOOM_STEP)));
  const ratio = scale / view.scale;
  return { scale, x: px - (px - view.x) * ratio, y: py - (py - view.y) * ratio };
}

// The image pixel under a pane point, or null outside the image.
export function toImagePixel(view: View, px: number, py: number, width: number, height: number): { x: number; y: number } | null {
  const x = (px - view.x) / view.scale;
  const y = (py - view.y) / view.scale;
  return x < 0 || y < 0 || x > width || y > height ? null : { x, y };
}

// The GCP whose mark on the image is nearest to the pixel within 20 screen
// pixels, or null.
export function nearestMark(
  gcps: readonly Gcp[],
  imageName: string,
  pixel: { x: number; y: number },
  scale: number,
): string | null {
  const radius = REMOVE_RADIUS_PX / Math.max(scale, 0.01);
  let best: { id: string; distance: number } | null = null;
  for (const gcp of gcps) {
    for (const observation of gcp.observationList) {
      if (observation.imageName !== imageName) continue;
      const distance = Math.hypot(observation.pixelX - pixel.x, observation.pixelY - pixel.y);
      if (distance <= radius && (!best || distance < best.distance)) best = { id: gcp.id, distance };
    }
  }
  return best?.id ?? null;
}

export const isClick = (dx: number, dy: number) => Math.abs(dx) + Math.abs(dy) <= CLICK_SLOP_PX;

// The file of an observed image: its listed path, else the origin folder.
export function imagePath(segment: ProjectChunk, imageName: string): string {
  return segment.imageExtractedInformationList.find((image) => image.imageName === imageName)?.path ?? `${segment.imageOriginPath}/${imageName}`;
}
