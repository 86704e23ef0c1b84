// What the point-cloud screen draws beside the clouds, worked out from the
// segment records: the ordered camera poses with their glyph transforms,
// the default camera size, the ground control points in the ENU frame,
// and the progress texts of the index build and the ground classification.
import type { ProjectChunk } from "../../state/schemas/chunk";
import { measureFormats } from "../common/formats";
import { geodeticToEnu, type Vec3 } from "../common/geodesy";

export interface CameraPose {
  imageName: string;
  position: Vec3;
  /** w, x, y, z: world to camera. */
  quaternion: [number, number, number, number];
  /** Capture time in ms, or null. */
  time: number | null;
}

const timeOf = (text: string | null | undefined): number | null => {
  if (!text) return null;
  const time = Date.parse(text);
  return Number.isFinite(time) ? time : null;
};

/** Two timed poses by time, a timed pose before an untimed one, otherwise by name. */
export function comparePoses(a: CameraPose, b: CameraPose): number {
  if (a.time !== null && b.time !== null && a.time !== b.time) return a.time - b.time;
  if (a.time !== null && b.time === null) return -1;
  if (a.time === null && b.time !== null) return 1;
  return a.imageName < b.imageName ? -1 : a.imageName > b.imageName ? 1 : 0;
}

/**
 * A segment's camera poses in capture order. Georeferenced: the poses whose
 * final quaternion is not all zero, at their ENU positions; model frame:
 * the visual-odometry poses, timed by the image's extracted information.
 */
export function posesOf(chunk: ProjectChunk, georeferenced: boolean): CameraPose[] {
  let poses: CameraPose[];
  if (georeferenced) {
    poses = chunk.georeferenceInfo.georeferencedImagePoseList
      .filter((p) => p.finalQuaternion.some((q) => q !== 0))
      .map((p) => ({
        imageName: p.filename,
        position: p.finalGeoPositionEnu as Vec3,
        quaternion: p.finalQuaternion as CameraPose["quaternion"],
        time: timeOf(p.adjustedTimestamp),
      }));
  } else {
    const times = new Map(chunk.imageExtractedInformationList.map((info) => [info.imageName, timeOf(info.timestamp)]));
    poses = chunk.reconstructionInfo.visualOdometryImagePoseList.map((p) => ({
      imageName: p.imageName,
      position: p.cameraCenter as Vec3,
      quaternion: p.quaternion as CameraPose["quaternion"],
      time: times.get(p.imageName) ?? null,
    }));
  }
  return poses.sort(comparePoses);
}

/** 0.0125 × the diagonal of the positions' bounding box, or 0.25 when that is not positive and finite. */
export function defaultCameraSize(positions: readonly Vec3[]): number {
  const min = [Infinity, Infinity, Infinity];
  const max = [-Infinity, -Infinity, -Infinity];
  for (const p of positions) {
    for (let i = 0; i < 3; i++) {
      min[i] = Math.min(min[i], p[i]);
      max[i] = Math.max(max[i], p[i]);
    }
  }
  const size = 0.0125 * Math.hypot(max[0] - min[0], max[1] - min[1], max[2] - min[2]);
  return Number.isFinite(size) && size > 0 ? size : 0.25;
}

/** Decimals of the camera size: 1 from a default of 10, 2 from 1, else 3. */
export const cameraSizeDecimals = (defaultSize: number) => (defaultSize >= 10 ? 1 : defaultSize >= 1 ? 2 : 3);

/**
 * The glyph's model matrix (column-major 4 × 4, no translation): the
 * rotation of the conjugate of the world-to-camera quaternion, so camera
 * axes become world axes, scaled by `scale` on every axis.
 */
export function glyphMatrix([w, x, y, z]: readonly number[], scale: number): number[] {
  const norm = Math.hypot(w, x, y, z) || 1;
  // The conjugate: the vector part negated.
  const [qw, qx, qy, qz] = [w / norm, -x / norm, -y / norm, -z / norm];
  const r = [
    [1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw), 2 * (qx * qz + qy * qw)],
    [2 * (qx * qy + qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qx * qw)],
    [2 * (qx * qz - qy * qw), 2 * (qy * qz + qx * qw), 1 - 2 * (qx * qx + qy * qy)],
  ];
  // Column c holds r[0][c], r[1][c], r[2][c].
  return [0, 1, 2].flatMap((c) => [r[0][c] * scale, r[1][c] * scale, r[2][c] * scale, 0]).concat([0, 0, 0, 1]);
}

