import { geodeticToEnu } from "../common/geodesy";
import { addClick, canFinish, clear, finish, mapReadout, NO_MEASURE, toggleTool, undo, type MapMeasure } from "./mapMeasure";

const origin = { lat: 47.8, lon: 15.0, alt: 0 };
// Clicks at metre offsets east and north of the origin.
const at = (m: MapMeasure, east: number, north: number) => addClick(m, origin.lon + east / 74_900, origin.lat + north / 111_200, origin);

describe("map measurements", () => {
  it("keeps only the latest point, and reads latitude, longitude and UTM", () => {
    let m = toggleTool(NO_MEASURE, "point");
    expect(mapReadout(m, origin, false).prompt).toEqual({ key: "ortho:measure.clickPoint" });
    m = at(at(m, 100, 0), 0, 0);
    expect(m.points).toHaveLength(1);
    const rows = mapReadout(m, origin, false).rows;
    expect(rows.map((r) => r.label)).toEqual(["measure:readout.latitude", "measure:readout.longitude", "measure:readout.utm"]);
    expect(rows[0].value).toBe("47.8000000");
    expect(rows[2].labelValues).toEqual({ zone: "33N" });
    expect(mapReadout(m, origin, true)).toMatchObject({ rows: [{ label: "measure:readout.x" }, { label: "measure:readout.y" }], note: "ortho:measure.localNote" });
  });

  it("wraps a longitude past the antimeridian before converting", () => {
    const far = { lat: 0, lon: 179.9999, alt: 0 };
    const m = addClick(toggleTool(NO_MEASURE, "point"), -179.9999 + 360, 0, far);
    expect(m.points[0][0]).toBeCloseTo(geodeticToEnu({ lat: 0, lon: -179.9999, alt: 0 }, far)[0], 6);
    expect(m.points[0][0]).toBeGreaterThan(0);
  });

  it("measures distances in plan and asks for the missing points", () => {
    let m = at(toggleTool(NO_MEASURE, "distance"), 0, 0);
    expect(mapReadout(m, origin, false).prompt).toEqual({ key: "ortho:measure.clickMore", count: 1 });
    m = at(at(m, 30, 40), 30, 140);
    const rows = Object.fromEntries(mapReadout(m, origin, false).rows.map((r) => [r.label, r.value]));
    expect(Number.parseFloat(rows["measure:readout.totalPlan"])).toBeCloseTo(150, 0);
    expect(Number.parseFloat(rows["measure:readout.lastSegment"])).toBeCloseTo(100, 0);
    expect(rows["measure:readout.segments"]).toBe("2");
  });

  it("closes an area of three points, reopens it on undo, and starts over on another tool", () => {
    let m = toggleTool(NO_MEASURE, "area");
    m = at(at(m, 0, 0), 100, 0);
    expect(canFinish(m)).toBe(false);
    m = finish(at(m, 100, 100));
    expect(m.closed).toBe(true);
    expect(at(m, 5, 5).points).toHaveLength(3);
    const rows = Object.fromEntries(mapReadout(m, origin, false).rows.map((r) => [r.label, r.value]));
    expect(Number.parseFloat(rows["measure:readout.areaPlan"].replace(/,/g, ""))).toBeCloseTo(5000, -1);
    expect(undo(m)).toMatchObject({ closed: false, points: m.points.slice(0, 2) });
    expect(clear(m)).toEqual({ tool: "area", points: [], closed: false });
    expect(toggleTool(m, "area")).toEqual(NO_MEASURE);
    expect(toggleTool(m, "distance")).toEqual({ tool: "distance", points: [], closed: false });
  });

  it("reads nothing without an origin", () => {
    expect(mapReadout(toggleTool(NO_MEASURE, "point"), null, false)).toEqual({ prompt: null, rows: [], note: null });
  });
});
