import { describe, expect, test, vi } from "vitest";
import { cameraPosition, fly, focusDistance, orbit } from "./camera";
import { EditorEvents } from "./events";
import { bindViewOptions } from "./viewOptions";

describe("editor events", () => {
  test("fire, on, off and invoke", () => {
    const events = new EditorEvents();
    const seen = vi.fn();
    const handle = events.on("camera.focus", seen);
    events.fire("camera.focus", 1, 2);
    handle.off();
    events.fire("camera.focus", 3);
    expect(seen.mock.calls).toEqual([[1, 2]]);
    events.function("edit.canUndo", () => false);
    expect(events.invoke("edit.canUndo")).toBe(false);
    expect(events.invoke("nothing")).toBeUndefined();
    expect(() => events.function("edit.canUndo", () => true)).toThrow('editor function "edit.canUndo" is already registered');
  });
});

describe("view options", () => {
  const cases: { fire: [string, unknown][]; name: string; value: unknown; events: number }[] = [
    { fire: [["camera.setFov", 200]], name: "camera.fov", value: 120, events: 1 },
    { fire: [["camera.setFov", 5]], name: "camera.fov", value: 10, events: 1 },
    { fire: [["camera.setFov", "x"]], name: "camera.fov", value: 60, events: 0 },
    { fire: [["view.setBands", 2.6]], name: "view.bands", value: 3, events: 0 },
    { fire: [["view.setBands", 1]], name: "view.bands", value: 1, events: 1 },
    { fire: [["camera.setFlySpeed", 0]], name: "camera.flySpeed", value: 0.1, events: 1 },
    { fire: [["camera.setSplatSize", 11]], name: "camera.splatSize", value: 10, events: 1 },
    { fire: [["camera.setTonemapping", "aces2"]], name: "camera.tonemapping", value: "aces2", events: 1 },
    { fire: [["camera.setTonemapping", "sepia"]], name: "camera.tonemapping", value: "linear", events: 0 },
    { fire: [["camera.setControlMode", "fly"]], name: "camera.controlMode", value: "fly", events: 1 },
    { fire: [["camera.toggleMode", undefined], ["camera.toggleMode", undefined], ["camera.toggleMode", undefined]], name: "camera.mode", value: "rings", events: 3 },
    { fire: [["camera.setMode", "centers"], ["camera.toggleMode", undefined]], name: "camera.mode", value: "rings", events: 2 },
    { fire: [["camera.toggleOverlay", undefined]], name: "camera.overlay", value: true, events: 1 },
    { fire: [["setBgClr", { r: 1, g: 0.5, b: 0, a: 0.2 }]], name: "bgClr", value: { r: 1, g: 0.5, b: 0, a: 1 }, events: 1 },
    { fire: [["setSelectedClr", { r: 1, g: 0, b: 0, a: 0.3 }]], name: "selectedClr", value: { r: 1, g: 0, b: 0, a: 0.3 }, events: 1 },
    { fire: [["grid.setVisible", false]], name: "grid.visible", value: false, events: 1 },
  ];
  test.each(cases)("$fire gives $name $value", ({ fire, name, value, events: count }) => {
    const events = new EditorEvents();
    bindViewOptions(events);
    const seen = vi.fn();
    events.on(name, seen);
    for (const [event, arg] of fire) events.fire(event, arg);
    expect(events.invoke(name)).toEqual(value);
    expect(seen).toHaveBeenCalledTimes(count);
  });
});

describe("camera", () => {
  const pose = { focus: [1, 2, 3] as [number, number, number], azimuth: 0, elevation: 0, distance: 10 };
  test.each([
    { name: "level, azimuth 0", pose, position: [1, 2, 13] },
    { name: "azimuth 90", pose: { ...pose, azimuth: 90 }, position: [11, 2, 3] },
    { name: "looking down 30 degrees", pose: { ...pose, elevation: -30 }, position: [1, 7, 3 + 10 * Math.cos(Math.PI / 6)] },
  ])("$name", ({ pose: given, position }) => {
    cameraPosition(given).forEach((v, i) => expect(v).toBeCloseTo(position[i]));
  });
  test("orbit clamps elevation and zoom keeps a positive distance", () => {
    expect(orbit(pose, 10, -200, 0).elevation).toBe(-89.9);
    expect(orbit(pose, 10, 0, 0).distance).toBeGreaterThan(0);
  });
  test("fly moves along the view", () => {
    fly(pose, 1, 0, 0, 2).focus.forEach((v, i) => expect(v).toBeCloseTo([1, 2, 1][i]));
    fly(pose, 0, 1, 1, 1).focus.forEach((v, i) => expect(v).toBeCloseTo([2, 3, 3][i]));
  });
  test("a sphere fills the field of view", () => {
    expect(focusDistance(1, 60)).toBeCloseTo(2);
    expect(focusDistance(0, 60)).toBeCloseTo(2);
  });
});
