import { expect, test } from "vitest";
import { DELETED, LOCKED, SELECTED } from "../editor/plySerializer";
import { selectedColumns } from "./outline";

const data = { count: 4, shBands: 0, props: { x: Float32Array.of(0, 1, 2, 3), opacity: Float32Array.of(5, 6, 7, 8) } };

test.each([
  { name: "no state", state: undefined, x: null, opacity: null },
  { name: "nothing selected", state: Uint8Array.of(0, LOCKED, DELETED, 0), x: null, opacity: null },
  { name: "the selected ones in order", state: Uint8Array.of(SELECTED, 0, SELECTED, SELECTED | LOCKED), x: [0, 2, 3], opacity: [5, 7, 8] },
  { name: "a deleted selection is not outlined", state: Uint8Array.of(SELECTED | DELETED, SELECTED, 0, 0), x: [1], opacity: [6] },
])("outlined columns: $name", ({ state, x, opacity }) => {
  const columns = selectedColumns(data, state);
  if (x === null) {
    expect(columns).toBeNull();
    return;
  }
  expect(Object.keys(columns!)).toEqual(["x", "opacity"]);
  expect([...columns!.x]).toEqual(x);
  expect([...columns!.opacity]).toEqual(opacity);
});
