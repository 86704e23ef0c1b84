import { chunk } from "../../state/testing/records";
import {
  cascadeOf,
  DEFAULT_SPLAT_OPTIONS,
  defaultDensifyOptions,
  densifyRelativeRuntime,
  GEOREFERENCE_ASPECTS,
  gsdEstimate,
  presentAspects,
  realtimeAvailable,
  RECONSTRUCT_ASPECTS,
  resumeStepKey,
  shCoefficients,
  shownQuality,
  splatRelativeRuntime,
} from "./model";

describe("relative runtimes", () => {
  it.each([
    { name: "frame camera defaults", spherical: false, options: defaultDensifyOptions(false), expected: 1 },
    { name: "frame camera at the maximum", spherical: false, options: { quality: "max", mode: "fine", refinement: "subpixel" } as const, expected: 5 },
    { name: "spherical defaults", spherical: true, options: defaultDensifyOptions(true), expected: 1 },
    { name: "spherical at the lowest", spherical: true, options: { quality: "low", mode: "normal", refinement: "pixel" } as const, expected: 0.25 / 3.5 },
  ])("densify, $name", ({ spherical, options, expected }) => {
    expect(densifyRelativeRuntime(options, spherical)).toBeCloseTo(expected, 10);
  });

  it("the spherical low setting reads about 0.07", () => {
    expect(densifyRelativeRuntime({ quality: "low", mode: "normal", refinement: "pixel" }, true).toFixed(2)).toBe("0.07");
  });

  it.each([
    { name: "the recommended setup", options: DEFAULT_SPLAT_OPTIONS, realtime: false, expected: 1 },
    { name: "intensive, degree 3, no preview, real-time", options: { trainingLevel: "intensive", shDegree: 3, runPreview: false, viewRealtimeUpdates: true } as const, realtime: true, expected: 4.9 },
    { name: "degree 0", options: { ...DEFAULT_SPLAT_OPTIONS, shDegree: 0 }, realtime: false, expected: 0.75 },
    { name: "degree 2, real-time switched on but unavailable", options: { ...DEFAULT_SPLAT_OPTIONS, shDegree: 2, viewRealtimeUpdates: true }, realtime: false, expected: 1.25 },
  ])("splat, $name", ({ options, realtime, expected }) => {
    expect(splatRelativeRuntime(options, realtime)).toBeCloseTo(expected, 10);
  });
});

describe("options", () => {
  it.each([
    { positions: 600, spherical: false, available: true },
    { positions: 601, spherical: false, available: false },
    { positions: 650, spherical: true, available: true },
    { positions: 651, spherical: true, available: false },
  ])("real-time updates at $positions capture positions (spherical: $spherical): $available", ({ positions, spherical, available }) => {
    expect(realtimeAvailable(positions, spherical)).toBe(available);
  });

  it("defaults and shown values", () => {
    expect(defaultDensifyOptions(false)).toEqual({ quality: "high", mode: "normal", refinement: "pixel" });
    expect(defaultDensifyOptions(true).quality).toBe("max");
    expect(shownQuality("extreme")).toBe("high");
    expect([0, 1, 2, 3].map(shCoefficients)).toEqual([1, 4, 9, 16]);
  });

  const estimate = (metersPerPixel: number, observationCount: number) => ({
    cameraId: 1,
    metersPerPixel,
    p10MetersPerPixel: 0,
    p90MetersPerPixel: 0,
    observationCount,
    imageCount: 1,
  });
  it.each([
    { name: "no estimates", list: [], expected: null },
    { name: "every estimate without observations", list: [estimate(0.02, 0), estimate(0.03, 0)], expected: null },
    { name: "the largest usable one", list: [estimate(0.02, 5), estimate(0.05, 0), estimate(0.03, 1), estimate(Number.NaN, 9), estimate(-1, 9)], expected: 0.03 },
  ])("GSD estimate: $name", ({ list, expected }) => {
    expect(gsdEstimate(list)).toBe(expected);
  });
});

describe("reset aspects", () => {
  const full = chunk("f", {
    reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true, isMeshed: true },
    georeferenceInfo: { isGeoreferenced: true, isDenseReconstructed: true },
    splatInfo: { isGeoSplatted: true },
    tilingInfo: { hasDigitalSurfaceModel: true },
  });
  it.each([
    { name: "reconstruct, full", segment: full, list: RECONSTRUCT_ASPECTS, present: ["RASTER_DATA", "MESH", "DENSE", "DENSE_GEO", "SPLAT_GEO", "SPARSE", "SPARSE_GEO"] },
    { name: "georeference, full", segment: full, list: GEOREFERENCE_ASPECTS, present: ["SPARSE_GEO", "RASTER_DATA", "MESH", "DENSE", "DENSE_GEO", "SPLAT_GEO"] },
    { name: "dense cascade, georeferenced", segment: full, list: cascadeOf(full, "dense"), present: ["DENSE_GEO", "RASTER_DATA"] },
    { name: "dense cascade, plain", segment: chunk("p", { reconstructionInfo: { isDenseReconstructed: true, isMeshed: true } }), list: cascadeOf(chunk("p"), "dense"), present: ["DENSE", "MESH"] },
    { name: "nothing present", segment: chunk("e"), list: RECONSTRUCT_ASPECTS, present: [] },
  ])("$name", ({ segment, list, present }) => {
    expect(presentAspects(segment, list)).toEqual(present);
  });

  it.each([
    { cascade: "splat", geo: ["SPLAT_GEO"], plain: ["SPLAT"] },
    { cascade: "mesh", geo: ["MESH_GEO"], plain: ["MESH"] },
    { cascade: "ortho", geo: ["ORTHOPHOTO_DATA", "RASTER_DATA"], plain: ["ORTHOPHOTO_DATA", "RASTER_DATA"] },
    { cascade: "geo-sparse", geo: ["ORTHOPHOTO_DATA", "RASTER_DATA", "MESH_GEO", "DENSE_GEO", "SPLAT_GEO", "SPARSE_GEO"], plain: ["ORTHOPHOTO_DATA", "RASTER_DATA", "MESH_GEO", "DENSE_GEO", "SPLAT_GEO", "SPARSE_GEO"] },
    { cascade: "sparse", geo: RECONSTRUCT_ASPECTS, plain: RECONSTRUCT_ASPECTS },
  ] as const)("cascade $cascade by frame", ({ cascade, geo, plain }) => {
    expect(cascadeOf(chunk("g", { georeferenceInfo: { isGeoreferenced: true } }), cascade)).toEqual(geo);
    expect(cascadeOf(chunk("n"), cascade)).toEqual(plain);
  });
});

describe("resume labels", () => {
  it.each([
    { workflow: "reconstruction", step: "featureMatching", key: "processing:resume.step.reconstruction.featureMatching" },
    { workflow: "densify", step: "fusion", key: "processing:resume.step.densify.fusion" },
    { workflow: "orthophoto", step: "dsm", key: "processing:resume.step.orthophoto.dsm" },
    { workflow: "meshify", step: "meshDecimatedTexturing", key: "processing:resume.step.meshify.meshDecimatedTexturing" },
    { workflow: "densify", step: "dsm", key: null },
    { workflow: "reconstruction", step: "finished", key: null },
  ] as const)("$workflow at $step", ({ workflow, step, key }) => {
    expect(resumeStepKey(workflow, step)).toBe(key);
  });
});
