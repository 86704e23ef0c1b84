// Lengths, slopes and areas of measurement vertices, in the screen's frame
// (x east, y north, z up on a georeferenced screen).
import type { Vec3 } from "./geodesy";

export interface SegmentMeasures {
  length3d: number;
  lengthHorizontal: number;
  deltaZ: number;
  slopeDegrees: number;
}

export function segmentMeasures(a: Vec3, b: Vec3): SegmentMeasures {
  const [dx, dy, dz] = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
  const lengthHorizontal = Math.hypot(dx, dy);
  return {
    length3d: Math.hypot(dx, dy, dz),
    lengthHorizontal,
    deltaZ: dz,
    // A plumb segment is ±90°; only coincident points (atan2(0, 0)) give 0.
    slopeDegrees: (Math.atan2(dz, lengthHorizontal) * 180) / Math.PI,
  };
}

export interface PathMeasures {
  segments: SegmentMeasures[];
  total3d: number;
  totalHorizontal: number;
}

/** The measures of every consecutive pair; `closed` adds the segment back to the first point. */
export function pathMeasures(points: Vec3[], closed = false): PathMeasures {
  const segments: SegmentMeasures[] = [];
  for (let i = 1; i < points.length; i++) segments.push(segmentMeasures(points[i - 1], points[i]));
  if (closed && points.length >= 2) segments.push(segmentMeasures(points[points.length - 1], points[0]));
  return {
    segments,
    total3d: segments.reduce((sum, s) => sum + s.length3d, 0),
    totalHorizontal: segments.reduce((sum, s) => sum + s.lengthHorizontal, 0),
  };
}

/** Plan area of the ring by the shoelace formula over x and y; 0 below three points. */
export function planArea(points: Vec3[]): number {
  if (points.length < 3) return 0;
  let twice = 0;
  for (let i = 0; i < points.length; i++) {
    const a = points[i];
    const b = points[(i + 1) % points.length];
    twice += a[0] * b[1] - b[0] * a[1];
  }
  return Math.abs(twice / 2);
}
