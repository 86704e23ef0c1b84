import proj4 from "proj4";
import { chunk } from "../../state/testing/records";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { chooseImage, placeRaster, poolSize, projectionFor, toRgba, type RasterHandle } from "./cogUtils";
import { isIndexLine, parseContours, placeContours } from "./contours";
import { generateContours, generateHillshade, type GenerationDeps } from "./generation";
import { chooseLayer, contourButton, contourSource, hillshadeButton, initialInterval, layerFiles, measureOrigin, validInterval } from "./layers";
import { fallbackView, maxTileZoom, tileWindow } from "./tiling";

describe("raster projections and placement", () => {
  it("defines UTM zone 33 south for 32733 and places its box in WGS84", () => {
    const name = projectionFor({ ProjectedCSTypeGeoKey: 32733 });
    expect(name).toBe("EPSG:32733");
    expect(proj4.defs(name)).toMatchObject({ zone: 33, utmSouth: true });
    const placed = placeRaster([500000, 9990000, 501000, 9991000], name, 1000, 1000);
    expect(placed.isGeoreferenced).toBe(true);
    expect(placed.bounds.west).toBeCloseTo(15, 6);
    expect(placed.bounds.south).toBeLessThan(0);
    expect(placed.sourceBbox).toEqual([500000, 9990000, 501000, 9991000]);
  });

  it.each([
    { keys: null, name: "EPSG:4326" },
    { keys: { GeographicTypeGeoKey: 4326 }, name: "EPSG:4326" },
    { keys: { ProjectedCSTypeGeoKey: 32601 }, name: "EPSG:32601" },
    { keys: { ProjectedCSTypeGeoKey: 3857 }, name: "EPSG:3857" },
  ])("names $keys as $name", ({ keys, name }) => {
    expect(projectionFor(keys)).toBe(name);
  });

  it("warns about an unknown code and assumes WGS84", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(projectionFor({ ProjectedCSTypeGeoKey: 2056 })).toBe("EPSG:4326");
    expect(warn).toHaveBeenCalledWith("[cogUtils] Unknown EPSG code 2056, assuming WGS84");
  });

  it.each([
    { name: "a box beyond the globe in EPSG:4326 is placed in pixels", box: [0, 0, 5000, 3000], georeferenced: false },
    { name: "no box is placed in pixels", box: null, georeferenced: false },
    { name: "a box on the globe is taken as it is", box: [8.5, 47.3, 8.6, 47.4], georeferenced: true },
  ])("$name", ({ box, georeferenced }) => {
    const placed = placeRaster(box, "EPSG:4326", 5000, 3000);
    expect(placed.isGeoreferenced).toBe(georeferenced);
    if (!georeferenced) {
      expect(placed).toEqual({ bounds: { west: 0, south: 3000, east: 5000, north: 0 }, sourceBbox: null, isGeoreferenced: false });
    }
  });

  it("has no measuring origin and no map for a raster placed in pixels", () => {
    const pixels = { ...placeRaster([0, 0, 5000, 3000], "EPSG:4326", 5000, 3000), width: 5000, height: 3000 } as RasterHandle;
    expect(measureOrigin({ dsm: pixels })).toBeNull();
    const geo = { ...placeRaster([8, 47, 9, 48], "EPSG:4326", 10, 10) } as RasterHandle;
    expect(measureOrigin({ dtm: geo, dsm: pixels })).toEqual({ lat: 47.5, lon: 8.5, alt: 0 });
  });
});

describe("raster reads", () => {
  // Full resolution 8192 × 4096 and overviews halving down to 512 × 256.
  const images = [8192, 4096, 2048, 1024, 512].map((width) => ({ width, height: width / 2 }));
  it.each([
    { name: "the whole raster at 512 from the coarsest overview", w: 8192, h: 4096, target: 512, image: 4 },
    { name: "a quarter at 512 from the overview of 2048", w: 2048, h: 1024, target: 512, image: 2 },
    { name: "a small window at full resolution", w: 300, h: 300, target: 512, image: 0 },
    { name: "target 0 at full resolution", w: 8192, h: 4096, target: 0, image: 0 },
  ])("$name", ({ w, h, target, image }) => {
    expect(chooseImage(images, w, h, target)).toBe(image);
  });

  it.each([
    { name: "one band with no-data", samples: [10, 0, 200], bands: 1, noData: 0, rgba: [10, 10, 10, 255, 0, 0, 0, 0, 200, 200, 200, 255] },
    { name: "one band without no-data", samples: [10, 0], bands: 1, noData: null, rgba: [10, 10, 10, 255, 0, 0, 0, 255] },
    { name: "two bands use the first", samples: [7, 99, 5, 99], bands: 2, noData: 5, rgba: [7, 7, 7, 255, 5, 5, 5, 0] },
    { name: "three bands are opaque colour", samples: [1, 2, 3, 4, 5, 6], bands: 3, noData: null, rgba: [1, 2, 3, 255, 4, 5, 6, 255] },
    { name: "a fourth band is alpha", samples: [1, 2, 3, 0, 4, 5, 6, 128], bands: 4, noData: null, rgba: [1, 2, 3, 0, 4, 5, 6, 128] },
  ])("RGBA from $name", ({ samples, bands, noData, rgba }) => {
    expect([...toRgba(samples, samples.length / bands, bands, noData)]).toEqual(rgba);
  });

  it.each([
    [undefined, 1],
    [1, 1],
    [2, 1],
    [4, 3],
    [16, 4],
  ])("decodes in %s threads with %s workers", (threads, workers) => {
    expect(poolSize(threads)).toBe(workers);
  });
});

