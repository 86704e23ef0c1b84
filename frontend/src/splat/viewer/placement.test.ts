import { describe, expect, test } from "vitest";
import { PlacementBook, insideCore, lodUpdateDistance, overviewFocus, tileSize, toEngineAxis, unionBound } from "./placement";

const box = (center: [number, number, number], halfExtents: [number, number, number]) => ({ center, halfExtents });

describe("placement", () => {
  test("one offset per placement key, shared by its items and forgotten with the last", () => {
    const book = new PlacementBook();
    expect(book.place("a", "a", box([10, 5, -2], [1, 2, 3]))).toEqual([-10, -3, 2]);
    expect(book.place("a", "a#tile-1", box([0, 0, 0], [1, 1, 1]))).toEqual([-10, -3, 2]);
    book.release("a");
    expect(book.has("a")).toBe(true);
    book.release("a#tile-1");
    expect(book.has("a")).toBe(false);
    expect(book.place("a", "a", box([0, 1, 0], [1, 1, 1]))).toEqual([-0, -0, -0]);
  });
});

describe("framing", () => {
  test.each([
    { name: "views win over splats", views: [box([0, 0, 0], [1, 1, 1]), box([4, 0, 0], [1, 1, 1])], splats: [box([100, 0, 0], [1, 1, 1])], center: [2, 0, 0], radius: Math.hypot(3, 1, 1) },
    { name: "splats without views", views: [], splats: [box([1, 2, 3], [3, 4, 0])], center: [1, 2, 3], radius: 5 },
  ])("$name", ({ views, splats, center, radius }) => {
    const focus = overviewFocus(views, splats)!;
    expect(focus.center).toEqual(center);
    expect(focus.radius).toBeCloseTo(radius);
  });
  test("nothing shown frames nothing", () => {
    expect(overviewFocus([], [])).toBeNull();
    expect(unionBound([])).toBeNull();
  });
});

describe("streamed views", () => {
  test("model-frame axes in the engine frame", () => {
    expect(toEngineAxis([1, 2, 3])).toEqual([1, 3, -2]);
  });

  test.each([
    { u: 0, v: 0, inside: true },
    { u: 1, v: 0, inside: false }, // upper u bound is exclusive
    { u: 0.5, v: -1e29, inside: true }, // a null lower bound is open
    { u: -0.1, v: 0, inside: false },
    { u: 0.5, v: 2, inside: false },
  ])("core contains ($u, $v): $inside", ({ u, v, inside }) => {
    expect(insideCore(u, v, { u: [0, 1], v: [null, 2] })).toBe(inside);
  });

  test.each([
    { name: "recorded", recorded: 6, axes: null, tiles: 3, size: 6, source: "recorded" },
    { name: "with a partition", recorded: null, axes: [[1, 0, 0], [0, 0, 1]], tiles: 2, size: Math.SQRT2 * Math.sqrt((4 * 2) / 2), source: "estimated" },
    { name: "without", recorded: null, axes: null, tiles: 0, size: 2 * Math.hypot(2, 5, 1), source: "estimated" },
  ])("tile size $name", ({ recorded, axes, tiles, size, source }) => {
    const found = tileSize(recorded, box([0, 0, 0], [2, 5, 1]), axes, tiles);
    expect(found.source).toBe(source);
    expect(found.size).toBeCloseTo(size);
  });

  test("update distance of the smallest tile", () => {
    expect(lodUpdateDistance([6, 2])).toBeCloseTo(0.1);
    expect(lodUpdateDistance([])).toBeNull();
  });
});
