import { BUILTIN_GEOID, ReportBranding } from "../../state/schemas/app";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { chunk } from "../../state/testing/records";
import {
  autoUtm,
  availabilityOf,
  crsOptions,
  effectiveSelection,
  exportRequest,
  stepLabelParts,
  toggleFormat,
  type DrawerChoices,
} from "./model";

const georeferenced = (lat: number, lon: number, change: Parameters<typeof chunk>[1] = {}) =>
  chunk("g", {
    ...change,
    reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true, ...change.reconstructionInfo },
    georeferenceInfo: { isGeoreferenced: true, isDenseReconstructed: true, enuGeoOrigin: [lat, lon, 100], ...change.georeferenceInfo },
  });

const localFrame = () =>
  georeferenced(10, 10, {
    georeferenceInfo: { isMeshed: true, groundControlInfo: { originalCrs: { mode: "LOCAL", epsgCode: null, label: "Local", heightReference: null } } },
  });

const tile = (index: number) => ({ index, ply: `/p/tiles/${index}.ply`, core: { u: [null, null], v: [null, null] }, splatCount: 10, lodStale: false, scale: 0 });
const largeSplat = (viewPath: string, pending = 0): ProjectChunk => {
  const base = chunk("s", { reconstructionInfo: { isReconstructed: true }, splatInfo: { isSplatted: true } });
  return {
    ...base,
    splatInfo: {
      ...base.splatInfo,
      splatView: {
        ...base.splatInfo.splatView,
        viewPath,
        tiles: [tile(0), tile(1)],
        pendingStreamUpdate: Array.from({ length: pending }, () => ({ block: 0, level: 1 })),
      },
    },
  };
};

const choices = (change: Partial<DrawerChoices> = {}): DrawerChoices => ({
  selection: {},
  lasVersion: "1.4",
  crs: "WGS84",
  customCode: null,
  heightReference: "ELLIPSOIDAL",
  geoidModels: [BUILTIN_GEOID],
  sizes: null,
  reportSettings: null,
  ...change,
});
const context = { projectName: "Fields", interfaceLanguage: "de", branding: ReportBranding.parse({}) };

describe("the automatic UTM zone", () => {
  it.each([
    { lat: -33.9, lon: 18.4, zone: 34, north: false, epsg: 32734, value: "32734" },
    { lat: 52.5, lon: 9.7, zone: 32, north: true, epsg: 32632, value: "AUTO_32632" },
    { lat: 0, lon: -180, zone: 1, north: true, epsg: 32601, value: "32601" },
  ])("at ($lat, $lon) is $zone north $north, EPSG $epsg, value $value", ({ lat, lon, zone, north, epsg, value }) => {
    expect(autoUtm(lat, lon)).toEqual({ zone, north, epsg, value });
  });

  it("stands beside its preset", () => {
    const values = crsOptions(georeferenced(52.5, 9.7)).map((option) => option.value);
    expect(values).toEqual(["WGS84", "AUTO_32632", "32631", "32632", "32633", "32617", "32610", "25832", "3857", "CUSTOM"]);
    expect(crsOptions(localFrame()).map((option) => option.kind)).toEqual(["local"]);
  });
});

