import { classColour, className, classPalette, effectiveColourMode, effectivePalette, elevationColour, elevationRange } from "./palette";

describe("class colours", () => {
  it.each([
    [0, [128, 128, 128]],
    [2, [176, 122, 74]],
    [6, [229, 83, 62]],
    [17, [250, 204, 21]],
    // hue 42 × 137.508 mod 360 = 15.336°
    [42, [215, 104, 66]],
  ])("colours class %s as %s", (code, rgb) => {
    expect(classColour(code)).toEqual(rgb);
  });

  it("names a class without a name by its code", () => {
    expect(className(9)).toEqual({ key: "pointcloud:classes.water" });
    expect(className(42)).toEqual({ key: "pointcloud:classes.fallback", values: { code: 42 } });
  });

  it("hides a class by its palette alpha", () => {
    const palette = classPalette(new Set([6]));
    expect(palette).toHaveLength(1024);
    expect([...palette.subarray(8, 12)]).toEqual([176, 122, 74, 255]);
    expect([...palette.subarray(24, 28)]).toEqual([229, 83, 62, 0]);
  });

  it.each([
    ["no palette", undefined],
    ["a palette of 1020 bytes", new Uint8Array(1020).fill(9)],
  ])("draws every code opaque grey with %s", (_, palette) => {
    const drawn = effectivePalette(palette);
    expect(drawn).toHaveLength(1024);
    expect([...drawn.subarray(0, 4)]).toEqual([160, 160, 160, 255]);
    expect([...drawn.subarray(1020)]).toEqual([160, 160, 160, 255]);
  });

  it("keeps the class mode only with a classification", () => {
    expect(effectiveColourMode("class", false)).toBe("rgb");
    expect(effectiveColourMode("class", true)).toBe("class");
    expect(effectiveColourMode("elevation", false)).toBe("elevation");
  });
});

describe("elevation colours", () => {
  it.each([
    [0, [0, 0, 0.5]],
    [0.25, [0, 0.5, 1]],
    [0.5, [0.5, 1, 0.5]],
    [0.75, [1, 0.5, 0]],
    [1, [0.5, 0, 0]],
    [-3, [0, 0, 0.5]],
  ])("at t %s is %s", (t, rgb) => {
    expect(elevationColour(t)).toEqual(rgb);
  });

  it("spans the clouds' z ranges", () => {
    expect(elevationRange([null, [2, 5], [-1, 3]])).toEqual([-1, 5]);
    expect(elevationRange([null])).toEqual([0, 1]);
  });
});
