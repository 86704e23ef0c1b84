import { axesGeometry, axesTriad } from "./axes";

describe("axes triad", () => {
  it("draws three lines of 0.12 × extent starting 0.22 of their length behind the target", () => {
    const geometry = axesGeometry([10, 20, 30], 100)!;
    const length = 12;
    expect(geometry.lines.map((l) => [l.axis, l.from, l.to])).toEqual([
      ["x", [10 - 0.22 * length, 20, 30], [10 + 0.78 * length, 20, 30]],
      ["y", [10, 20 - 0.22 * length, 30], [10, 20 + 0.78 * length, 30]],
      ["z", [10, 20, 30 - 0.22 * length], [10, 20, 30 + 0.78 * length]],
    ]);
    expect(geometry.lines.map((l) => l.color)).toEqual([
      [239, 83, 80, 230],
      [124, 200, 105, 230],
      [79, 160, 245, 230],
    ]);
    expect(geometry.lineWidth).toBeCloseTo(0.144, 12);
    expect(geometry.dotRadius).toBeCloseTo(0.72, 12);
  });

  it.each([
    { name: "a zero extent", target: [0, 0, 0], extent: 0 },
    { name: "a negative extent", target: [0, 0, 0], extent: -1 },
    { name: "an infinite extent", target: [0, 0, 0], extent: Infinity },
    { name: "a target that is not finite", target: [0, Number.NaN, 0], extent: 10 },
  ])("draws nothing for $name", ({ target, extent }) => {
    expect(axesGeometry(target as [number, number, number], extent)).toBeNull();
    expect(axesTriad(target as [number, number, number], extent, true)).toEqual([]);
  });

  it("draws nothing when hidden and two layers when shown", () => {
    expect(axesTriad([0, 0, 0], 10, false)).toEqual([]);
    expect(axesTriad([0, 0, 0], 10, true).map((l) => l.id)).toEqual(["axes-lines", "axes-focus"]);
  });
});
