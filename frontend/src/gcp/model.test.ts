import { gcp, image, segment } from "../georeference/testing";
import { emptyGroundControl } from "../state/schemas/chunk";
import {
  addGcpCrs,
  autoChecks,
  clearedSegment,
  eligibility,
  fitView,
  isClick,
  nearestMark,
  nextGcpId,
  toImagePixel,
  unavailableLines,
  zoomAt,
} from "./model";

const gps = (count: number) => Array.from({ length: count }, (_, i) => image(i, { hasGeoPrior: true }));
const georeferenced = (s: ReturnType<typeof segment>) => ({ ...s, georeferenceInfo: { ...s.georeferenceInfo, isGeoreferenced: true, sparseEnuDirPath: "/p/enu" } });

describe("eligibility of the checks", () => {
  it("shows only the all-reports line without GCPs and disables every check", () => {
    const s = segment({ gcps: [] });
    expect(unavailableLines(s)).toEqual([{ action: "allReports", reason: "noGcps" }]);
    expect(eligibility(s)).toMatchObject({ visibility: false, geometric: false, geographic: false });
  });

  it("names 2 images and 0 GCPs for two GPS images and GCPs with two observations", () => {
    const s = segment({ images: gps(2), gcps: [gcp("A", "orientation", 2), gcp("B", "orientation", 2), gcp("C", "control", 2)] });
    expect(unavailableLines(s)).toEqual([
      { action: "visibility", reason: "noSource", values: { images: 2, gcps: 0 } },
      { action: "geographic", reason: "needsThree", values: { current: 0 } },
    ]);
  });

  it("needs three orientation GCPs unreferenced, one GCP once georeferenced", () => {
    const controls = segment({ images: [], gcps: [gcp("A", "control", 3), gcp("B", "control", 3), gcp("C", "control", 3)] });
    expect(eligibility(controls)).toMatchObject({ geographic: false, visibility: true });
    const one = segment({ images: [], gcps: [gcp("A", "control", 3)] });
    expect(eligibility(georeferenced(one)).geographic).toBe(true);
    expect(unavailableLines(one).map((line) => line.reason)).toEqual(["noSource", "needsThree"]);
  });

  it("names missing coordinates for the visibility filter", () => {
    expect(unavailableLines(segment({ images: gps(5), gcps: [gcp("A", "orientation", 3, false)] }))[0]).toEqual({ action: "visibility", reason: "noCoordinates" });
  });
});

describe("the automatic checks after an import", () => {
  it.each([
    { name: "no GCPs", gcps: [], images: 5, want: [] },
    { name: "A and B with 3 GPS images", gcps: [gcp("A", "orientation", 1)], images: 3, want: ["gcp_triangulation_report_command", "gcp_visibility_filter_command"] },
    { name: "A and B with three anchored GCPs", gcps: [gcp("A", "orientation", 3), gcp("B", "control", 3), gcp("C", "orientation", 3)], images: 0, want: ["gcp_triangulation_report_command", "gcp_visibility_filter_command"] },
    { name: "A without a source", gcps: [gcp("A", "orientation", 1)], images: 2, want: ["gcp_triangulation_report_command"] },
    { name: "A without coordinates", gcps: [gcp("A", "orientation", 3, false)], images: 5, want: ["gcp_triangulation_report_command"] },
    { name: "B only with 3 GPS images", gcps: [gcp("A", "orientation", 0)], images: 3, want: ["gcp_visibility_filter_command"] },
    { name: "B only with 2 GPS images", gcps: [gcp("A", "orientation", 0)], images: 2, want: [] },
  ])("$name", ({ gcps, images, want }) => {
    expect(autoChecks(segment({ images: gps(images), gcps }))).toEqual(want);
  });
});

describe("a new GCP", () => {
  it.each([
    { ids: ["GCP-3", "X"], want: "GCP-4" },
    { ids: [], want: "GCP-1" },
    { ids: ["GCP-2", "GCP-3"], want: "GCP-4" },
    { ids: ["A"], want: "GCP-2" },
  ])("after $ids is $want", ({ ids, want }) => {
    expect(nextGcpId(ids.map((id) => ({ id })))).toBe(want);
  });

  it.each([
    { crs: null, want: { selectedCrs: "WGS84", customEpsg: null, heightChoice: "ELLIPSOIDAL" } },
    { crs: { mode: "LOCAL", epsgCode: null, label: "", heightReference: null }, want: { selectedCrs: "LOCAL", customEpsg: null, heightChoice: "ELLIPSOIDAL" } },
    {
      crs: { mode: "SPECIFIC_EPSG", epsgCode: 32632, label: "", heightReference: { kind: "geoid" as const, model: { id: "builtin-egm96-15", name: "EGM96", fileName: "f", verticalEpsg: 5773, builtin: true } } },
      want: { selectedCrs: "32632", customEpsg: null, heightChoice: "builtin-egm96-15" },
    },
    { crs: { mode: "SPECIFIC_EPSG", epsgCode: 2056, label: "", heightReference: { kind: "ellipsoidal" as const } }, want: { selectedCrs: "CUSTOM", customEpsg: 2056, heightChoice: "ELLIPSOIDAL" } },
  ])("takes its CRS from $crs", ({ crs, want }) => {
    expect(addGcpCrs(crs)).toEqual(want);
  });

  it("clears to the empty record", () => {
    const s = segment({ gcps: [gcp("A", "orientation", 3)] });
    expect(clearedSegment(s).georeferenceInfo.groundControlInfo).toEqual(emptyGroundControl());
    expect(clearedSegment(s).imageExtractedInformationList).toBe(s.imageExtractedInformationList);
  });
});

describe("the image pane", () => {
  it("fits, converts clicks to pixels and ignores clicks outside the image", () => {
    const view = fitView(800, 600, 400, 400);
    expect(view).toEqual({ scale: 1.5, x: 100, y: 0 });
    expect(toImagePixel(view, 400, 300, 400, 400)).toEqual({ x: 200, y: 200 });
    expect(toImagePixel(view, 50, 300, 400, 400)).toBeNull();
    expect(toImagePixel(view, 701, 300, 400, 400)).toBeNull();
  });

  it("zooms around the pointer and clamps the scale", () => {
    const view = zoomAt({ scale: 1, x: 0, y: 0 }, 100, 100, true);
    expect(view.scale).toBeCloseTo(1.15);
    expect((100 - view.x) / view.scale).toBeCloseTo(100);
    expect(zoomAt({ scale: 79, x: 0, y: 0 }, 0, 0, true).scale).toBe(80);
    expect(zoomAt({ scale: 0.051, x: 0, y: 0 }, 0, 0, false).scale).toBe(0.05);
  });

  it.each([
    { distance: 30, want: "A" },
    { distance: 40, want: "A" },
    { distance: 50, want: null },
  ])("at scale 0.5 removes a mark $distance image pixels away: $want", ({ distance, want }) => {
    const gcps = [gcp("A", "orientation", 1), gcp("B", "orientation", 1, true, { observationList: [{ imageName: "other.jpg", pixelX: 100, pixelY: 50 }] })];
    const on = gcps[0].observationList[0];
    expect(nearestMark(gcps, on.imageName, { x: on.pixelX + distance, y: on.pixelY }, 0.5)).toBe(want);
  });

  it.each([
    [2, 1, true],
    [2, 2, false],
    [-3, 0, true],
  ])("counts a move of %d, %d px as a click: %s", (dx, dy, want) => {
    expect(isClick(dx, dy)).toBe(want);
  });
});