describe("raster tiles and framing", () => {
  it.each([
    { name: "a 0.01° raster of 1000 px", bounds: { west: 8, south: 47, east: 8.01, north: 47.01 }, size: 1000, zoom: 17 },
    { name: "the whole world in 512 px", bounds: { west: -180, south: -90, east: 180, north: 90 }, size: 512, zoom: 1 },
    { name: "a very fine raster stops at 22", bounds: { west: 0, south: 0, east: 1e-6, north: 1e-6 }, size: 1000, zoom: 22 },
    { name: "pixel extents", bounds: { west: 0, south: 3000, east: 5000, north: 0 }, size: 5000, zoom: 1 },
  ])("zooms up to $zoom for $name", ({ bounds, size, zoom }) => {
    expect(maxTileZoom(bounds, size, size)).toBe(zoom);
  });

  it("maps a tile to the pixels under it, clipped to the raster", () => {
    const raster = { west: 10, south: 40, east: 20, north: 50 };
    expect(tileWindow({ west: 15, south: 30, east: 25, north: 45 }, raster, 1000, 1000)).toEqual({
      x: 500,
      y: 500,
      width: 500,
      height: 500,
      clipped: { west: 15, south: 40, east: 20, north: 45 },
    });
    expect(tileWindow({ west: 21, south: 40, east: 22, north: 41 }, raster, 1000, 1000)).toBeNull();
  });

  it.each([
    [20, 5],
    [6, 7],
    [2, 10],
    [0.5, 13],
    [0.05, 16],
    [0.001, 18],
  ])("centres a raster of %s° at zoom %s when fitting gives nothing", (extent, zoom) => {
    expect(fallbackView({ west: 10, south: 40, east: 10 + extent, north: 40 + extent / 2 })).toEqual({
      longitude: expect.closeTo(10 + extent / 2, 9),
      latitude: expect.closeTo(40 + extent / 4, 9),
      zoom,
      pitch: 0,
      bearing: 0,
    });
  });
});

describe("contour lines", () => {
  it.each([
    [12.5, 0.5, true],
    [12.0, 0.5, false],
    [-50, 10, true],
    [0, 1, true],
    [10, 0, false],
  ])("a line at %s m with interval %s is an index line: %s", (elevation, interval, index) => {
    expect(isIndexLine(elevation, interval)).toBe(index);
  });

  it("reads lines of two points or more from features with a numeric height, and places them over the bounds", () => {
    const text = JSON.stringify({
      type: "FeatureCollection",
      features: [
        { properties: { elev: 100 }, geometry: { type: "LineString", coordinates: [[0, 0, 5], [10, 10, 5]] } },
        { properties: { elev: 101 }, geometry: { type: "MultiLineString", coordinates: [[[0, 10], [10, 0]], [[5, 5]]] } },
        { properties: { elev: "102" }, geometry: { type: "LineString", coordinates: [[0, 0], [1, 1]] } },
        { properties: { elev: 103 }, geometry: { type: "Point", coordinates: [0, 0] } },
      ],
    });
    const lines = parseContours(text);
    expect(lines).toEqual([
      { elevation: 100, points: [[0, 0], [10, 10]] },
      { elevation: 101, points: [[0, 10], [10, 0]] },
    ]);
    const placed = placeContours(lines, [0, 0, 10, 10], { west: 8, south: 47, east: 8.1, north: 47.2 });
    expect(placed[0].points).toEqual([[8, 47], [8.1, 47.2]]);
    expect(placeContours(lines, null, { west: 0, south: 0, east: 1, north: 1 })).toEqual([]);
    expect(placeContours(lines, [0, 0, 0, 10], { west: 0, south: 0, east: 1, north: 1 })).toEqual([]);
    expect(() => parseContours("not json")).toThrow();
  });
});

const tiled = (id: string, tiling: Partial<ProjectChunk["tilingInfo"]>) => chunk(id, { tilingInfo: tiling });

