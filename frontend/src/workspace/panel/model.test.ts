import type { ProjectChunk } from "../../state/schemas/chunk";
import { chunk } from "../../state/testing/records";
import {
  committedName,
  deltaText,
  durationParts,
  estimatedGsd,
  histogramSamples,
  isOwnChunkFolder,
  matchingSegments,
  parameterText,
  productDeletion,
  productsOf,
  registrationOf,
  segmentSummary,
} from "./model";

const pose = (i: number) => ({ imageId: i, imageName: `${i}.jpg`, cameraId: 1, quaternion: [1, 0, 0, 0], cameraCenter: [0, 0, 0] });

function withImages(total: number, registered: number, reconstructed = true): ProjectChunk {
  const base = chunk("a");
  const template = base.imageExtractedInformationList[0];
  return {
    ...base,
    imageExtractedInformationList: Array.from({ length: total }, (_, i) => ({ ...template, imageName: `${i}.jpg`, hasGeoPrior: i % 2 === 0 })),
    reconstructionInfo: {
      ...base.reconstructionInfo,
      isReconstructed: reconstructed,
      visualOdometryImagePoseList: Array.from({ length: registered }, (_, i) => pose(i)),
    },
  };
}

// Every product of both frames present.
const fullSegment = (georeferenced: boolean) =>
  chunk("full", {
    reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true, isMeshed: true },
    georeferenceInfo: { isGeoreferenced: georeferenced, isDenseReconstructed: georeferenced, isMeshed: georeferenced },
    splatInfo: { isSplatted: true, isGeoSplatted: georeferenced },
    tilingInfo: { hasOrthophoto: georeferenced, hasDigitalSurfaceModel: georeferenced },
  });

describe("the segment summary", () => {
  it.each([
    { total: 200, registered: 199, reconstructed: true, percent: 100, label: "reconstructed" },
    { total: 200, registered: 198, reconstructed: true, percent: 99, label: "partial" },
    { total: 200, registered: 0, reconstructed: true, percent: 0, label: "unreconstructed" },
    { total: 200, registered: 200, reconstructed: false, percent: 100, label: "unreconstructed" },
    { total: 0, registered: 0, reconstructed: true, percent: 0, label: "unreconstructed" },
  ])("$registered of $total registered (reconstructed $reconstructed): $percent % $label", ({ total, registered, reconstructed, percent, label }) => {
    const segment = withImages(total, registered, reconstructed);
    const summary = segmentSummary(segment);
    expect(summary).toEqual({ total, registered, percent, gps: Math.ceil(total / 2) });
    expect(registrationOf(segment)).toBe(label);
  });
});

describe("the products of a segment", () => {
  it.each([
    { name: "imported", segment: chunk("a"), keys: [] },
    { name: "full, not georeferenced", segment: fullSegment(false), keys: ["sparse", "dense", "splat", "mesh"] },
    { name: "full, georeferenced", segment: fullSegment(true), keys: ["sparse", "geo-sparse", "dense", "splat", "raster", "mesh"] },
    {
      name: "georeferenced with only a plain dense cloud, splat and mesh",
      segment: chunk("a", {
        reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true, isMeshed: true },
        georeferenceInfo: { isGeoreferenced: true },
        splatInfo: { isSplatted: true },
      }),
      keys: ["sparse", "geo-sparse"],
    },
  ])("$name: $keys", ({ segment, keys }) => {
    expect(productsOf(segment).map((product) => product.key)).toEqual(keys);
  });

  it("gives the frame's screens", () => {
    const screens = (segment: ProjectChunk) => Object.fromEntries(productsOf(segment).map((p) => [p.key, p.screen]));
    expect(screens(fullSegment(true))).toMatchObject({ dense: "GEOREFERENCED_SCREEN_DENSE", mesh: "GEOREFERENCED_MESH_SCREEN" });
    expect(screens(fullSegment(false))).toMatchObject({ dense: "VO_SCREEN_DENSE", mesh: "VO_MESH_SCREEN", sparse: "VO_SCREEN" });
  });
});

