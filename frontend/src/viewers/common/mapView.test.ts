import { DEFAULT_MAP_VIEW, frameMap, tileUrl, tileZoom, tilesInBounds } from "./mapView";

describe("map views", () => {
  it.each([
    { name: "no position", lngLats: [], width: 800, height: 600, frame: null },
    { name: "an empty viewport", lngLats: [[8.5, 47.4]], width: 0, height: 600, frame: null },
    { name: "a bad number", lngLats: [[Number.NaN, 47.4]], width: 800, height: 600, frame: null },
    { name: "one point stops at the maximum zoom", lngLats: [[8.5, 47.4]], width: 800, height: 600, frame: { longitude: 8.5, latitude: 47.4, zoom: 23 } },
    { name: "one point under a lower maximum", lngLats: [[8.5, 47.4]], width: 800, height: 600, maxZoom: 18, frame: { longitude: 8.5, latitude: 47.4, zoom: 18 } },
    // 360° of longitude over 800 - 2 × 60 pixels: zoom log2(680 / 512).
    { name: "the world's width", lngLats: [[-180, 0], [180, 0]], width: 800, height: 600, frame: { longitude: 0, latitude: 0, zoom: Math.log2(680 / 512) } },
  ])("frames $name", ({ lngLats, width, height, maxZoom, frame }) => {
    const view = frameMap(lngLats as [number, number][], width, height, DEFAULT_MAP_VIEW, maxZoom);
    if (frame === null) return expect(view).toBeNull();
    expect(view!.longitude).toBeCloseTo(frame.longitude, 6);
    expect(view!.latitude).toBeCloseTo(frame.latitude, 6);
    expect(view!.zoom).toBeCloseTo(frame.zoom, 6);
    // Pitch and bearing stay the base view's.
    expect([view!.pitch, view!.bearing]).toEqual([50, 0]);
  });

  it("pads by at most 60 pixels and by a quarter of a small viewport", () => {
    // 360° across 200 - 2 × 50 pixels.
    expect(frameMap([[-180, 0], [180, 0]], 200, 200, DEFAULT_MAP_VIEW)!.zoom).toBeCloseTo(Math.log2(100 / 512), 6);
  });

  it.each([
    [12.4, 1, 11],
    [12.6, 2, 13],
    [-3, 1, 0],
    [22, 2, 19],
  ])("draws map zoom %s at pixel ratio %s with tiles of zoom %s", (mapZoom, ratio, z) => {
    expect(tileZoom(mapZoom, ratio)).toBe(z);
  });

  it("covers bounds with tiles, nearest the centre first, and wraps columns outside the world", () => {
    expect(tilesInBounds([-180, -85, 180, 85], 0)).toEqual([{ z: 0, x: 0, y: 0, bounds: [-180, expect.closeTo(-85.0511, 3), 180, expect.closeTo(85.0511, 3)] }]);
    const tiles = tilesInBounds([-10, -10, 10, 10], 2);
    expect(tiles.map((t) => `${t.x},${t.y}`).sort()).toEqual(["1,1", "1,2", "2,1", "2,2"]);
    const wide = tilesInBounds([-200, -1, 200, 1], 1);
    expect(wide.map((t) => t.x).sort((a, b) => a - b)).toEqual([-1, -1, 0, 0, 1, 1, 2, 2]);
    expect(tilesInBounds([-200, -1, 200, 1], 1, 4).map((t) => t.x).sort()).toEqual([0, 0, 1, 1]);
    expect(tilesInBounds([Number.NaN, 0, 1, 1], 3)).toEqual([]);
    expect(tileUrl("https://t.example/{z}/{x}/{y}.png", { z: 1, x: -1, y: 0 })).toBe("https://t.example/1/1/0.png");
    expect(tileUrl("https://t.example/{z}/{x}/{y}.png", { z: 3, x: 9, y: 5 })).toBe("https://t.example/3/1/5.png");
  });
});
