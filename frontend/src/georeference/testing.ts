// Segments for the georeference and GCP tests: images with or without GPS
// and times, cameras, ground control points and poses.
import type { ProjectChunk } from "../state/schemas/chunk";
import { chunk } from "../state/testing/records";

type Image = ProjectChunk["imageExtractedInformationList"][number];
type Camera = ProjectChunk["cameraList"][number];
type Gcp = ProjectChunk["georeferenceInfo"]["groundControlInfo"]["gcpList"][number];
type Pose = ProjectChunk["georeferenceInfo"]["georeferencedImagePoseList"][number];

const base = chunk("geo");

export function image(index: number, change: Partial<Image> = {}): Image {
  const name = `IMG_${String(index).padStart(4, "0")}.JPG`;
  return { ...base.imageExtractedInformationList[0], path: `/photos/${name}`, imageName: name, timestamp: "2024:05:01 10:00:00", ...change };
}

export function camera(cameraId: number, change: Partial<Camera> = {}): Camera {
  return { ...base.cameraList[0], cameraId, cameraName: `Camera ${cameraId}`, cameraMake: "Maker", cameraModelName: `Model ${cameraId}`, ...change };
}

export function gcp(id: string, kind: Gcp["kind"], observations: number, coordinates = true, change: Partial<Gcp> = {}): Gcp {
  return {
    id,
    name: id,
    kind,
    axis: null,
    lat: coordinates ? 47.1 : null,
    lon: coordinates ? 8.5 : null,
    alt: coordinates ? 410 : null,
    stdEast: null,
    stdNorth: null,
    stdUp: null,
    sourceX: null,
    sourceY: null,
    sourceZ: null,
    observationList: Array.from({ length: observations }, (_, i) => ({ imageName: `IMG_${String(i).padStart(4, "0")}.JPG`, pixelX: 100 + i, pixelY: 50 + i })),
    status: "identified",
    colorHex: "#ff0000",
    ...change,
  };
}

export function pose(index: number, error: [number, number, number], change: Partial<Pose> = {}): Pose {
  return {
    filename: `IMG_${String(index).padStart(4, "0")}.JPG`,
    cameraId: 1,
    originalTimestamp: null,
    adjustedTimestamp: new Date(Date.UTC(2024, 4, 1, 10, 0, 0) + index * 1000).toISOString(),
    taggedQuaternion: [1, 0, 0, 0],
    taggedGeoPosition: [47, 8, 400],
    taggedGeoAccuracyMeters: [0, 0, 0],
    taggingConfidence: 1,
    taggingBasedOnDegnerateTrajectory: false,
    taggingFailedReason: null,
    timeOffsetApplied: 0,
    gpsInterpolated: false,
    gpsQuality: null,
    finalGeoPosition: [47.000001 * 1, 8.000002, 400.5],
    finalGeoPositionEnu: [0, 0, 0],
    finalQuaternion: [1, 0, 0, 0],
    finalGeoPositionEnuError: error,
    ...change,
  };
}

export interface SegmentParts {
  images?: Image[];
  cameras?: Camera[];
  gcps?: Gcp[];
  poses?: Pose[];
  origin?: ProjectChunk["georeferenceInfo"]["geoInformationOrigin"];
  georeferenced?: boolean;
  localFrame?: boolean;
}

export function segment(parts: SegmentParts): ProjectChunk {
  const s = chunk("geo");
  return {
    ...s,
    imageOriginPath: "/photos",
    cameraList: parts.cameras ?? [camera(1)],
    imageExtractedInformationList: parts.images ?? s.imageExtractedInformationList,
    georeferenceInfo: {
      ...s.georeferenceInfo,
      isGeoreferenced: parts.georeferenced ?? false,
      geoInformationOrigin: parts.origin ?? "nmea",
      georeferencedImagePoseList: parts.poses ?? [],
      groundControlInfo: {
        ...s.georeferenceInfo.groundControlInfo,
        gcpList: parts.gcps ?? [],
        originalCrs: parts.localFrame ? { mode: "LOCAL", epsgCode: null, label: "Local metric frame", heightReference: null } : null,
      },
    },
  };
}
