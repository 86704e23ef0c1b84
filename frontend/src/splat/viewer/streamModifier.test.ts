import { expect, test } from "vitest";
import { streamModifier } from "./streamModifier";

const identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];

test("the modifier carries the inverse transform, the axes and every core with open sides", () => {
  const { glsl, wgsl } = streamModifier({
    inverseWorld: identity,
    axes: [[1, 0, 0], [0, 0, -1]],
    cores: [
      { u: [0, 2.5], v: [null, 1] },
      { u: [null, null], v: [3, null] },
    ],
  })!;
  for (const code of [glsl, wgsl]) {
    expect(code).toContain("1.0, 0.0, 0.0, 0.0, 0.0, 1.0");
    expect(code).toContain("u >= 0.0 && u < 2.5 && v >= -1.0000000150474662e+30 && v < 1.0");
    expect(code).toContain("|| u >= -1.0000000150474662e+30 && u < 1.0000000150474662e+30 && v >= 3.0");
    expect(code).toContain("vec3"); // both plane axes
    expect(code).toMatch(/0\.0, 0\.0, -1\.0/);
  }
});

const hidden = { inverseWorld: identity, axes: [[1, 0, 0], [0, 1, 0]], cores: [{ u: [0, 1], v: [null, null] }] };
test.each([
  { name: "the engine's own drawing", hidden: null, look: { centres: false, bands: 3 }, none: true },
  { name: "no cores and every band", hidden: { ...hidden, cores: [] }, look: { centres: false, bands: 3 }, none: true },
  { name: "cores only", hidden, look: { centres: false, bands: 3 }, has: ["color.a = 0.0"], lacks: ["readSHData", "centreWorldSize"] },
  { name: "no bands: all coefficients taken off", hidden: null, look: { centres: false, bands: 0 }, has: ["#if SH_BANDS > 0", "i < 0;", "streamViewDirection(center)"], lacks: ["color.a = 0.0"] },
  { name: "one band: the first three kept", hidden: null, look: { centres: false, bands: 1 }, has: ["#if SH_BANDS > 1", "i < 3;"] },
  { name: "two bands: the first eight kept", hidden: null, look: { centres: false, bands: 2 }, has: ["#if SH_BANDS > 2", "i < 8;"] },
  { name: "bands beyond three draw every band", hidden: null, look: { centres: false, bands: 7 }, none: true },
  { name: "centres with cores", hidden, look: { centres: true, bands: 3 }, has: ["uniform float centreWorldSize", "scale = vec3(centreWorldSize);", "color.a = 0.0", "centreColour"] },
])("stream look: $name", ({ hidden: cores, look, none, has = [], lacks = [] }) => {
  const code = streamModifier(cores, look);
  if (none) {
    expect(code).toBeNull();
    return;
  }
  for (const text of has) expect(code!.glsl).toContain(text);
  for (const text of lacks) expect(code!.glsl).not.toContain(text);
  // Cores hidden before the colour becomes a dot, so a hidden splat stays hidden.
  if (look.centres && cores) expect(code!.glsl.indexOf("color.a = 0.0")).toBeLessThan(code!.glsl.indexOf("centreColour, color.rgb"));
});
