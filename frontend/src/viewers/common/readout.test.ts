import { readout, volumeReadout } from "./readout";
import { initialMeasureState, type MeasureState, type MeasureTool } from "./measurement";
import type { Vec3 } from "./geodesy";

const state = (tool: MeasureTool, positions: Vec3[]): MeasureState => ({
  ...initialMeasureState(),
  activeTool: tool,
  vertices: positions.map((position, i) => ({ position, chunkId: "s1", sourceIndex: i, refined: true })),
});
const labels = (s: MeasureState) => readout(s, "enu", null).rows.map((r) => `${r.label}=${r.value}`);

describe("the measurement readout", () => {
  it("shows Δz and slope for one segment, the last segment and the count for two", () => {
    expect(labels(state("distance", [[0, 0, 0], [3, 4, 0]]))).toEqual([
      "readout.total3d=5.000 m",
      "readout.totalPlan=5.000 m",
      "readout.deltaZ=0.000 m",
      "readout.slope=0.0°",
    ]);
    expect(labels(state("distance", [[0, 0, 0], [3, 4, 0], [3, 4, 2]]))).toEqual([
      "readout.total3d=7.000 m",
      "readout.totalPlan=5.000 m",
      "readout.lastSegment=2.000 m",
      "readout.segments=2",
    ]);
  });

  it("asks for the points still missing", () => {
    expect(readout(state("point", []), "enu", null).prompt).toEqual({ key: "readout.clickPoint" });
    expect(readout(state("area", [[0, 0, 0]]), "sfm", null).prompt).toEqual({ key: "readout.clickMore", count: 2 });
  });

  it("gives a point east, north, up, its geodetic position and UTM row about an origin", () => {
    const rows = readout(state("point", [[10, 20, 5]]), "enu", { lat: 47, lon: 8, alt: 400 }).rows;
    expect(rows.map((r) => r.label)).toEqual([
      "readout.east",
      "readout.north",
      "readout.up",
      "readout.latitude",
      "readout.longitude",
      "readout.altitude",
      "readout.utm",
      "readout.sourceIndex",
    ]);
    expect(rows[0].value).toBe("10.000 m");
    expect(rows[6].labelValues).toEqual({ zone: "32N" });
    expect(rows[5].value).toMatch(/^405\.0\d\d m$/);
  });

  it("measures a height between the first two points in model units", () => {
    const rows = readout(state("height", [[0, 0, 10], [3, 4, 0]]), "sfm", null).rows;
    expect(rows.map((r) => r.value)).toEqual(["10.000 u", "11.180 u", "5.000 u", "-63.4°"]);
  });

  it.each([
    { name: "a full grid", voids: 0, voidPercent: null },
    { name: "a grid with void cells", voids: 25, voidPercent: "12.5" },
  ])("shows a finished volume over $name", ({ voids, voidPercent }) => {
    const result = { cut: 1234.567, fill: 2.5, net: 1232.067, baseElevation: 10.25, cells: 200, filledCells: 200 - voids, voidCells: voids, pointsInside: 51234, gsd: 0.25, method: "highest point per cell" };
    const shown = volumeReadout(result, "Segment 1", "enu");
    expect(shown.rows.map((r) => `${r.label}=${r.value}${r.emphasised ? "!" : ""}`)).toEqual([
      "volume.cut=1,234.6 m³!",
      "volume.fill=2.50 m³",
      "volume.net=1,232.1 m³",
      "volume.baseElevation=10.250 m",
    ]);
    expect(shown.cells).toEqual({ filled: String(200 - voids), total: "200" });
    expect([shown.hasVoids, shown.voidPercent]).toEqual([voids > 0, voidPercent]);
    expect(shown.summary).toEqual({ points: "51,234", gsd: "0.25 m", name: "Segment 1", method: "highest point per cell" });
  });
});
