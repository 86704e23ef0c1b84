// Measuring on the orthophoto map: points, distances and areas clicked on
// the map, kept as east/north metres about the viewer's origin (the centre
// of the first georeferenced raster, at height 0), and their readout rows
// in plan (horizontal) values.
import { enuToGeodetic, geodeticToEnu, toUtm, type Geodetic, type Vec3 } from "../common/geodesy";
import { measureFormats } from "../common/formats";
import { pathMeasures, planArea } from "../common/geometry";
import { toolRule } from "../common/measurement";
import type { Readout, ReadoutRow } from "../common/readout";

export type MapTool = "point" | "distance" | "area";
export const MAP_TOOLS: readonly MapTool[] = ["point", "distance", "area"];

export interface MapMeasure {
  tool: MapTool | null;
  points: Vec3[];
  closed: boolean;
}

export const NO_MEASURE: MapMeasure = { tool: null, points: [], closed: false };

/** Choosing the active tool again deselects it; another tool starts empty. */
export const toggleTool = (m: MapMeasure, tool: MapTool): MapMeasure => (m.tool === tool ? NO_MEASURE : { tool, points: [], closed: false });

/** A map click at a longitude and latitude: a point in metres about the origin; the point tool keeps only the latest. */
export function addClick(m: MapMeasure, lon: number, lat: number, origin: Geodetic): MapMeasure {
  if (!m.tool || m.closed) return m;
  const wrapped = ((((lon + 180) % 360) + 360) % 360) - 180;
  const point = geodeticToEnu({ lat, lon: wrapped, alt: 0 }, origin);
  return { ...m, points: m.tool === "point" ? [point] : [...m.points, point] };
}

export const canFinish = (m: MapMeasure) => m.tool === "area" && !m.closed && m.points.length >= toolRule("area").min;
export const finish = (m: MapMeasure): MapMeasure => (canFinish(m) ? { ...m, closed: true } : m);
export const undo = (m: MapMeasure): MapMeasure => (m.points.length > 0 ? { ...m, points: m.points.slice(0, -1), closed: false } : m);
export const clear = (m: MapMeasure): MapMeasure => ({ ...m, points: [], closed: false });

/** The readout of the map tools; their row labels, prompts and notes are full catalogue keys (namespace included). */
export type MapReadout = Readout;

/** The readout of a map measurement; `localFrame` shows plain X and Y metres instead of a geographic position. */
export function mapReadout(m: MapMeasure, origin: Geodetic | null, localFrame: boolean): MapReadout {
  if (!m.tool || !origin) return { prompt: null, rows: [], note: null };
  const { min } = toolRule(m.tool);
  if (m.points.length < min) {
    const missing = min - m.points.length;
    return { prompt: missing === 1 && min === 1 ? { key: "ortho:measure.clickPoint" } : { key: "ortho:measure.clickMore", count: missing }, rows: [], note: null };
  }
  const f = measureFormats;
  switch (m.tool) {
    case "point": {
      const p = m.points[0];
      if (localFrame) {
        return {
          prompt: null,
          rows: [
            { label: "measure:readout.x", value: f.coordinate(p[0], "enu") },
            { label: "measure:readout.y", value: f.coordinate(p[1], "enu") },
          ],
          note: "ortho:measure.localNote",
        };
      }
      const geo = enuToGeodetic(p, origin);
      const rows: ReadoutRow[] = [
        { label: "measure:readout.latitude", value: f.degrees(geo.lat) },
        { label: "measure:readout.longitude", value: f.degrees(geo.lon) },
      ];
      const utm = toUtm(geo.lat, geo.lon);
      if (utm) {
        rows.push({
          label: "measure:readout.utm",
          labelValues: { zone: `${utm.zone}${utm.north ? "N" : "S"}` },
          value: `${utm.easting.toFixed(2)} E | ${utm.northing.toFixed(2)} N`,
        });
      }
      return { prompt: null, rows, note: null };
    }
    case "distance": {
      const path = pathMeasures(m.points);
      return {
        prompt: null,
        rows: [
          { label: "measure:readout.totalPlan", value: f.length(path.totalHorizontal, "enu"), emphasised: true },
          { label: "measure:readout.lastSegment", value: f.length(path.segments.at(-1)!.lengthHorizontal, "enu") },
          { label: "measure:readout.segments", value: f.count(path.segments.length) },
        ],
        note: "measure:readout.distanceNote",
      };
    }
    case "area":
      return {
        prompt: null,
        rows: [
          { label: "measure:readout.areaPlan", value: f.area(planArea(m.points), "enu"), emphasised: true },
          { label: "measure:readout.perimeterPlan", value: f.length(pathMeasures(m.points, true).totalHorizontal, "enu") },
          { label: "measure:readout.vertices", value: f.count(m.points.length) },
        ],
        note: "measure:readout.areaNote",
      };
  }
}
