// Contour lines of a terrain model: read from the GeoJSON file the back
// end writes (coordinates in the model's own CRS, the height in the
// feature's "elev"), placed over the model's WGS84 bounds, every fifth
// interval drawn as an index line.
import type { Bounds } from "./cogUtils";

export interface ContourLine {
  points: [number, number][];
  elevation: number;
}

export const INDEX_COLOUR: [number, number, number, number] = [255, 140, 0, 255];
export const LINE_COLOUR: [number, number, number, number] = [255, 170, 60, 200];

type Coordinates = unknown[];

function line(coordinates: unknown): [number, number][] | null {
  if (!Array.isArray(coordinates)) return null;
  const points: [number, number][] = [];
  for (const c of coordinates) {
    if (!Array.isArray(c) || typeof c[0] !== "number" || typeof c[1] !== "number") return null;
    points.push([c[0], c[1]]);
  }
  return points.length >= 2 ? points : null;
}

/** Every line of at least two points of the features with a numeric "elev"; throws on text that is not JSON. */
export function parseContours(text: string): ContourLine[] {
  const json = JSON.parse(text) as { features?: { properties?: { elev?: unknown }; geometry?: { type?: string; coordinates?: Coordinates } }[] };
  const lines: ContourLine[] = [];
  for (const feature of Array.isArray(json?.features) ? json.features : []) {
    const elevation = feature?.properties?.elev;
    const geometry = feature?.geometry;
    if (typeof elevation !== "number" || !Number.isFinite(elevation) || !geometry) continue;
    const parts = geometry.type === "LineString" ? [geometry.coordinates] : geometry.type === "MultiLineString" ? (geometry.coordinates ?? []) : [];
    for (const part of Array.isArray(parts) ? parts : []) {
      const points = line(part);
      if (points) lines.push({ points, elevation });
    }
  }
  return lines;
}

/** Whether a line is drawn heavier: its height is a multiple of five intervals. */
export function isIndexLine(elevation: number, interval: number): boolean {
  return interval > 0 && Math.abs(Math.round(elevation / interval)) % 5 === 0;
}

/** The lines' points mapped linearly from the model's own box onto its WGS84 bounds; none without a box of positive extent. */
export function placeContours(lines: ContourLine[], sourceBbox: [number, number, number, number] | null, bounds: Bounds): ContourLine[] {
  if (!sourceBbox) return [];
  const [minX, minY, maxX, maxY] = sourceBbox;
  if (!(maxX > minX) || !(maxY > minY)) return [];
  const sx = (bounds.east - bounds.west) / (maxX - minX);
  const sy = (bounds.north - bounds.south) / (maxY - minY);
  return lines.map((l) => ({
    elevation: l.elevation,
    points: l.points.map(([x, y]) => [bounds.west + (x - minX) * sx, bounds.south + (y - minY) * sy] as [number, number]),
  }));
}
