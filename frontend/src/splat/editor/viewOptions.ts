// The editor's view options and camera modes: each "set" event clamps its
// value, stores it and fires the value's own event (which the screen's
// controls mirror); each value can also be read with invoke(name).
import type { EditorEvents } from "./events";

export type Rgba = { r: number; g: number; b: number; a: number };
export type CameraMode = "splat" | "rings" | "centers";
export type ControlMode = "orbit" | "fly";
export const TONEMAPPINGS = ["linear", "neutral", "aces", "aces2", "filmic", "hejl"] as const;
export type Tonemapping = (typeof TONEMAPPINGS)[number];

export interface ViewOptions {
  "camera.mode": CameraMode;
  "camera.overlay": boolean;
  "camera.controlMode": ControlMode;
  bgClr: Rgba;
  selectedClr: Rgba;
  unselectedClr: Rgba;
  lockedClr: Rgba;
  "camera.tonemapping": Tonemapping;
  "camera.fov": number;
  "view.bands": number;
  "camera.flySpeed": number;
  "camera.splatSize": number;
  "view.centersUseGaussianColor": boolean;
  "view.outlineSelection": boolean;
  "grid.visible": boolean;
  "camera.bound": boolean;
  "camera.showPoses": boolean;
}

export const defaultViewOptions = (): ViewOptions => ({
  "camera.mode": "splat",
  "camera.overlay": false,
  "camera.controlMode": "orbit",
  bgClr: { r: 0.1, g: 0.1, b: 0.1, a: 1 },
  selectedClr: { r: 1, g: 1, b: 0, a: 1 },
  unselectedClr: { r: 0, g: 0, b: 1, a: 0.5 },
  lockedClr: { r: 0, g: 0, b: 0, a: 0.05 },
  "camera.tonemapping": "linear",
  "camera.fov": 60,
  "view.bands": 3,
  "camera.flySpeed": 5,
  "camera.splatSize": 2,
  "view.centersUseGaussianColor": false,
  "view.outlineSelection": false,
  "grid.visible": true,
  "camera.bound": false,
  "camera.showPoses": false,
});

const clamp = (lo: number, hi: number) => (v: unknown) => Math.min(hi, Math.max(lo, Number(v)));
// The background is opaque; the other colours keep their alpha.
const color = (opaque: boolean) => (v: unknown) => {
  const c = v as Partial<Rgba>;
  return { r: Number(c.r ?? 0), g: Number(c.g ?? 0), b: Number(c.b ?? 0), a: opaque ? 1 : Number(c.a ?? 1) };
};
const oneOf = <T extends string>(values: readonly T[]) => (v: unknown, old: T) => (values.includes(v as T) ? (v as T) : old);

// set event -> [value name, how a given value is taken]
const SETTERS: Record<string, [keyof ViewOptions, (v: unknown, old: never) => unknown]> = {
  "camera.setMode": ["camera.mode", oneOf(["splat", "rings", "centers"])],
  "camera.setOverlay": ["camera.overlay", Boolean],
  "camera.setControlMode": ["camera.controlMode", oneOf(["orbit", "fly"])],
  setBgClr: ["bgClr", color(true)],
  setSelectedClr: ["selectedClr", color(false)],
  setUnselectedClr: ["unselectedClr", color(false)],
  setLockedClr: ["lockedClr", color(false)],
  "camera.setTonemapping": ["camera.tonemapping", oneOf(TONEMAPPINGS)],
  "camera.setFov": ["camera.fov", clamp(10, 120)],
  "view.setBands": ["view.bands", (v) => Math.round(clamp(0, 3)(v))],
  "camera.setFlySpeed": ["camera.flySpeed", clamp(0.1, 30)],
  "camera.setSplatSize": ["camera.splatSize", clamp(0, 10)],
  "view.setCentersUseGaussianColor": ["view.centersUseGaussianColor", Boolean],
  "view.setOutlineSelection": ["view.outlineSelection", Boolean],
  "grid.setVisible": ["grid.visible", Boolean],
  "camera.setBound": ["camera.bound", Boolean],
  "camera.setShowPoses": ["camera.showPoses", Boolean],
};

export function bindViewOptions(events: EditorEvents, options: ViewOptions = defaultViewOptions()): ViewOptions {
  const set = <K extends keyof ViewOptions>(name: K, value: ViewOptions[K]) => {
    if (JSON.stringify(options[name]) === JSON.stringify(value)) return;
    options[name] = value;
    events.fire(name, value);
  };
  for (const [event, [name, take]] of Object.entries(SETTERS)) {
    events.on(event, (value) => {
      const taken = take(value, options[name] as never);
      if (typeof taken === "number" && !Number.isFinite(taken)) return;
      set(name, taken as never);
    });
    events.function(name, () => options[name]);
  }
  events.on("camera.toggleMode", () => set("camera.mode", options["camera.mode"] === "rings" ? "splat" : "rings"));
  events.on("camera.toggleOverlay", () => set("camera.overlay", !options["camera.overlay"]));
  return options;
}
