// The measurement overlay drawn in the scene: the filled ring, the path
// with its segment labels, the plumb lines of a height, and the vertices.
import { COORDINATE_SYSTEM, type Layer } from "@deck.gl/core";
import { PathLayer, ScatterplotLayer, SolidPolygonLayer, TextLayer } from "@deck.gl/layers";
import type { Vec3 } from "./geodesy";
import { measureFormats, type MeasureFrame } from "./formats";
import { segmentMeasures } from "./geometry";
import { toolRule, type MeasureTool, type MeasureVertex } from "./measurement";

const BLUE: [number, number, number] = [14, 165, 233];
const AMBER: [number, number, number] = [217, 119, 6];

export interface OverlayInput {
  /** The id prefix of the layers: the screen's own ("georef", "raw", "orthomosaic"). */
  prefix: string;
  tool: MeasureTool | null;
  vertices: MeasureVertex[];
  closed: boolean;
  frame: MeasureFrame;
  coordinateOrigin?: Vec3;
  /** The label of a single point; undefined shows its z, null none. */
  pointLabel?: string | null;
}

interface Label {
  position: Vec3;
  text: string;
}

/** The label style of the scene overlays: 12-pixel white monospace text on a dark rounded box, 14 pixels above its anchor. */
export const MEASURE_LABEL_STYLE = {
  getSize: 12,
  getColor: [255, 255, 255, 255] as [number, number, number, number],
  background: true,
  getBackgroundColor: [20, 24, 31, 210] as [number, number, number, number],
  backgroundPadding: [5, 3] as [number, number],
  getPixelOffset: [0, -14] as [number, number],
  getTextAnchor: "middle" as const,
  fontFamily: "IBM Plex Mono, monospace",
  characterSet: "auto" as const,
  billboard: true,
};

const mid = (a: Vec3, b: Vec3): Vec3 => [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2];

export function measureOverlay(input: OverlayInput): Layer[] {
  const { prefix, tool, vertices, closed, frame } = input;
  if (!tool || vertices.length === 0) return [];
  const positions = vertices.map((v) => v.position);
  const common = {
    coordinateSystem: (input.coordinateOrigin ? COORDINATE_SYSTEM.METER_OFFSETS : COORDINATE_SYSTEM.CARTESIAN) as "meter-offsets" | "cartesian",
    coordinateOrigin: input.coordinateOrigin ?? ([0, 0, 0] as Vec3),
    pickable: false,
  };
  const ring = toolRule(tool).ring;
  const layers: Layer[] = [];
  const labels: Label[] = [];

  if (ring && positions.length >= 3) {
    layers.push(
      new SolidPolygonLayer({
        ...common,
        id: `${prefix}-measure-fill`,
        data: [{ polygon: positions }],
        getPolygon: (d: { polygon: Vec3[] }) => d.polygon,
        getFillColor: [...BLUE, closed ? 84 : 48],
        extruded: false,
      }),
    );
  }
  if (tool !== "height" && positions.length >= 2) {
    const path = ring && positions.length >= 3 ? [...positions, positions[0]] : positions;
    layers.push(
      new PathLayer({
        ...common,
        id: `${prefix}-measure-path`,
        data: [{ path }],
        getPath: (d: { path: Vec3[] }) => d.path,
        getColor: BLUE,
        getWidth: 2.5,
        widthUnits: "pixels",
        capRounded: true,
        jointRounded: true,
        billboard: true,
      }),
    );
    for (let i = 1; i < path.length; i++) {
      labels.push({ position: mid(path[i - 1], path[i]), text: measureFormats.length(segmentMeasures(path[i - 1], path[i]).length3d, frame) });
    }
  }
  if (tool === "height" && positions.length === 2) {
    const [a, b] = positions;
    const corner: Vec3 = [a[0], a[1], b[2]];
    layers.push(
      new PathLayer({
        ...common,
        id: `${prefix}-measure-height`,
        data: [
          { path: [a, corner], color: [...BLUE, 255], width: 2.5 },
          { path: [corner, b], color: [...BLUE, 120], width: 1.5 },
          { path: [a, b], color: [...BLUE, 120], width: 1.5 },
        ],
        getPath: (d: { path: Vec3[] }) => d.path,
        getColor: (d: { color: number[] }) => d.color as [number, number, number, number],
        getWidth: (d: { width: number }) => d.width,
        widthUnits: "pixels",
        billboard: true,
      }),
    );
    labels.push({ position: mid(a, corner), text: `Δz ${measureFormats.length(Math.abs(b[2] - a[2]), frame)}` });
  }
  layers.push(
    new ScatterplotLayer({
      ...common,
      id: `${prefix}-measure-vertices`,
      data: vertices,
      getPosition: (v: MeasureVertex) => v.position,
      getRadius: 4.5,
      radiusUnits: "pixels",
      getFillColor: [255, 255, 255, 255],
      getLineColor: (v: MeasureVertex) => (v.refined ? BLUE : AMBER),
      getLineWidth: 2,
      lineWidthUnits: "pixels",
      stroked: true,
      billboard: true,
    }),
  );
  if (tool === "point" && positions.length === 1 && input.pointLabel !== null) {
    labels.push({ position: positions[0], text: input.pointLabel ?? measureFormats.coordinate(positions[0][2], frame) });
  }
  if (labels.length > 0) {
    layers.push(
      new TextLayer({
        ...common,
        id: `${prefix}-measure-labels`,
        data: labels,
        getPosition: (l: Label) => l.position,
        getText: (l: Label) => l.text,
        ...MEASURE_LABEL_STYLE,
      }),
    );
  }
  return layers;
}
