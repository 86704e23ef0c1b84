import { expect, test } from "vitest";
import { OVERLAY_COLOURS, overlayLines } from "./overlay";

const partition = { axes: [[1, 0, 0], [0, 1, 0]], up: [0, 0, 1] };
const bound = { center: [0, 0, 5] as [number, number, number], halfExtents: [10, 10, 2] as [number, number, number] };
const tile = (change = {}) => ({ index: 0, core: { u: [null, 1], v: [-2, null] }, open: false, stale: false, hovered: false, ...change });

test.each([
  { name: "plain", change: {}, lines: 4, colour: OVERLAY_COLOURS.plain },
  { name: "open", change: { open: true }, lines: 4, colour: OVERLAY_COLOURS.open },
  { name: "stale", change: { open: true, stale: true }, lines: 4, colour: OVERLAY_COLOURS.stale },
  { name: "hovered", change: { hovered: true, stale: true }, lines: 12, colour: OVERLAY_COLOURS.hovered },
])("$name tile", ({ change, lines, colour }) => {
  const found = overlayLines(bound, partition, [tile(change)]);
  expect(found).toHaveLength(lines);
  expect(found.every((l) => l.colour === colour)).toBe(true);
  // Open sides clamp to the extent; the rectangle lies at the bottom.
  expect(found[0].from).toEqual([-10, -2, 3]);
  expect(found[1].from).toEqual([1, -2, 3]);
  expect(found[2].from).toEqual([1, 10, 3]);
});
