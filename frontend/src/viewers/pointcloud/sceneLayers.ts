// The layers drawn beside the clouds: camera glyphs (pyramids for frame
// cameras, spheres for spherical ones), the capture path and the ground
// control points with their names.
import { COORDINATE_SYSTEM, type Layer, type PickingInfo } from "@deck.gl/core";
import { PathLayer, ScatterplotLayer, TextLayer } from "@deck.gl/layers";
import { SimpleMeshLayer } from "@deck.gl/mesh-layers";
import type { Vec3 } from "../common/geodesy";
import { MEASURE_LABEL_STYLE } from "../common/overlay";
import { glyphMatrix, type CameraPose, type GcpMarker } from "./scene";

interface Mesh {
  positions: { value: Float32Array; size: 3 };
  normals: { value: Float32Array; size: 3 };
  [name: string]: { value: Float32Array; size: number };
}

// Flat-shaded triangles: each gets its own three vertices and face normal.
function triangles(corners: Vec3[], faces: [number, number, number][]): Mesh {
  const positions: number[] = [];
  const normals: number[] = [];
  for (const face of faces) {
    const [a, b, c] = face.map((i) => corners[i]);
    const u = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
    const v = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
    const n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]];
    const length = Math.hypot(n[0], n[1], n[2]) || 1;
    for (const p of [a, b, c]) {
      positions.push(...p);
      normals.push(n[0] / length, n[1] / length, n[2] / length);
    }
  }
  return { positions: { value: new Float32Array(positions), size: 3 }, normals: { value: new Float32Array(normals), size: 3 } };
}

/** A pyramid with its apex at the camera centre and its base at z 1.6, corners (±0.8, ±0.6). */
export const PYRAMID: Mesh = triangles(
  [
    [0, 0, 0],
    [-0.8, -0.6, 1.6],
    [0.8, -0.6, 1.6],
    [0.8, 0.6, 1.6],
    [-0.8, 0.6, 1.6],
  ],
  [
    [0, 1, 2],
    [0, 2, 3],
    [0, 3, 4],
    [0, 4, 1],
    [1, 3, 2],
    [1, 4, 3],
  ],
);

/** A unit sphere of 8 × 8 segments. */
export const SPHERE: Mesh = (() => {
  const corners: Vec3[] = [];
  const faces: [number, number, number][] = [];
  const segments = 8;
  for (let i = 0; i <= segments; i++) {
    const theta = (i / segments) * Math.PI;
    for (let j = 0; j <= segments; j++) {
      const phi = (j / segments) * 2 * Math.PI;
      corners.push([Math.sin(theta) * Math.cos(phi), Math.sin(theta) * Math.sin(phi), Math.cos(theta)]);
    }
  }
  const at = (i: number, j: number) => i * (segments + 1) + j;
  for (let i = 0; i < segments; i++) {
    for (let j = 0; j < segments; j++) {
      if (i > 0) faces.push([at(i, j), at(i + 1, j), at(i, j + 1)]);
      if (i < segments - 1) faces.push([at(i, j + 1), at(i + 1, j), at(i + 1, j + 1)]);
    }
  }
  return triangles(corners, faces);
})();

/** Where a segment's layers sit: model or ENU coordinates, or metre offsets from a map origin. */
export interface Placement {
  /** [longitude, latitude, raise] in map mode; null draws plain coordinates. */
  origin: Vec3 | null;
}

const placed = ({ origin }: Placement) =>
  origin
    ? { coordinateSystem: COORDINATE_SYSTEM.METER_OFFSETS, coordinateOrigin: origin }
    : { coordinateSystem: COORDINATE_SYSTEM.CARTESIAN, coordinateOrigin: [0, 0, 0] as Vec3 };

export interface CameraLayersInput {
  chunkId: string;
  poses: CameraPose[];
  spherical: boolean;
  cameraSize: number;
  pathWidth: number;
  showCameras: boolean;
  showPath: boolean;
  placement: Placement;
  /** A glyph click (none while a measurement tool is active). */
  onCameraClick?: (pose: CameraPose) => void;
}

/** The camera glyphs ("cameras-<segment>") and capture path ("path-<segment>") of one segment. */
export function cameraLayers(input: CameraLayersInput): Layer[] {
  const layers: Layer[] = [];
  const where = placed(input.placement);
  if (input.showCameras && input.poses.length > 0) {
    layers.push(
      new SimpleMeshLayer<CameraPose>({
        ...where,
        id: `cameras-${input.chunkId}`,
        data: input.poses,
        mesh: input.spherical ? SPHERE : PYRAMID,
        getPosition: (pose) => pose.position,
        getTransformMatrix: (pose) => glyphMatrix(pose.quaternion, input.cameraSize) as never,
        getColor: input.spherical ? [100, 150, 255, 200] : [255, 100, 0, 200],
        pickable: Boolean(input.onCameraClick),
        autoHighlight: true,
        highlightColor: [255, 255, 0, 100],
        onClick: input.onCameraClick ? (info: PickingInfo<CameraPose>) => (info.object ? (input.onCameraClick!(info.object), true) : false) : undefined,
        updateTriggers: { getTransformMatrix: input.cameraSize },
      }),
    );
  }
  if (input.showPath && input.poses.length >= 2) {
    layers.push(
      new PathLayer<{ path: Vec3[] }>({
        ...where,
        id: `path-${input.chunkId}`,
        data: [{ path: input.poses.map((p) => p.position) }],
        getPath: (d) => d.path,
        getColor: [255, 200, 0, 255],
        getWidth: input.pathWidth,
        widthUnits: "pixels",
        capRounded: true,
        jointRounded: true,
        pickable: false,
      }),
    );
  }
  return layers;
}

/** One segment's ground control points ("gcps-<segment>", "gcp-labels-<segment>"). */
export function gcpLayers(chunkId: string, markers: GcpMarker[], placement: Placement, onClick: ((marker: GcpMarker) => void) | null): Layer[] {
  if (markers.length === 0) return [];
  const where = placed(placement);
  return [
    new ScatterplotLayer<GcpMarker>({
      ...where,
      id: `gcps-${chunkId}`,
      data: markers,
      getPosition: (m) => m.position,
      getRadius: 6,
      radiusUnits: "pixels",
      getFillColor: [255, 255, 255, 255],
      stroked: true,
      getLineColor: (m) => m.color,
      getLineWidth: 2.5,
      lineWidthUnits: "pixels",
      billboard: true,
      pickable: Boolean(onClick),
      autoHighlight: true,
      highlightColor: [14, 165, 233, 110],
      onClick: onClick ? (info: PickingInfo<GcpMarker>) => (info.object ? (onClick(info.object), true) : false) : undefined,
    }),
    new TextLayer<GcpMarker>({
      ...where,
      ...MEASURE_LABEL_STYLE,
      id: `gcp-labels-${chunkId}`,
      data: markers,
      getPosition: (m) => m.position,
      getText: (m) => m.name,
      getPixelOffset: [0, -16],
      pickable: false,
    }),
  ];
}
