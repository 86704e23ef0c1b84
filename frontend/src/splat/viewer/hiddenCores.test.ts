import { expect, test } from "vitest";
import { hiddenCoresModifier } from "./hiddenCores";

test("the modifier carries the inverse transform, the axes and every core with open sides", () => {
  const identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
  const { glsl, wgsl } = hiddenCoresModifier(identity, [[1, 0, 0], [0, 0, -1]], [
    { u: [0, 2.5], v: [null, 1] },
    { u: [null, null], v: [3, null] },
  ]);
  for (const code of [glsl, wgsl]) {
    expect(code).toContain("1.0, 0.0, 0.0, 0.0, 0.0, 1.0");
    expect(code).toContain("u >= 0.0 && u < 2.5 && v >= -1.0000000150474662e+30 && v < 1.0");
    expect(code).toContain("|| u >= -1.0000000150474662e+30 && u < 1.0000000150474662e+30 && v >= 3.0");
    expect(code).toContain("vec3"); // both plane axes
    expect(code).toMatch(/0\.0, 0\.0, -1\.0/);
  }
});