describe("a product deletion", () => {
  const deletion = (segment: ProjectChunk, key: string) => productDeletion(segment, productsOf(segment).find((p) => p.key === key)!);

  it("of the sparse model of a full segment names every other present aspect", () => {
    expect(deletion(fullSegment(true), "sparse").alsoDeleted).toEqual([
      "ORTHOPHOTO_DATA",
      "RASTER_DATA",
      "MESH",
      "MESH_GEO",
      "DENSE",
      "DENSE_GEO",
      "SPLAT",
      "SPLAT_GEO",
      "SPARSE_GEO",
    ]);
    expect(deletion(fullSegment(false), "sparse").alsoDeleted).toEqual(["MESH", "DENSE", "SPLAT"]);
  });

  it.each([
    { key: "dense", georeferenced: true, reset: ["DENSE_GEO", "MESH_GEO", "ORTHOPHOTO_DATA", "RASTER_DATA"], also: ["MESH_GEO", "ORTHOPHOTO_DATA", "RASTER_DATA"] },
    { key: "dense", georeferenced: false, reset: ["DENSE", "MESH"], also: ["MESH"] },
    { key: "geo-sparse", georeferenced: true, reset: ["ORTHOPHOTO_DATA", "RASTER_DATA", "MESH_GEO", "DENSE_GEO", "SPLAT_GEO", "SPARSE_GEO"], also: ["ORTHOPHOTO_DATA", "RASTER_DATA", "MESH_GEO", "DENSE_GEO", "SPLAT_GEO"] },
    { key: "raster", georeferenced: true, reset: ["ORTHOPHOTO_DATA", "RASTER_DATA"], also: ["RASTER_DATA"] },
    { key: "splat", georeferenced: true, reset: ["SPLAT_GEO"], also: [] },
    { key: "mesh", georeferenced: false, reset: ["MESH"], also: [] },
  ])("of $key (georeferenced $georeferenced) resets $reset", ({ key, georeferenced, reset, also }) => {
    const result = deletion(fullSegment(georeferenced), key);
    expect(result.reset).toEqual(reset);
    expect(result.alsoDeleted).toEqual(also);
  });
});

describe("names", () => {
  const segments = [{ chunkName: "north field" }, { chunkName: "South Barn" }, { chunkName: "quarry" }];
  it.each([
    { search: "NORTH", found: ["north field"] },
    { search: "  barn ", found: ["South Barn"] },
    { search: "   ", found: ["north field", "South Barn", "quarry"] },
    { search: "lake", found: [] },
  ])("a search for '$search' finds $found", ({ search, found }) => {
    expect(matchingSegments(segments, search).map((s) => s.chunkName)).toEqual(found);
  });

  it.each([
    { edited: "   ", name: null },
    { edited: "", name: null },
    { edited: "  Field 2 ", name: "Field 2" },
  ])("a rename to '$edited' commits $name", ({ edited, name }) => {
    expect(committedName(edited)).toBe(name);
  });

  const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  it.each([
    { path: `/projects/p/${id}`, own: true },
    { path: `/projects/p/${id}/`, own: true },
    { path: `C:\\projects\\${id}`, own: true },
    { path: "/projects/p", own: false },
    { path: `/projects/${id}/images`, own: false },
    { path: id, own: false },
    { path: "", own: false },
  ])("the folder $path is the segment's own: $own", ({ path, own }) => {
    expect(isOwnChunkFolder({ chunkId: id, chunkPath: path })).toBe(own);
  });
});