describe("layers and generation", () => {
  it("takes each layer from the last selected segment that has it, and contours from the last with a terrain model", () => {
    const a = tiled("a", { hasDigitalSurfaceModel: true, coloredDigitalSurfaceModelFilePath: "/a/dsm.tif", hasDigitalTerrainModel: true, coloredDigitalTerrainModelFilePath: "/a/dtm.tif", hasContours: true, contoursFilePath: "/a/c.geojson", contourInterval: 2 });
    const b = tiled("b", { hasDigitalSurfaceModel: true, coloredDigitalSurfaceModelFilePath: "/b/dsm.tif", hasOrthophoto: true, orthophotoTiffFilePath: "" });
    expect(layerFiles([a, b])).toEqual({ dsm: "/b/dsm.tif", dtm: "/a/dtm.tif", hillshade: null, orthophoto: null });
    expect(contourSource([a, b])).toEqual({ path: "/a/c.geojson", interval: 2 });
    const c = tiled("c", { hasDigitalTerrainModel: true, coloredDigitalTerrainModelFilePath: "/c/dtm.tif" });
    expect(contourSource([a, c])).toEqual({ path: null, interval: 0 });
  });

  it("keeps the layer when it exists, else takes the first that does", () => {
    const exists = { dsm: false, dtm: true, hillshade: false, orthophoto: true };
    expect(chooseLayer("orthophoto", exists)).toBe("orthophoto");
    expect(chooseLayer("hillshade", exists)).toBe("dtm");
  });

  it.each([
    { lines: true, dtm: false, busy: true, button: "toggle" },
    { lines: false, dtm: true, busy: false, button: "generate" },
    { lines: false, dtm: true, busy: true, button: "disabled" },
    { lines: false, dtm: false, busy: false, button: "disabled" },
  ])("the contour button with lines $lines, DTM $dtm and busy $busy: $button", ({ lines, dtm, busy, button }) => {
    expect(contourButton(lines, dtm, busy)).toBe(button);
  });

  it("offers the hillshade while a surface model exists and nothing runs", () => {
    expect(hillshadeButton(true, false, true)).toBe("show");
    expect(hillshadeButton(false, true, false)).toBe("generate");
    expect(hillshadeButton(false, true, true)).toBe("disabled");
  });

  it("prefills the contour dialog with 1 without contours and checks the range", () => {
    expect(initialInterval(0)).toBe(1);
    expect(initialInterval(2.5)).toBe(2.5);
    expect([0.05, 0.1, 100, 100.5].map(validInterval)).toEqual([false, true, true, false]);
  });

  const deps = (answer: () => Promise<unknown>) => {
    const log: string[] = [];
    const d: GenerationDeps = {
      busy: () => false,
      launch: () => log.push("launch"),
      store: (c) => log.push(`store ${c.chunkId}`),
      unlock: () => log.push("unlock"),
      invoke: vi.fn(answer),
      warnOneSegment: () => log.push("warn"),
      loading: (_key, text) => log.push(`loading ${text}`),
      removeLoading: () => log.push("remove"),
      success: (text) => log.push(`success ${text}`),
      failure: (_reason, title) => log.push(`failure ${title}`),
      t: (key) => key,
    };
    return { d, log };
  };
  const withDsm = tiled("s1", { hasDigitalSurfaceModel: true, hasDigitalTerrainModel: true });

  it.each([
    { name: "hillshade", go: (s: ProjectChunk[], d: GenerationDeps) => generateHillshade(s, d) },
    { name: "contours", go: (s: ProjectChunk[], d: GenerationDeps) => generateContours(s, 1, d) },
  ])("two selected segments make the $name warn and send nothing", async ({ go }) => {
    const { d, log } = deps(async () => withDsm);
    expect(await go([withDsm, tiled("s2", {})], d)).toBeNull();
    expect(log).toEqual(["warn"]);
    expect(d.invoke).not.toHaveBeenCalled();
  });

  it("sends the contour interval, stores the answer and releases the lock on failure", async () => {
    const ok = deps(async () => withDsm);
    expect((await generateContours([withDsm], 2.5, ok.d))?.chunkId).toBe("s1");
    expect(ok.d.invoke).toHaveBeenCalledWith("generate_contours_command", { projectChunk: withDsm, interval: 2.5 });
    expect(ok.log).toEqual(["loading ortho:contours.generating", "launch", "store s1", "success ortho:contours.generated", "remove"]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const failed = deps(async () => Promise.reject("generate_hillshade_command is not available in this build"));
    expect(await generateHillshade([withDsm], failed.d)).toBeNull();
    expect(failed.log).toEqual(["loading ortho:hillshade.generating", "launch", "unlock", "failure ortho:hillshade.failed", "remove"]);
  });
});
