import { describe, expect, test } from "vitest";
import { EditorEvents } from "./events";
import { DELETED, LOCKED, SELECTED } from "./plySerializer";
import { type Shape, projectCenters } from "./selection";
import { SplatEditor } from "./splatEditor";

// A 4 × 4 grid of centres on the screen at x, y = 10, 20, 30, 40; splat i is
// at column i % 4, row ⌊i / 4⌋.
const N = 16;
const grid = Float32Array.from({ length: 2 * N }, (_, k) => (k % 2 === 0 ? ((k / 2) % 4) * 10 + 10 : Math.floor(k / 2 / 4) * 10 + 10));
const column = (values: number[]) => Float32Array.from(values);

function setUp(locked: number[] = []) {
  const events = new EditorEvents();
  const seen: unknown[][] = [];
  for (const name of ["edit.canUndo", "edit.canRedo", "tool.activated", "splat.dirtyChanged"]) events.on(name, (...args) => seen.push([name, ...args]));
  const refreshed: string[] = [];
  const editor = new SplatEditor(events, { project: () => grid, refresh: (key, what) => refreshed.push(`${key}:${what}`) });
  editor.enabled = true;
  const x = Array.from({ length: N }, (_, i) => i);
  const splat = editor.add("a", { count: N, props: { x: column(x), y: column(x.map(() => 0)), z: column(x.map(() => 0)) } });
  for (const i of locked) splat.state[i] |= LOCKED;
  return { events, editor, splat, seen, refreshed };
}
const selected = (state: Uint8Array) => [...state.keys()].filter((i) => state[i] & SELECTED);

describe("selection tools", () => {
  const cases: { name: string; shapes: Shape[]; locked?: number[]; want: number[] }[] = [
    { name: "rectangle, corners in any order, edges inclusive", shapes: [{ kind: "rect", x0: 30, y0: 20, x1: 15, y1: 35 }], want: [5, 6, 9, 10] },
    { name: "rectangle around nothing", shapes: [{ kind: "rect", x0: 11, y0: 11, x1: 19, y1: 19 }], want: [] },
    { name: "polygon (triangle)", shapes: [{ kind: "polygon", points: [[5, 5], [55, 5], [5, 55]] }], want: [0, 1, 2, 3, 4, 5, 6, 8, 9, 12] },
    { name: "lasso with a notch", shapes: [{ kind: "polygon", points: [[5, 5], [45, 5], [45, 45], [25, 45], [25, 15], [15, 15], [15, 45], [5, 45]] }], want: [0, 1, 2, 3, 4, 6, 7, 8, 10, 11, 12, 14, 15] },
    { name: "brush radius reaches the diagonal neighbours only at 15", shapes: [{ kind: "brush", x: 20, y: 20, radius: 14.2 }], want: [0, 1, 2, 4, 5, 6, 8, 9, 10] },
    { name: "brush stroke of two circles", shapes: [{ kind: "brush", x: 10, y: 10, radius: 1 }, { kind: "brush", x: 40, y: 40, radius: 1 }], want: [0, 15] },
    { name: "locked splats are not selected", shapes: [{ kind: "rect", x0: 0, y0: 0, x1: 50, y1: 15 }], locked: [1, 2], want: [0, 3] },
  ];
  test.each(cases)("$name", ({ shapes, locked, want }) => {
    const { editor, splat } = setUp(locked);
    editor.select(shapes);
    expect(selected(splat.state)).toEqual(want);
  });

  test("add and remove modes", () => {
    const { editor, splat } = setUp();
    editor.select({ kind: "rect", x0: 0, y0: 0, x1: 25, y1: 15 });
    editor.select({ kind: "rect", x0: 0, y0: 35, x1: 15, y1: 45 }, "add");
    editor.select({ kind: "rect", x0: 15, y0: 0, x1: 25, y1: 15 }, "remove");
    expect(selected(splat.state)).toEqual([0, 12]);
  });

  test("projection puts the centre of view in the middle and drops points behind", () => {
    // A camera at the origin looking down -z with a 90° field (x/y over -z).
    const m = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, -0.1, 0];
    const screen = projectCenters([0, 1, 0], [0, 0, 0], [-2, -1, 2], 3, m, 200, 100);
    expect(Array.from(screen.slice(0, 4))).toEqual([100, 50, 200, 50]);
    expect(screen[4]).toBeNaN();
  });
});