describe("the numbers of the info cards", () => {
  it.each([
    { seconds: 0.999, text: { key: "ms", value: "999" } },
    { seconds: 0.0004, text: { key: "ms", value: "0" } },
    { seconds: 59.9, text: { key: "s", value: "59.9" } },
    { seconds: 1, text: { key: "s", value: "1.0" } },
    { seconds: 61, text: { key: "minutes", minutes: 1, seconds: 1 } },
    { seconds: 119.7, text: { key: "minutes", minutes: 1, seconds: 59 } },
    { seconds: null, text: null },
  ])("a duration of $seconds s", ({ seconds, text }) => {
    expect(durationParts(seconds)).toEqual(text);
  });

  it.each([
    { name: "f", value: 1234.5678, text: "1,234.57" },
    { name: "cx", value: 320, text: "320.00" },
    { name: "k1", value: 0, text: "0" },
    { name: "k1", value: -0.0123456789, text: "-0.012346" },
    { name: "k2", value: 0.00001234, text: "1.234e-5" },
    { name: "a2", value: 2_000_000, text: "2.000e+6" },
  ])("the parameter $name = $value is $text", ({ name, value, text }) => {
    expect(parameterText(name, value)).toBe(text);
  });

  it.each([
    { name: "f", prior: 1000, refined: 1012.345, percent: false, delta: { text: "12.35", direction: "up" } },
    { name: "f", prior: 1000, refined: 1000.004, percent: false, delta: { text: "< 0.01", direction: "up" } },
    { name: "k1", prior: 0.1, refined: 0.0999996, percent: false, delta: { text: "< 0.000001", direction: "down" } },
    { name: "k1", prior: 0.1, refined: 0.05, percent: false, delta: { text: "0.050000", direction: "down" } },
    { name: "cx", prior: 320, refined: 320, percent: false, delta: { text: "0", direction: "zero" } },
    { name: "f", prior: 1000, refined: 1012.345, percent: true, delta: { text: "1.23%", direction: "up" } },
    { name: "f", prior: 1000, refined: 1000.00004, percent: true, delta: { text: "<0.01%", direction: "up" } },
    { name: "k1", prior: -0.01, refined: 0.005, percent: true, delta: { text: "150.0%", direction: "up" } },
    { name: "k1", prior: 0.001, refined: 0.05, percent: true, delta: { text: "4,900%", direction: "up" } },
    { name: "k1", prior: 0.1, refined: 0.1, percent: true, delta: { text: "0%", direction: "zero" } },
    { name: "k1", prior: 0, refined: 0.1, percent: true, delta: null },
    { name: "k1", prior: undefined, refined: 0.1, percent: false, delta: null },
  ])("from $prior to $refined (percent $percent)", ({ name, prior, refined, percent, delta }) => {
    expect(deltaText(name, prior, refined, percent)).toEqual(delta);
  });

  it.each([
    { name: "a small histogram as it is", edges: [0, 2, 4, 6], counts: [2, 0, 1], samples: [1, 1, 5] },
    { name: "no counts", edges: [0, 1], counts: [0], samples: null },
    { name: "too few edges", edges: [0, 1], counts: [3, 4], samples: null },
  ])("samples of $name", ({ edges, counts, samples }) => {
    expect(histogramSamples(edges, counts)).toEqual(samples);
  });

  it("scales a histogram of more than 1,200 counts, keeping one sample of every bin", () => {
    const samples = histogramSamples([0, 1, 2, 3], [2400, 1, 1200])!;
    expect(samples.filter((v) => v === 0.5)).toHaveLength(800);
    expect(samples.filter((v) => v === 1.5)).toHaveLength(1);
    expect(samples.filter((v) => v === 2.5)).toHaveLength(400);
  });

  it.each([
    { list: [], gsd: null },
    { list: [{ metersPerPixel: 0.02, observationCount: 0 }], gsd: null },
    { list: [{ metersPerPixel: 0.02, observationCount: 3 }, { metersPerPixel: 0.05, observationCount: 1 }, { metersPerPixel: Number.NaN, observationCount: 9 }], gsd: 0.05 },
  ])("the estimated GSD of $list is $gsd", ({ list, gsd }) => {
    expect(estimatedGsd(list)).toBe(gsd);
  });
});
