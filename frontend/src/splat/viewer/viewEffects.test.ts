import * as pc from "playcanvas";
import { expect, test } from "vitest";
import { TONEMAPPINGS } from "../editor/viewOptions";
import { BOUND_COLOUR, GRID_AXIS_COLOURS, TONEMAP_CONSTANTS, boundLines, gridLines, gridSize, modeChunks, shBandsDrawn, shownMode, worldPerPixel } from "./viewEffects";

test.each([
  { name: "linear", constant: pc.TONEMAP_LINEAR },
  { name: "neutral", constant: pc.TONEMAP_NEUTRAL },
  { name: "aces", constant: pc.TONEMAP_ACES },
  { name: "aces2", constant: pc.TONEMAP_ACES2 },
  { name: "filmic", constant: pc.TONEMAP_FILMIC },
  { name: "hejl", constant: pc.TONEMAP_HEJL },
] as const)("tonemapping $name", ({ name, constant }) => {
  expect(TONEMAP_CONSTANTS[name]).toBe(constant);
});

test("every tonemapping has a distinct engine constant", () => {
  expect(new Set(TONEMAPPINGS.map((t) => TONEMAP_CONSTANTS[t])).size).toBe(TONEMAPPINGS.length);
});

test.each([
  { wanted: 3, carried: 3, drawn: 3 },
  { wanted: 0, carried: 3, drawn: 0 },
  { wanted: 2, carried: 1, drawn: 1 },
  { wanted: 3, carried: 0, drawn: 0 },
  { wanted: 1.6, carried: 3, drawn: 2 },
])("SH bands $wanted of $carried draws $drawn", ({ wanted, carried, drawn }) => {
  expect(shBandsDrawn(wanted, carried)).toBe(drawn);
});

test("the grid: lines every step across the square, the origin lines as axes", () => {
  const { positions, colours } = gridLines(2, 1);
  // five lines each way, two points of three numbers per line
  expect(positions).toHaveLength(5 * 2 * 2 * 3);
  expect(colours).toHaveLength(5 * 2 * 2 * 4);
  const ys = positions.filter((_, i) => i % 3 === 1);
  expect(ys.every((y) => y === 0)).toBe(true);
  // lines 5 and 6 (i = 0) are the z and x axes
  expect(positions.slice(4 * 6, 4 * 6 + 6)).toEqual([0, 0, -2, 0, 0, 2]);
  expect(colours.slice(4 * 8, 4 * 8 + 4)).toEqual([...GRID_AXIS_COLOURS.z]);
  expect(positions.slice(5 * 6, 5 * 6 + 6)).toEqual([-2, 0, 0, 2, 0, 0]);
  expect(colours.slice(5 * 8, 5 * 8 + 4)).toEqual([...GRID_AXIS_COLOURS.x]);
});

const box = (center: [number, number, number], halfExtents: [number, number, number]) => ({ center, halfExtents });

test.each([
  { name: "empty scene", bounds: [], half: 5, step: 1 },
  { name: "small scene", bounds: [box([1, 0, 0], [2, 9, 1])], half: 5, step: 1 },
  { name: "reach in z", bounds: [box([0, 0, -30], [4, 1, 4.5])], half: 35, step: 1 },
  { name: "large scene", bounds: [box([0, 0, 0], [120, 5, 60])], half: 120, step: 10 },
  { name: "height ignored", bounds: [box([0, 500, 0], [1, 400, 1])], half: 5, step: 1 },
])("grid size: $name", ({ bounds, half, step }) => {
  expect(gridSize(bounds)).toEqual({ half, step });
});

test("a bound's twelve edges each run along one axis between its corners", () => {
  const { positions, colours } = boundLines([box([1, 2, 3], [1, 2, 3])]);
  expect(positions).toHaveLength(12 * 6);
  expect(colours).toEqual(Array(24).fill([...BOUND_COLOUR]).flat());
  const edges = new Set<string>();
  for (let e = 0; e < 12; e++) {
    const [a, b] = [positions.slice(e * 6, e * 6 + 3), positions.slice(e * 6 + 3, e * 6 + 6)];
    expect(a.filter((v, i) => v !== b[i])).toHaveLength(1);
    for (const [i, v] of [...a, ...b].entries()) expect(v === 0 || v === [2, 4, 6][i % 3]).toBe(true);
    edges.add(JSON.stringify([a, b]));
  }
  expect(edges.size).toBe(12);
  expect(boundLines([]).positions).toEqual([]);
});

test.each([
  { mode: "splat", vs: false, ps: false },
  { mode: "rings", vs: false, ps: true },
  { mode: "centers", vs: true, ps: true },
] as const)("camera mode $mode replaces the engine's modify chunks", ({ mode, vs, ps }) => {
  const chunks = modeChunks(mode);
  expect(chunks.vs !== null).toBe(vs);
  expect(chunks.ps !== null).toBe(ps);
  if (chunks.ps) expect(chunks.ps).toContain("void modifySplatColor(vec2 gaussianUV, inout vec4 color)");
  if (chunks.vs) expect(chunks.vs).toMatch(/modifySplatCenter[\s\S]*modifySplatRotationScale[\s\S]*modifySplatColor\(vec3 center/);
});

test("world size of a pixel", () => {
  expect(worldPerPixel(10, 90, 100)).toBeCloseTo(0.2);
  expect(worldPerPixel(10, 90, 0)).toBeCloseTo(20);
});

test.each([
  { mode: "rings", overlay: true, shown: "rings" },
  { mode: "centers", overlay: true, shown: "centers" },
  { mode: "splat", overlay: true, shown: "splat" },
  { mode: "rings", overlay: false, shown: "splat" },
  { mode: "centers", overlay: false, shown: "splat" },
] as const)("camera mode $mode with the overlay $overlay draws $shown", ({ mode, overlay, shown }) => {
  expect(shownMode(mode, overlay)).toBe(shown);
});