describe("delete, history and dirty tracking", () => {
  test("a selection is an undo step but never dirty; delete, undo and redo", () => {
    const { editor, splat, seen } = setUp();
    editor.select({ kind: "rect", x0: 0, y0: 0, x1: 25, y1: 15 });
    expect(seen).toEqual([["edit.canUndo", true]]);
    editor.deleteSelection();
    expect(Array.from(splat.state.slice(0, 3))).toEqual([DELETED, DELETED, 0]);
    expect(seen.slice(1)).toEqual([["splat.dirtyChanged", "a", true]]);
    editor.history.undo();
    expect(Array.from(splat.state.slice(0, 3))).toEqual([SELECTED, SELECTED, 0]);
    expect(seen.slice(2)).toEqual([["splat.dirtyChanged", "a", false], ["edit.canRedo", true]]);
    editor.history.undo();
    expect(selected(splat.state)).toEqual([]);
    editor.history.redo();
    editor.history.redo();
    expect(splat.deleted).toBe(2);
    expect(seen.slice(4)).toEqual([["edit.canUndo", false], ["edit.canUndo", true], ["splat.dirtyChanged", "a", true], ["edit.canRedo", false]]);
    editor.markSaved("a");
    expect(seen.at(-1)).toEqual(["splat.dirtyChanged", "a", false]);
    editor.history.undo();
    expect(seen.slice(-2)).toEqual([["splat.dirtyChanged", "a", true], ["edit.canRedo", true]]);
  });

  test("a move marks dirty, moves only the selection, and undoes exactly", () => {
    const { editor, splat, seen, refreshed } = setUp();
    editor.select({ kind: "rect", x0: 0, y0: 0, x1: 15, y1: 15 });
    const before = Array.from(splat.data.props.x);
    editor.transformSelection(new Map([["a", [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5, 0, 0, 1]]]));
    expect(splat.data.props.x[0]).toBe(0.5);
    expect(splat.data.props.x[1]).toBe(1);
    expect(seen.at(-1)).toEqual(["splat.dirtyChanged", "a", true]);
    expect(refreshed.at(-1)).toBe("a:geometry");
    editor.history.undo();
    expect(Array.from(splat.data.props.x)).toEqual(before);
    expect(seen.slice(-2)).toEqual([["splat.dirtyChanged", "a", false], ["edit.canRedo", true]]);
  });

  test("tool activation and the keyboard shortcuts", () => {
    const { editor, splat, seen, events } = setUp();
    events.fire("tool.rectSelection");
    expect(seen.at(-1)).toEqual(["tool.activated", "rectSelection"]);
    const keys: [string, object, unknown][] = [
      ["l", {}, "lassoSelection"], ["p", {}, "polygonSelection"], ["b", {}, "brushSelection"],
      ["1", {}, "move"], ["2", {}, "rotate"], ["3", {}, "scale"], ["Escape", {}, null],
    ];
    for (const [key, mods, tool] of keys) {
      expect(editor.handleKey({ key, ...mods })).toBe(true);
      expect(editor.tool).toBe(tool);
    }
    editor.select({ kind: "rect", x0: 0, y0: 0, x1: 15, y1: 15 });
    expect(editor.handleKey({ key: "Delete" })).toBe(true);
    expect(splat.deleted).toBe(1);
    expect(editor.handleKey({ key: "z", ctrlKey: true })).toBe(true);
    expect(splat.deleted).toBe(0);
    expect(editor.handleKey({ key: "Z", ctrlKey: true, shiftKey: true })).toBe(true);
    expect(splat.deleted).toBe(1);
    expect(editor.handleKey({ key: "x" })).toBe(false);
    editor.enabled = false;
    expect(editor.handleKey({ key: "Backspace" })).toBe(false);
    events.fire("tool.move");
    expect(editor.tool).toBeNull();
  });

  test("removing a splat forgets its steps and clears its dirty flag", () => {
    const { editor, seen } = setUp();
    editor.select({ kind: "rect", x0: 0, y0: 0, x1: 15, y1: 15 });
    editor.deleteSelection();
    editor.remove("a");
    expect(editor.history.canUndo).toBe(false);
    expect(seen.slice(-2)).toEqual([["edit.canUndo", false], ["splat.dirtyChanged", "a", false]]);
  });
});