describe("the export request", () => {
  it("of a segment that is not georeferenced carries WGS84 and no code or geoid", () => {
    const segment = chunk("n", { reconstructionInfo: { isReconstructed: true } });
    const request = exportRequest(segment, "/out", choices({ selection: { pointCloud: ["las"], orthophoto: ["geotiff"] }, crs: "32633", heightReference: BUILTIN_GEOID.id }), context);
    expect(request.crs).toEqual({ crs: "WGS84", epsgCode: null, geoidModel: null });
    expect([request.pointCloud, request.orthophoto, request.report]).toEqual([["las"], [], null]);
    expect(request.projectChunk).toBe(segment);
    expect(request.destinationDir).toBe("/out");
  });

  it("of a local-frame segment stays in its frame, without 3D Tiles", () => {
    const request = exportRequest(localFrame(), "/out", choices({ selection: { mesh: ["obj", "3dtiles"] }, crs: "32633", heightReference: BUILTIN_GEOID.id }), context);
    expect(request.crs).toEqual({ crs: "WGS84", epsgCode: null, geoidModel: null });
    expect(request.mesh).toEqual(["obj"]);
  });

  it.each([
    { crs: "32632", customCode: null, height: "builtin-egm96-15", expected: { crs: "SPECIFIC_EPSG", epsgCode: 32632, geoidModel: BUILTIN_GEOID } },
    { crs: "AUTO_32632", customCode: null, height: "ELLIPSOIDAL", expected: { crs: "WGS84", epsgCode: null, geoidModel: null } },
    { crs: "32734", customCode: null, height: "ELLIPSOIDAL", expected: { crs: "SPECIFIC_EPSG", epsgCode: 32734, geoidModel: null } },
    { crs: "CUSTOM", customCode: 2056, height: "unknown-model", expected: { crs: "SPECIFIC_EPSG", epsgCode: 2056, geoidModel: null } },
    { crs: "WGS84", customCode: null, height: "builtin-egm96-15", expected: { crs: "WGS84", epsgCode: null, geoidModel: null } },
    { crs: "4326", customCode: null, height: "ELLIPSOIDAL", expected: { crs: "WGS84", epsgCode: null, geoidModel: null } },
  ])("of a georeferenced segment with $crs and $height", ({ crs, customCode, height, expected }) => {
    const segment = georeferenced(-33.9, 18.4);
    expect(exportRequest(segment, "/out", choices({ crs, customCode, heightReference: height }), context).crs).toEqual(expected);
  });

  it("sends an empty point-cloud list once the row is no longer available", () => {
    const chosen = toggleFormat({}, "pointCloud", "las");
    const segment = chunk("n", { reconstructionInfo: { isReconstructed: true } });
    expect(effectiveSelection(segment, chosen, null).pointCloud).toEqual(["las"]);
    const reset = { ...segment, reconstructionInfo: { ...segment.reconstructionInfo, isReconstructed: false } };
    expect(exportRequest(reset, "/out", choices({ selection: chosen }), context).pointCloud).toEqual([]);
  });

  it("keeps the row's order of formats", () => {
    let selection = toggleFormat({}, "splat", "html");
    selection = toggleFormat(selection, "splat", "ply");
    selection = toggleFormat(selection, "splat", "sog");
    expect(selection.splat).toEqual(["ply", "sog", "html"]);
    expect(toggleFormat(selection, "splat", "sog").splat).toEqual(["ply", "html"]);
  });

  it.each([
    { settings: null, report: { projectName: "Fields", title: "Segment n", subtitle: null, heroImagePath: null, language: "de" } },
    {
      settings: { title: "Survey", subtitle: "North", heroImagePath: "/c.jpg", language: "ja" as const },
      report: { projectName: "Fields", title: "Survey", subtitle: "North", heroImagePath: "/c.jpg", language: "ja" },
    },
  ])("carries the report with settings $settings", ({ settings, report }) => {
    const segment = chunk("n", { reconstructionInfo: { isReconstructed: true } });
    const request = exportRequest(segment, "/out", choices({ selection: { report: ["pdf"] }, reportSettings: settings }), context);
    expect(request.report).toEqual({ ...report, branding: context.branding });
  });
});

describe("a large splat", () => {
  it.each([
    { name: "with a 1.2 GB stream", view: largeSplat("/p/stream/lod-meta.json"), sizes: { streamBytes: 1_200_000_000, tilePlyBytes: 3e9 }, disabled: { html: "tooLarge" } },
    { name: "with a stream of exactly 1 GB", view: largeSplat("/p/stream/lod-meta.json"), sizes: { streamBytes: 1_000_000_000, tilePlyBytes: 3e9 }, disabled: {} },
    { name: "being measured", view: largeSplat("/p/stream/lod-meta.json"), sizes: null, disabled: { html: "measuring" } },
    { name: "without a stream", view: largeSplat(""), sizes: null, disabled: { sog: "noStream", html: "noStream" } },
    { name: "with an unfinished update", view: largeSplat("/p/stream/lod-meta.json", 2), sizes: { streamBytes: 1, tilePlyBytes: 1 }, disabled: { sog: "pendingUpdate", html: "pendingUpdate" } },
  ])("$name disables $disabled", ({ view, sizes, disabled }) => {
    const availability = availabilityOf(view, "splat", sizes);
    expect(availability.available).toBe(true);
    expect(availability.disabled).toEqual(disabled);
    const chosen = effectiveSelection(view, { splat: ["ply", "sog", "html"] }, sizes).splat;
    expect(chosen).toEqual(["ply", "sog", "html"].filter((format) => !(format in disabled)));
  });
});

describe("the rows of a segment", () => {
  it.each([
    { product: "pointCloud" as const, segment: chunk("n"), available: false, reason: "sparse" },
    { product: "mesh" as const, segment: georeferenced(1, 1, { reconstructionInfo: { isMeshed: true } }), available: false, reason: "geoMesh" },
    { product: "contours" as const, segment: georeferenced(1, 1, { tilingInfo: { hasContours: true, hasDigitalTerrainModel: true, contourInterval: 0 } }), available: false, reason: "contours" },
    { product: "contours" as const, segment: georeferenced(1, 1, { tilingInfo: { hasContours: true, hasDigitalTerrainModel: true, contourInterval: 2 } }), available: true, reason: undefined },
    { product: "orthophoto" as const, segment: chunk("n", { tilingInfo: { hasOrthophoto: true } }), available: false, reason: "orthophoto" },
  ])("$product available $available", ({ product, segment, available, reason }) => {
    expect(availabilityOf(segment, product, null)).toMatchObject({ available, reason });
  });
});

describe("progress steps", () => {
  it.each([
    { stage: "export.geoSplat", format: "sog", parts: { key: "export.geoSplat", format: "SOG" } },
    { stage: "progress.compiling", format: null, parts: { key: "progress.compiling", format: null } },
    { stage: "export.mesh", format: "usdz", parts: { key: "export.mesh", format: "usdz" } },
    { stage: "export.elsewhere", format: "", parts: { key: "step.working", format: null } },
  ])("$stage with $format", ({ stage, format, parts }) => {
    expect(stepLabelParts(stage, format)).toEqual(parts);
  });
});
