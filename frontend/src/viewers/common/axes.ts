// The axes triad drawn at the orbit centre of the orbit-view viewers: three
// coloured lines along x, y and z and a white focus dot, sized by the scene
// extent and drawn over everything.
import type { Layer } from "@deck.gl/core";
import { LineLayer, ScatterplotLayer } from "@deck.gl/layers";
import type { Vec3 } from "./geodesy";

export interface AxisLine {
  axis: "x" | "y" | "z";
  from: Vec3;
  to: Vec3;
  color: [number, number, number, number];
}

export interface AxesGeometry {
  lines: AxisLine[];
  /** Line width and dot radius in metres (clamped in pixels when drawn). */
  lineWidth: number;
  dotRadius: number;
}

const COLOURS: Record<AxisLine["axis"], [number, number, number, number]> = {
  x: [239, 83, 80, 230],
  y: [124, 200, 105, 230],
  z: [79, 160, 245, 230],
};

/**
 * The triad about `target` for a scene of the given extent: lines of length
 * L = 0.12 × extent starting 0.22 × L behind the target; null when the
 * extent or the target is not finite or the extent is not positive.
 */
export function axesGeometry(target: Vec3, extent: number): AxesGeometry | null {
  if (!Number.isFinite(extent) || extent <= 0 || !target.every(Number.isFinite)) return null;
  const length = 0.12 * extent;
  const lines = (["x", "y", "z"] as const).map((axis, i): AxisLine => {
    const from: Vec3 = [...target];
    from[i] -= 0.22 * length;
    const to: Vec3 = [...from];
    to[i] += length;
    return { axis, from, to, color: COLOURS[axis] };
  });
  return { lines, lineWidth: 0.012 * length, dotRadius: 0.06 * length };
}

const OVER_EVERYTHING = { depthCompare: "always", depthWriteEnabled: false } as const;

/** The triad's layers (ids "axes-lines", "axes-focus"); none when hidden or without a geometry. */
export function axesTriad(target: Vec3, extent: number, visible: boolean): Layer[] {
  const geometry = visible ? axesGeometry(target, extent) : null;
  if (!geometry) return [];
  return [
    new LineLayer<AxisLine>({
      id: "axes-lines",
      data: geometry.lines,
      getSourcePosition: (d) => d.from,
      getTargetPosition: (d) => d.to,
      getColor: (d) => d.color,
      getWidth: geometry.lineWidth,
      widthUnits: "meters",
      widthMinPixels: 1.5,
      widthMaxPixels: 6,
      pickable: false,
      parameters: OVER_EVERYTHING,
    }),
    new ScatterplotLayer<Vec3>({
      id: "axes-focus",
      data: [target],
      getPosition: (d) => d,
      getRadius: geometry.dotRadius,
      radiusUnits: "meters",
      radiusMinPixels: 3,
      radiusMaxPixels: 14,
      getFillColor: [255, 255, 255, 235],
      stroked: true,
      getLineColor: [20, 24, 30, 255],
      lineWidthUnits: "pixels",
      getLineWidth: 1.5,
      pickable: false,
      parameters: OVER_EVERYTHING,
    }),
  ];
}
