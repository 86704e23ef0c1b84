import { frameOrbit, groundOffset, normaliseOrbitView, skippedOnHover } from "./orbit";

describe("orbit views", () => {
  it("frames the bounding box of the positions", () => {
    const frame = frameOrbit(
      [
        [0, 0, 0],
        [30, 40, 0],
      ],
      800,
      600,
    )!;
    expect(frame.target).toEqual([15, 20, 0]);
    expect(frame.extent).toBe(50);
    expect(frame.zoom).toBeCloseTo(Math.log2((0.8 * 600) / 50), 12);
  });

  it.each([
    { positions: [[1, 1, 1]], width: 0, height: 0, extent: 0.001, zoom: Math.log2(0.8 / 0.001) },
    { positions: [], width: 100, height: 100, frame: null },
  ])("frames edge cases", ({ positions, width, height, extent, zoom, frame }) => {
    const result = frameOrbit(positions as [number, number, number][], width, height);
    if (frame === null) return expect(result).toBeNull();
    expect(result!.extent).toBe(extent);
    expect(result!.zoom).toBeCloseTo(zoom!, 12);
  });

  it.each([
    [-50, 150, 60],
    [0, 10, 2],
    [10, 10, -8],
    [Number.NaN, 10, 0],
    [0, Infinity, 0],
  ])("lifts a scene from %s to %s by %s", (low, high, offset) => {
    expect(groundOffset(low, high)).toBe(offset);
  });

  it("fills a partial orbit view from the defaults and always limits the rotation", () => {
    expect(normaliseOrbitView({ zoom: 3, minRotationX: -10 })).toEqual({
      target: [0, 0, 0],
      zoom: 3,
      rotationX: 30,
      rotationOrbit: 0,
      minRotationX: -89.5,
      maxRotationX: 89.5,
    });
  });

  it("skips hover picking by layer id prefix", () => {
    expect(skippedOnHover("pointcloud-dense-s1", ["pointcloud-"])).toBe(true);
    expect(skippedOnHover("cameras-s1", ["pointcloud-"])).toBe(false);
  });
});
