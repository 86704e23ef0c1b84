import { pathMeasures, planArea, segmentMeasures } from "./geometry";
import { measureFormats } from "./formats";
import type { Vec3 } from "./geodesy";

describe("segment measures", () => {
  it.each([
    { name: "vertical", a: [1, 2, 3], b: [1, 2, 8], slope: 90, length3d: 5, horizontal: 0 },
    { name: "downwards vertical", a: [1, 2, 8], b: [1, 2, 3], slope: -90, length3d: 5, horizontal: 0 },
    { name: "horizontal", a: [0, 0, 2], b: [3, 4, 2], slope: 0, length3d: 5, horizontal: 5 },
    { name: "coincident", a: [1, 1, 1], b: [1, 1, 1], slope: 0, length3d: 0, horizontal: 0 },
    { name: "45 degrees", a: [0, 0, 0], b: [3, 4, 5], slope: 45, length3d: Math.sqrt(50), horizontal: 5 },
  ] as { name: string; a: Vec3; b: Vec3; slope: number; length3d: number; horizontal: number }[])(
    "$name",
    ({ a, b, slope, length3d, horizontal }) => {
      const m = segmentMeasures(a, b);
      expect(m.slopeDegrees).toBeCloseTo(slope, 9);
      expect(m.length3d).toBeCloseTo(length3d, 9);
      expect(m.lengthHorizontal).toBeCloseTo(horizontal, 9);
      expect(m.deltaZ).toBeCloseTo(b[2] - a[2], 9);
    },
  );
});

describe("paths and rings", () => {
  const square: Vec3[] = [
    [0, 0, 0],
    [10, 0, 0],
    [10, 10, 5],
    [0, 10, 5],
  ];

  it("sums open paths and closes rings back to the first point", () => {
    expect(pathMeasures(square).segments).toHaveLength(3);
    const ring = pathMeasures(square, true);
    expect(ring.segments).toHaveLength(4);
    expect(ring.totalHorizontal).toBeCloseTo(40, 9);
    expect(ring.total3d).toBeCloseTo(20 + 2 * Math.sqrt(125), 9);
  });

  it.each([
    { name: "square", ring: square, area: 100 },
    { name: "clockwise square", ring: [...square].reverse(), area: 100 },
    { name: "collinear", ring: [[0, 0, 0], [1, 1, 0], [3, 3, 1]] as Vec3[], area: 0 },
    { name: "two points", ring: square.slice(0, 2), area: 0 },
  ])("$name has plan area $area", ({ ring, area }) => {
    expect(planArea(ring)).toBeCloseTo(area, 9);
  });

  it("gives a collinear ring a perimeter", () => {
    const ring: Vec3[] = [[0, 0, 0], [1, 0, 0], [3, 0, 0]];
    expect(pathMeasures(ring, true).totalHorizontal).toBeCloseTo(6, 9);
  });
});

describe("measure formats", () => {
  it.each([
    ["length", 999.9994, "enu", "999.999 m"],
    ["length", 1000, "enu", "1,000.0 m"],
    ["length", -1234.56, "sfm", "-1,234.6 u"],
    ["length", Number.NaN, "enu", "—"],
    ["area", 12.345, "enu", "12.35 m²"],
    ["area", 1234.5, "sfm", "1,234.5 u²"],
    ["volume", 0.5, "enu", "0.50 m³"],
    ["coordinate", 12345.6789, "enu", "12345.679 m"],
  ] as const)("%s of %s in %s reads %s", (kind, value, frame, text) => {
    expect(measureFormats[kind](value, frame)).toBe(text);
  });

  it("writes degrees, slopes and counts", () => {
    expect(measureFormats.degrees(47.123456789)).toBe("47.1234568");
    expect(measureFormats.slope(12.345)).toBe("12.3°");
    expect(measureFormats.slope(Infinity)).toBe("—");
    expect(measureFormats.count(1234567)).toBe("1,234,567");
  });
});