/** "#0ea5e9", "0EA5E9", "#abc" or "abc" as red, green, blue; null for anything else. */
export function parseColourHex(text: string): [number, number, number] | null {
  const digits = text.trim().replace(/^#/, "");
  if (!/^([0-9a-f]{3}|[0-9a-f]{6})$/i.test(digits)) return null;
  const full = digits.length === 3 ? [...digits].map((d) => d + d).join("") : digits;
  return [0, 2, 4].map((i) => Number.parseInt(full.slice(i, i + 2), 16)) as [number, number, number];
}

export const THEME_CYAN: [number, number, number] = [14, 165, 233];

export interface GcpMarker {
  chunkId: string;
  id: string;
  name: string;
  /** ENU metres about the segment's origin. */
  position: Vec3;
  color: [number, number, number];
}

/**
 * The ground control points worth drawing: with an error report or at least
 * three observations, and finite latitude, longitude and altitude.
 */
export function gcpMarkers(chunk: ProjectChunk): GcpMarker[] {
  const control = chunk.georeferenceInfo.groundControlInfo;
  const reported = new Set(control.lastErrorReportList.map((row) => row.gcpId));
  const [lat, lon, alt] = chunk.georeferenceInfo.enuGeoOrigin;
  return control.gcpList
    .filter((g) => reported.has(g.id) || g.observationList.length >= 3)
    .filter((g) => [g.lat, g.lon, g.alt].every((v) => typeof v === "number" && Number.isFinite(v)))
    .map((g) => ({
      chunkId: chunk.chunkId,
      id: g.id,
      name: g.name,
      position: geodeticToEnu({ lat: g.lat!, lon: g.lon!, alt: g.alt! }, { lat, lon, alt }),
      color: parseColourHex(g.colorHex) ?? THEME_CYAN,
    }));
}

export type IndexProgressEvent =
  | { stage: "indexScan" | "indexChunk"; points: number; totalPoints: number }
  | { stage: "indexNodes"; nodesBuilt: number; groupsDone: number; groupsTotal: number };

export interface IndexProgressView {
  /** Catalogue key of the stage text. */
  stageKey: string;
  percent: number | null;
  detail: { key: string; values: Record<string, unknown> };
}

const percentOf = (done: number, total: number) => (total > 0 ? Math.round((done / total) * 100) : null);

/** The stage line, percentage and detail of an index build progress event; null for another stage. */
export function indexProgressView(event: IndexProgressEvent): IndexProgressView | null {
  switch (event.stage) {
    case "indexScan":
    case "indexChunk":
      return {
        stageKey: event.stage === "indexScan" ? "pointcloud:index.stageScan" : "pointcloud:index.stageChunk",
        percent: percentOf(event.points, event.totalPoints),
        detail: { key: "pointcloud:index.detailPoints", values: { points: measureFormats.count(event.points), total: measureFormats.count(event.totalPoints) } },
      };
    case "indexNodes":
      return {
        stageKey: "pointcloud:index.stageNodes",
        percent: percentOf(event.groupsDone, event.groupsTotal),
        detail: { key: "pointcloud:index.detailNodes", values: { count: event.nodesBuilt } },
      };
    default:
      return null;
  }
}

export type ClassifyProgressEvent =
  | { phase: "classify"; stageIdx: number; numStages: number; progress: number }
  | { phase: "streams"; nodesDone: number; nodesTotal: number };

/** The overall percentage of a ground classification progress event: 90 % classifying, 10 % class streams. */
export function classifyPercent(event: ClassifyProgressEvent): number | null {
  if (event.phase === "classify") {
    const n = Math.max(1, event.numStages);
    return Math.round((Math.min(n, Math.max(0, event.stageIdx - 1 + event.progress)) / n) * 0.9 * 100);
  }
  if (event.phase === "streams") {
    const f = event.nodesTotal > 0 ? event.nodesDone / event.nodesTotal : 0;
    return Math.round((0.9 + f * 0.1) * 100);
  }
  return null;
}
