// The rows of the measurement readout: what each tool shows for its
// vertices, as catalogue keys and formatted values.
import { enuToGeodetic, toUtm, type Geodetic, type Vec3 } from "./geodesy";
import { formats } from "../../i18n/formats";
import { measureFormats, UNITS, type MeasureFrame } from "./formats";
import { pathMeasures, planArea, segmentMeasures } from "./geometry";
import { toolRule, type MeasureState, type VolumeResult } from "./measurement";

export interface ReadoutRow {
  /** A key of the "measure" catalogue. */
  label: string;
  labelValues?: Record<string, unknown>;
  value: string;
  emphasised?: boolean;
}

export interface Readout {
  /** The prompt when more vertices are needed: a key and its count. */
  prompt: { key: string; count?: number } | null;
  rows: ReadoutRow[];
  note: string | null;
}

export function readout(state: MeasureState, frame: MeasureFrame, origin: Geodetic | null): Readout {
  const tool = state.activeTool;
  if (!tool) return { prompt: null, rows: [], note: null };
  const positions: Vec3[] = state.vertices.map((v) => v.position);
  const { min } = toolRule(tool);
  if (positions.length < min) {
    return {
      prompt: min === 1 ? { key: "readout.clickPoint" } : { key: "readout.clickMore", count: min - positions.length },
      rows: [],
      note: null,
    };
  }
  const f = measureFormats;
  const length = (v: number) => f.length(v, frame);
  switch (tool) {
    case "point": {
      const [x, y, z] = positions[0];
      const labels = origin ? ["readout.east", "readout.north", "readout.up"] : ["readout.x", "readout.y", "readout.z"];
      const rows: ReadoutRow[] = [x, y, z].map((v, i) => ({ label: labels[i], value: f.coordinate(v, frame) }));
      if (origin) {
        const geo = enuToGeodetic(positions[0], origin);
        rows.push({ label: "readout.latitude", value: f.degrees(geo.lat) }, { label: "readout.longitude", value: f.degrees(geo.lon) });
        rows.push({ label: "readout.altitude", value: f.coordinate(geo.alt, "enu") });
        const utm = toUtm(geo.lat, geo.lon);
        if (utm) {
          rows.push({
            label: "readout.utm",
            labelValues: { zone: `${utm.zone}${utm.north ? "N" : "S"}` },
            value: `${utm.easting.toFixed(2)} E | ${utm.northing.toFixed(2)} N`,
          });
        }
      }
      const index = state.vertices[0].sourceIndex;
      if (Number.isInteger(index)) rows.push({ label: "readout.sourceIndex", value: f.count(index) });
      return { prompt: null, rows, note: origin ? "readout.altitudeNote" : null };
    }
    case "distance": {
      const path = pathMeasures(positions);
      const rows: ReadoutRow[] = [
        { label: "readout.total3d", value: length(path.total3d), emphasised: true },
        { label: "readout.totalPlan", value: length(path.totalHorizontal) },
      ];
      if (path.segments.length > 1) {
        rows.push({ label: "readout.lastSegment", value: length(path.segments.at(-1)!.length3d) });
        rows.push({ label: "readout.segments", value: f.count(path.segments.length) });
      } else {
        rows.push({ label: "readout.deltaZ", value: length(path.segments[0].deltaZ) });
        rows.push({ label: "readout.slope", value: f.slope(path.segments[0].slopeDegrees) });
      }
      return { prompt: null, rows, note: "readout.distanceNote" };
    }
    case "height": {
      const m = segmentMeasures(positions[0], positions[1]);
      return {
        prompt: null,
        rows: [
          { label: "readout.height", value: length(Math.abs(m.deltaZ)), emphasised: true },
          { label: "readout.distance3d", value: length(m.length3d) },
          { label: "readout.distancePlan", value: length(m.lengthHorizontal) },
          { label: "readout.slope", value: f.slope(m.slopeDegrees) },
        ],
        note: "readout.heightNote",
      };
    }
    case "area":
    case "volume": {
      const ring = pathMeasures(positions, true);
      const area = f.area(planArea(positions), frame);
      const vertices = { label: "readout.vertices", value: f.count(positions.length) };
      if (tool === "volume") return { prompt: null, rows: [{ label: "volume.outlineArea", value: area }, vertices], note: null };
      return {
        prompt: null,
        rows: [
          { label: "readout.areaPlan", value: area, emphasised: true },
          { label: "readout.perimeter3d", value: length(ring.total3d) },
          { label: "readout.perimeterPlan", value: length(ring.totalHorizontal) },
          vertices,
        ],
        note: "readout.areaNote",
      };
    }
  }
}

export interface VolumeReadout {
  rows: ReadoutRow[];
  /** The values of the "Cells" row ("{{filled}} of {{total}}"). */
  cells: { filled: string; total: string };
  /** Whether some cells had no point (the cell row shows amber). */
  hasVoids: boolean;
  /** The void note's percentage of void cells, 1 decimal. */
  voidPercent: string | null;
  summary: { points: string; gsd: string; name: string; method: string };
}

/** The rows of a finished volume: cut (emphasised), fill, net and base elevation; the cells, void share and summary. */
export function volumeReadout(result: VolumeResult, chunkName: string, frame: MeasureFrame): VolumeReadout {
  const f = measureFormats;
  const hasVoids = result.voidCells > 0;
  return {
    rows: [
      { label: "volume.cut", value: f.volume(result.cut, frame), emphasised: true },
      { label: "volume.fill", value: f.volume(result.fill, frame) },
      { label: "volume.net", value: f.volume(result.net, frame) },
      { label: "volume.baseElevation", value: f.coordinate(result.baseElevation, frame) },
    ],
    cells: { filled: f.count(result.filledCells), total: f.count(result.cells) },
    hasVoids,
    voidPercent: hasVoids && result.cells > 0 ? formats.fixed((result.voidCells / result.cells) * 100, 1) : null,
    summary: { points: f.count(result.pointsInside), gsd: `${formats.upTo(result.gsd, 4)} ${UNITS[frame].length}`, name: chunkName, method: result.method },
  };
}
