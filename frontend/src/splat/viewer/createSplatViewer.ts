// The bridge object between the splat screen and the editor on the 3D
// engine: PLY splats read by the loader pool and built from their columns,
// compressed and streamed views loaded natively by the engine, their
// placement, overlay, hidden cores and levels of detail, and framing.
import * as pc from "playcanvas";
import { EditorEvents } from "../editor/events";
import { attachSelectionGestures } from "../editor/gestures";
import { DELETED, LOCKED, SELECTED, invertAffine, multiply, serializePly } from "../editor/plySerializer";
import { projectCenters } from "../editor/selection";
import { SplatEditor, TRANSFORM_TOOLS } from "../editor/splatEditor";
import { bindViewOptions, type ViewOptions } from "../editor/viewOptions";
import { type CameraPose, cameraPosition, focusPose, fly, orbit, INITIAL_AZIMUTH } from "../editor/camera";
import { assetUrl, createLoaderPool } from "../loader/createLoaderPool";
import type { SplatLoaderPool } from "../loader/SplatLoaderPool";
import type { LoadPhase, ParsedSplat } from "../loader/plyReader";
import { streamModifier } from "./streamModifier";
import { LoadTiming } from "./loadTiming";
import { overlayLines } from "./overlay";
import { type LineArrays, TONEMAP_CONSTANTS, boundLines, gridLines, gridSize, modeChunks, shBandsDrawn, shownMode, worldPerPixel } from "./viewEffects";
import { type Bound, FRAME_ELEVATION, PlacementBook, type Vec3, lodLogLine, lodUpdateDistance, overviewFocus, tileSize, toEngineAxis } from "./placement";
import { createSelectionOutline, selectedColumns } from "./outline";
import { poseLines } from "./poses";
import { type CameraSet, type CoreBounds, type OverlayTile, type SplatPartition, lodDistances } from "./scenePlan";

export const REQUIRED_PROPS = ["x", "y", "z", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3", "f_dc_0", "f_dc_1", "f_dc_2", "opacity"];

// Why a file cannot be shown as an editable PLY splat, or null.
export function unreadableReason(path: string): string | null {
  const name = path.split(/[\\/]/).pop()!.toLowerCase();
  if (name.endsWith(".ply")) return null;
  if (name === "lod-meta.json") return `Cannot open ${path}: a streamed SOG (lod-meta.json) is view-only; edit its tiles instead`;
  if (name.endsWith(".sog") || name === "meta.json") return `Cannot open ${path}: SOG is view-only; edit the PLY it was made from instead`;
  return `Cannot open ${path}: unrecognized splat format`;
}

export function missingProps(data: ParsedSplat): string | null {
  const missing = REQUIRED_PROPS.filter((name) => !(name in data.props));
  return missing.length === 0 ? null : `This file does not contain gaussian splatting data. The following properties are missing: ${missing.join(", ")}`;
}

export interface ViewSplat {
  entity: pc.Entity;
  asset: pc.Asset;
  streamed: boolean;
  bound: Bound;
  localBound: Bound;
  visible: boolean;
  hidden: { partition: SplatPartition | null; cores: CoreBounds[] };
  overlay: { partition: SplatPartition | null; tiles: OverlayTile[]; version: number };
  lodUnit: number | null;
  changes: number;
}

interface LoadedSplat {
  entity: pc.Entity;
  asset: pc.Asset;
  bound: Bound;
  sourceTransform: pc.Mat4;
  data: ParsedSplat;
  // What the engine draws: the columns of `data`, but the colours and
  // opacities of the display columns, which show the editor's state.
  display: pc.GSplatData;
  displayColumns: Record<string, Float32Array>;
}

const SH_C0 = 0.28209479177387814;
const CENTRE_COLOUR = [0.9, 0.9, 0.9];
const COLOUR_COLUMNS = ["f_dc_0", "f_dc_1", "f_dc_2", "opacity"];

export interface SplatViewer {
  events: EditorEvents;
  options: ViewOptions;
  loadSplat(path: string, key: string, onProgress?: (phase: LoadPhase, loaded: number, total: number) => void, placementKey?: string): Promise<void>;
  removeSplat(key: string): void;
  // The editor on the loaded PLY splats.
  editor: SplatEditor;
  // Turns the tools, shortcuts and gizmos on or off.
  setEditing(on: boolean): void;
  // The splat's PLY bytes with its edits (see serializePly).
  serializeSplat(key: string): { name: string; bytes: Uint8Array };
  getLoadedSplatKeys(): string[];
  loadView(key: string, path: string, options: { streamed: boolean; revision: number; placementKey?: string }): Promise<void>;
  removeView(key: string): void;
  setViewVisible(key: string, visible: boolean): void;
  setViewHiddenCores(key: string, partition: SplatPartition | null, cores: CoreBounds[]): void;
  setViewCoreOverlay(key: string, partition: SplatPartition | null, overlay: OverlayTile[]): void;
  setViewLodUnit(key: string, unit: number | null): void;
  setFullDetail(on: boolean): void;
  // The segments' camera poses, each drawn (while the option is on) in the
  // frame and placement of the splat under its placement key.
  setCameraPoses(sets: CameraSet[]): void;
  clearPlacement(key: string): void;
  frameOverview(): boolean;
  clearAllSplats(): void;
  destroy(): void;
}

// A partition given in the model frame, in the engine's frame.
const enginePartition = (p: SplatPartition): SplatPartition => ({ axes: p.axes.map(toEngineAxis), up: toEngineAxis(p.up) });

const boundOf = (aabb: pc.BoundingBox): Bound => ({
  center: [aabb.center.x, aabb.center.y, aabb.center.z],
  halfExtents: [aabb.halfExtents.x, aabb.halfExtents.y, aabb.halfExtents.z],
});
const worldBound = (local: pc.BoundingBox, entity: pc.Entity) => {
  const box = new pc.BoundingBox();
  box.setFromTransformedAabb(local, entity.getWorldTransform());
  return boundOf(box);
};

// Serialises promises per key.
class KeyedQueue {
  private readonly tails = new Map<string, Promise<unknown>>();
  run<T>(key: string, job: () => Promise<T>): Promise<T> {
    const next = (this.tails.get(key) ?? Promise.resolve()).then(job, job);
    this.tails.set(key, next.catch(() => undefined));
    return next;
  }
}

export async function createSplatViewer(canvas: HTMLCanvasElement, container: HTMLElement, _toolsContainer?: HTMLElement): Promise<SplatViewer> {
  const app = new pc.Application(canvas, {
    mouse: new pc.Mouse(canvas),
    keyboard: new pc.Keyboard(window),
    graphicsDeviceOptions: { antialias: false, preserveDrawingBuffer: true, devicePixelRatio: false },
  });
  app.setCanvasFillMode(pc.FILLMODE_NONE);
  app.setCanvasResolution(pc.RESOLUTION_AUTO);
  const resize = () => app.resizeCanvas(Math.max(1, container.clientWidth), Math.max(1, container.clientHeight));
  const observer = new ResizeObserver(resize);
  observer.observe(container);
  resize();

  const events = new EditorEvents();
  const options = bindViewOptions(events);
  const pool: SplatLoaderPool = createLoaderPool();
  const placements = new PlacementBook();
  const splats = new Map<string, LoadedSplat>();
  const views = new Map<string, ViewSplat>();
  const generations = new Map<string, number>();
  const loadsInFlight = new Map<string, { path: string; done: Promise<void> }>();
  const splatQueue = new KeyedQueue();
  const viewQueue = new KeyedQueue();
  const generation = (key: string) => generations.get(key) ?? 0;
  const advance = (key: string) => generations.set(key, generation(key) + 1);

  const editor = new SplatEditor(events, {
    project: (key) => {
      const splat = splats.get(key);
      if (!splat || !splat.entity.enabled) return null;
      const cam = camera.camera!;
      const mvp = new pc.Mat4().mul2(cam.projectionMatrix, cam.viewMatrix).mul(splat.entity.getWorldTransform());
      const { x, y, z } = splat.data.props;
      return projectCenters(x, y, z, splat.data.count, mvp.data, container.clientWidth, container.clientHeight);
    },
    refresh: (key, what) => {
      const splat = splats.get(key);
      if (!splat) return;
      if (what === "geometry") {
        paintState(key, splat);
        rebuildResource(splat);
      } else {
        repaint(key, splat);
      }
      showOutline(key, splat);
      placeGizmo();
    },
  });
  const stopGestures = attachSelectionGestures(container, editor);
  const onKey = (e: KeyboardEvent) => {
    const target = e.target as HTMLElement | null;
    if (target && (target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName))) return;
    if (editor.handleKey(e)) e.preventDefault();
  };
  window.addEventListener("keydown", onKey);

  const camera = new pc.Entity("camera");
  camera.addComponent("camera", { fov: options["camera.fov"], nearClip: 0.01, farClip: 10000 });
  const gizmoLayer = pc.Gizmo.createLayer(app);
  camera.camera!.layers = [...camera.camera!.layers, gizmoLayer.id];
  app.root.addChild(camera);
  const outline = createSelectionOutline(app, camera, gizmoLayer);
  outline.setColour(options.selectedClr);
  events.on("selectedClr", () => outline.setColour(options.selectedClr));

  // The transform gizmos act on a pivot at the centre of the selection; a
  // finished drag moves the selected splats by the pivot's change.
  const pivot = new pc.Entity("selection pivot");
  app.root.addChild(pivot);
  const gizmos = {
    move: new pc.TranslateGizmo(camera.camera!, gizmoLayer),
    rotate: new pc.RotateGizmo(camera.camera!, gizmoLayer),
    scale: new pc.ScaleGizmo(camera.camera!, gizmoLayer),
  };
  gizmos.scale.uniform = true;
  let gizmoStart: pc.Mat4 | null = null;
  let gizmoDragging = false;
  const selectionCentre = (): pc.Vec3 | null => {
    const sum = new pc.Vec3();
    let n = 0;
    for (const [key, splat] of splats) {
      const state = editor.get(key)?.state;
      if (!state) continue;
      const world = splat.entity.getWorldTransform();
      const { x, y, z } = splat.data.props;
      const p = new pc.Vec3();
      for (let i = 0; i < state.length; i++) {
        if (!(state[i] & SELECTED)) continue;
        world.transformPoint(p.set(x[i], y[i], z[i]), p);
        sum.add(p);
        n++;
      }
    }
    return n === 0 ? null : sum.mulScalar(1 / n);
  };
  const placeGizmo = () => {
    const tool = editor.tool;
    const centre = tool && (TRANSFORM_TOOLS as readonly string[]).includes(tool) ? selectionCentre() : null;
    for (const [name, gizmo] of Object.entries(gizmos)) {
      if (name === tool && centre) {
        pivot.setPosition(centre);
        pivot.setEulerAngles(0, 0, 0);
        pivot.setLocalScale(1, 1, 1);
        gizmo.attach([pivot]);
      } else {
        gizmo.detach();
      }
    }
  };
  for (const [name, gizmo] of Object.entries(gizmos)) {
    gizmo.on(pc.TransformGizmo.EVENT_TRANSFORMSTART, () => {
      gizmoDragging = true;
      gizmoStart = pivot.getWorldTransform().clone();
    });
    gizmo.on(pc.TransformGizmo.EVENT_TRANSFORMEND, () => {
      gizmoDragging = false;
      if (!gizmoStart) return;
      let change = multiply(pivot.getWorldTransform().data, invertAffine(gizmoStart.data));
      if (name === "scale") {
        // Uniform about the pivot: the gizmo's mean factor.
        const c = pivot.getPosition();
        const k = Math.cbrt(Math.abs(pivot.getLocalScale().x * pivot.getLocalScale().y * pivot.getLocalScale().z));
        change = [k, 0, 0, 0, 0, k, 0, 0, 0, 0, k, 0, c.x * (1 - k), c.y * (1 - k), c.z * (1 - k), 1];
      }
      gizmoStart = null;
      const matrices = new Map<string, number[]>();
      for (const [key, splat] of splats) {
        const world = splat.entity.getWorldTransform().data;
        matrices.set(key, multiply(invertAffine(world), multiply(change, world)));
      }
      editor.transformSelection(matrices);
      placeGizmo();
    });
  }
  events.on("tool.activated", () => placeGizmo());

  let pose: CameraPose = focusPose([0, 0, 0], 5, options["camera.fov"]);
  const applyBackground = () => {
    const c = options.bgClr;
    camera.camera!.clearColor = new pc.Color(c.r, c.g, c.b, 1);
  };
  applyBackground();
  events.on("bgClr", applyBackground);
  events.on("camera.fov", (fov) => (camera.camera!.fov = Number(fov)));
  const applyTonemapping = () => (camera.camera!.toneMapping = TONEMAP_CONSTANTS[options["camera.tonemapping"]]);
  applyTonemapping();
  events.on("camera.tonemapping", applyTonemapping);

  // The camera mode and SH bands act on the material of each splat drawn
  // on its own (the PLY splats and compressed views). Streamed views share
  // the engine's scene-wide material, which takes the mode's fragment
  // chunk; their SH bands and the centres' size and colour act through
  // each view's work-buffer modifier.
  const applyLook = (entity: pc.Entity) => {
    const gsplat = entity.gsplat;
    const material = gsplat?.material;
    if (!gsplat || !material) return;
    const { vs, ps } = modeChunks(mode());
    for (const [name, code] of [["gsplatModifyVS", vs], ["gsplatModifyPS", ps]] as const) {
      const chunks = material.getShaderChunks(pc.SHADERLANGUAGE_GLSL);
      if (code) chunks.set(name, code);
      else chunks.delete(name);
    }
    const carried = (gsplat.resource as { shBands?: number } | null)?.shBands ?? 0;
    material.setDefine("SH_BANDS", String(shBandsDrawn(options["view.bands"], carried)));
    material.update();
  };
  const mode = () => shownMode(options["camera.mode"], options["camera.overlay"]);
  const drawnAlone = () => [...[...splats.values()].map((s) => s.entity), ...[...views.values()].filter((v) => !v.streamed).map((v) => v.entity)];
  const applyStreamLook = () => {
    const material = app.scene.gsplat.material;
    const chunks = material.getShaderChunks(pc.SHADERLANGUAGE_GLSL);
    const { ps } = modeChunks(mode());
    if (ps) chunks.set("gsplatModifyPS", ps);
    else chunks.delete("gsplatModifyPS");
    material.update();
    for (const view of views.values()) applyModifier(view);
  };
  for (const name of ["camera.mode", "camera.overlay", "view.bands"]) {
    events.on(name, () => {
      drawnAlone().forEach(applyLook);
      applyStreamLook();
    });
  }
  // Centre dots keep a size on screen: their world size follows the
  // distance to the focus.
  const setCentreParameters = () => {
    if (mode() !== "centers") return;
    const size = options["camera.splatSize"] * worldPerPixel(pose.distance, options["camera.fov"], container.clientHeight);
    const parameters: [string, number | number[]][] = [
      ["centreWorldSize", size],
      ["centreGaussianColour", options["view.centersUseGaussianColor"] ? 1 : 0],
      ["centreColour", CENTRE_COLOUR],
    ];
    for (const entity of drawnAlone()) {
      const material = entity.gsplat?.material;
      if (material) for (const [name, value] of parameters) material.setParameter(name, value);
    }
    // A stream's parameters are set only when they change, as each change
    // has the engine fill its work buffer again.
    for (const view of views.values()) {
      const gsplat = view.entity.gsplat;
      if (!view.streamed || !gsplat) continue;
      for (const [name, value] of parameters) if (JSON.stringify(gsplat.getParameter(name)) !== JSON.stringify(value)) gsplat.setParameter(name, value);
    }
  };
  let cameraSets: CameraSet[] = [];
  // The glyph lines of each set at the offset they were made for.
  const poseGlyphs = new WeakMap<CameraSet, { offset: Vec3; lines: LineArrays }>();
  const drawLineArrays = (lines: LineArrays, depthTest: boolean) => {
    if (lines.positions.length > 0) app.drawLineArrays(lines.positions, lines.colours, depthTest, depthTest ? undefined : gizmoLayer);
  };
  const sceneBounds = () => [...[...splats.values()].map((s) => s.bound), ...[...views.values()].filter((v) => v.visible).map((v) => v.bound)];
  const drawGuides = () => {
    const bounds = sceneBounds();
    if (options["grid.visible"]) {
      const { half, step } = gridSize(bounds);
      drawLineArrays(gridLines(half, step), true);
    }
    if (options["camera.bound"]) drawLineArrays(boundLines(bounds), false);
    if (options["camera.showPoses"]) {
      for (const set of cameraSets) {
        const offset = placements.offsetOf(set.placementKey);
        if (!offset) continue;
        let drawn = poseGlyphs.get(set);
        if (!drawn || drawn.offset !== offset) poseGlyphs.set(set, (drawn = { offset, lines: poseLines(set.poses, set.size, offset) }));
        drawLineArrays(drawn.lines, false);
      }
    }
  };

  // Camera control: drag to orbit, wheel to zoom, W/A/S/D/Q/E to fly.
  let drag: { x: number; y: number } | null = null;
  const onDown = (e: PointerEvent) => (drag = { x: e.clientX, y: e.clientY });
  const onMove = (e: PointerEvent) => {
    if (!drag) return;
    if (gizmoDragging) {
      drag = { x: e.clientX, y: e.clientY };
      return;
    }
    pose = orbit(pose, -(e.clientX - drag.x) * 0.3, -(e.clientY - drag.y) * 0.3);
    drag = { x: e.clientX, y: e.clientY };
  };
  const onUp = () => (drag = null);
  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    pose = orbit(pose, 0, 0, Math.exp(e.deltaY * 0.001));
  };
  canvas.addEventListener("pointerdown", onDown);
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", onUp);
  canvas.addEventListener("wheel", onWheel, { passive: false });

  const fullDetail = { on: false, engineDefault: app.scene.gsplat.lodRangeMax };
  const engineUpdateDistance = app.scene.gsplat.lodUpdateDistance;

  app.on("update", (dt: number) => {
    if (options["camera.controlMode"] === "fly") {
      const k = app.keyboard!;
      const axis = (plus: number, minus: number) => (k.isPressed(plus) ? 1 : 0) - (k.isPressed(minus) ? 1 : 0);
      const f = axis(pc.KEY_W, pc.KEY_S);
      const r = axis(pc.KEY_D, pc.KEY_A);
      const u = axis(pc.KEY_E, pc.KEY_Q);
      if (f || r || u) pose = fly(pose, f, r, u, options["camera.flySpeed"] * dt);
    }
    const [x, y, z] = cameraPosition(pose);
    camera.setPosition(x, y, z);
    camera.lookAt(new pc.Vec3(...pose.focus));
    setCentreParameters();
    outline.update();
    drawGuides();
    for (const view of views.values()) {
      if (!view.streamed || !view.overlay.partition || view.overlay.tiles.length === 0) continue;
      const world = view.entity.getWorldTransform();
      for (const line of overlayLines(view.localBound, enginePartition(view.overlay.partition), view.overlay.tiles)) {
        const from = world.transformPoint(new pc.Vec3(...line.from));
        const to = world.transformPoint(new pc.Vec3(...line.to));
        app.drawLine(from, to, new pc.Color(...line.colour), false, gizmoLayer);
      }
    }
  });
  app.start();

  const place = (entity: pc.Entity, placementKey: string, itemKey: string, local: pc.BoundingBox) => {
    const offset = placements.place(placementKey, itemKey, worldBound(local, entity));
    entity.setLocalPosition(...offset);
  };
  const release = (key: string) => placements.release(key);
  const nextFrames = () =>
    new Promise<void>((resolve) => {
      let frames = 0;
      const tick = () => {
        if (++frames >= 2) {
          app.off("frameend", tick);
          resolve();
        }
      };
      app.on("frameend", tick);
    });

  // Takes an item of a key out of the scene and forgets its placement.
  const unload = (key: string, item: { entity: pc.Entity; asset: pc.Asset }) => {
    item.entity.destroy();
    app.assets.remove(item.asset);
    item.asset.unload();
    release(key);
  };
  const dropSplat = (key: string) => {
    const current = splats.get(key);
    if (!current) return;
    splats.delete(key);
    outline.setSelection(key, null, null);
    editor.remove(key);
    placeGizmo();
    unload(key, current);
  };

  // The display colours: deleted splats fully transparent, selected and
  // locked ones mixed with their colour (selected ones keep theirs while
  // the selection is outlined), the others with the unselected colour
  // while the splat has a selection.
  const paintState = (key: string, splat: LoadedSplat) => {
    const state = editor.get(key)?.state;
    const { props, count } = splat.data;
    const out = splat.displayColumns;
    const anySelected = !!state && state.some((s) => (s & SELECTED) !== 0);
    const tints = [
      [SELECTED, options.selectedClr, options["view.outlineSelection"] ? 0 : 0.6],
      [LOCKED, options.lockedClr, 1],
    ] as const;
    for (let i = 0; i < count; i++) {
      const s = state ? state[i] : 0;
      out.opacity[i] = s & DELETED ? -100 : props.opacity[i];
      const tint = tints.find(([bit]) => s & bit);
      const colour = tint ? tint[1] : anySelected ? options.unselectedClr : null;
      const amount = colour ? colour.a * (tint ? tint[2] : 1) : 0;
      for (const [c, channel] of (["r", "g", "b"] as const).entries()) {
        const name = `f_dc_${c}`;
        const base = 0.5 + SH_C0 * props[name][i];
        out[name][i] = amount === 0 ? props[name][i] : ((1 - amount) * base + amount * (colour as Record<string, number>)[channel] - 0.5) / SH_C0;
      }
    }
  };
  const displayData = (data: ParsedSplat, columns: Record<string, Float32Array>) =>
    new pc.GSplatData([
      {
        name: "vertex",
        count: data.count,
        properties: Object.entries(data.props).map(([prop, storage]) => ({ type: "float", name: prop, storage: columns[prop] ?? storage, byteSize: 4 })),
      },
    ]);
  // A new engine resource from the splat's present columns (after a move).
  const rebuildResource = (splat: LoadedSplat) => {
    splat.display = displayData(splat.data, splat.displayColumns);
    const resource = new pc.GSplatResource(app.graphicsDevice, splat.display);
    const asset = new pc.Asset(splat.asset.name, "gsplat", { url: "", filename: splat.asset.name });
    asset.resource = resource;
    asset.loaded = true;
    app.assets.add(asset);
    splat.entity.removeComponent("gsplat");
    splat.entity.addComponent("gsplat", { asset, unified: false });
    applyLook(splat.entity);
    app.assets.remove(splat.asset);
    splat.asset.unload();
    splat.asset = asset;
    splat.bound = worldBound(resource.aabb, splat.entity);
  };
  const repaint = (key: string, splat: LoadedSplat) => {
    paintState(key, splat);
    (splat.asset.resource as pc.GSplatResource).updateColorData(splat.display);
  };
  const showOutline = (key: string, splat: LoadedSplat) =>
    outline.setSelection(key, splat.entity, options["view.outlineSelection"] ? selectedColumns(splat.data, editor.get(key)?.state) : null);
  for (const name of ["selectedClr", "unselectedClr", "lockedClr", "view.outlineSelection"]) {
    events.on(name, () => {
      for (const [key, splat] of splats) {
        repaint(key, splat);
        if (name === "view.outlineSelection") showOutline(key, splat);
      }
    });
  }

  const loadSplat: SplatViewer["loadSplat"] = (path, key, onProgress, placementKey = key) => {
    const shared = loadsInFlight.get(key);
    if (shared && shared.path === path) return shared.done;
    const gen = generation(key);
    const done = splatQueue.run(key, async () => {
      dropSplat(key);
      const refusal = unreadableReason(path);
      if (refusal) throw new Error(refusal);
      const name = path.split(/[\\/]/).pop()!;
      const timing = new LoadTiming(name);
      const begin = performance.now();
      const data = await pool.load(path, "ply", { onProgress });
      timing.record("worker read and parse", begin);
      const missing = missingProps(data);
      if (missing) throw new Error(missing);
      if (generation(key) !== gen) return;
      const displayColumns = Object.fromEntries(COLOUR_COLUMNS.map((name) => [name, data.props[name].slice()]));
      const gsplatData = timing.step("building the data", () => displayData(data, displayColumns));
      const resource = timing.step("the engine's resource", () => new pc.GSplatResource(app.graphicsDevice, gsplatData));
      const asset = new pc.Asset(name, "gsplat", { url: "", filename: name });
      asset.resource = resource;
      asset.loaded = true;
      app.assets.add(asset);
      const entity = new pc.Entity(key);
      timing.step("the scene add", () => {
        entity.addComponent("gsplat", { asset, unified: false });
        applyLook(entity);
        entity.setLocalEulerAngles(-90, 0, 0);
        app.root.addChild(entity);
      });
      timing.step("the placement", () => place(entity, placementKey, key, resource.aabb));
      const sourceTransform = entity.getLocalTransform().clone();
      splats.set(key, { entity, asset, bound: worldBound(resource.aabb, entity), sourceTransform, data, display: gsplatData, displayColumns });
      editor.add(key, data);
      const framesBegin = performance.now();
      await nextFrames();
      timing.record("the first two frames", framesBegin);
      timing.finish();
    });
    loadsInFlight.set(key, { path, done });
    void done.finally(() => {
      if (loadsInFlight.get(key)?.done === done) loadsInFlight.delete(key);
    }).catch(() => undefined);
    return done;
  };

  const dropView = (key: string) => {
    const view = views.get(key);
    if (!view) return;
    views.delete(key);
    unload(key, view);
    updateLodDistance();
  };

  const tileSizes = new Map<string, number>();
  const updateLodDistance = () => {
    const sizes = [...views.keys()].map((key) => tileSizes.get(key)).filter((s): s is number => s !== undefined);
    app.scene.gsplat.lodUpdateDistance = lodUpdateDistance(sizes) ?? engineUpdateDistance;
  };
  const applyLod = (key: string, view: ViewSplat) => {
    if (!view.streamed) return;
    const axes = (view.overlay.partition?.axes ?? view.hidden.partition?.axes)?.map(toEngineAxis) ?? null;
    const { size, source } = tileSize(view.lodUnit, view.localBound, axes, Math.max(1, view.overlay.tiles.length));
    const distances = lodDistances(size);
    view.entity.gsplat!.lodDistances = distances;
    tileSizes.set(key, size);
    console.info(lodLogLine(size, source, distances));
    updateLodDistance();
  };
  // A streamed view's hidden cores and look, in its work-buffer modifier.
  const applyModifier = (view: ViewSplat) => {
    if (!view.streamed) return;
    const { partition, cores } = view.hidden;
    const hidden = partition && cores.length > 0
      ? { inverseWorld: view.entity.getWorldTransform().clone().invert().data, axes: partition.axes.map(toEngineAxis), cores }
      : null;
    view.entity.gsplat!.setWorkBufferModifier(streamModifier(hidden, { centres: mode() === "centers", bands: options["view.bands"] }));
  };

  const loadView: SplatViewer["loadView"] = (key, path, { streamed, revision, placementKey = key }) => {
    const gen = generation(key);
    return viewQueue.run(key, async () => {
      dropView(key);
      const name = path.split(/[\\/]/).pop()!;
      const timing = new LoadTiming(name);
      timing.note(streamed ? "streamed" : "compressed");
      const begin = performance.now();
      const asset = new pc.Asset(name, "gsplat", { url: `${assetUrl(path)}?v=${revision}`, filename: name });
      app.assets.add(asset);
      await new Promise<void>((resolve, reject) => {
        asset.once("load", () => resolve());
        asset.once("error", (error: unknown) => reject(new Error(`Could not load ${name}: ${String(error)}`)));
        app.assets.load(asset);
      }).catch((error) => {
        app.assets.remove(asset);
        throw error;
      });
      timing.record("the engine's resource", begin);
      if (generation(key) !== gen) {
        app.assets.remove(asset);
        asset.unload();
        return;
      }
      const entity = new pc.Entity(key);
      // The engine's views are written in its own frame (y up): no turn.
      entity.addComponent("gsplat", { asset, unified: streamed });
      if (!streamed) applyLook(entity);
      app.root.addChild(entity);
      const aabb = (asset.resource as { aabb?: pc.BoundingBox }).aabb ?? new pc.BoundingBox();
      place(entity, placementKey, key, aabb);
      const view: ViewSplat = {
        entity, asset, streamed, bound: worldBound(aabb, entity), localBound: boundOf(aabb), visible: true,
        hidden: { partition: null, cores: [] }, overlay: { partition: null, tiles: [], version: 0 }, lodUnit: null, changes: 0,
      };
      views.set(key, view);
      applyModifier(view);
      applyLod(key, view);
      const framesBegin = performance.now();
      await nextFrames();
      timing.record("the first two frames", framesBegin);
      timing.finish();
    });
  };

  const removeSplat = (key: string) => {
    advance(key);
    dropSplat(key);
  };
  const removeView = (key: string) => {
    advance(key);
    dropView(key);
    tileSizes.delete(key);
  };

  const frameOverview = () => {
    const focus = overviewFocus([...views.values()].map((v) => v.bound), [...splats.values()].map((s) => s.bound));
    if (!focus) return false;
    pose = focusPose(focus.center as Vec3, focus.radius, options["camera.fov"], INITIAL_AZIMUTH, FRAME_ELEVATION);
    return true;
  };
  events.on("camera.focus", () => {
    const focus = overviewFocus([...views.values()].map((v) => v.bound), []);
    if (focus) pose = focusPose(focus.center, focus.radius, options["camera.fov"], pose.azimuth, pose.elevation);
  });
  events.on("camera.reset", () => frameOverview());

  const clearAllSplats = () => {
    for (const key of [...splats.keys()]) removeSplat(key);
    for (const key of [...views.keys()]) removeView(key);
  };

  return {
    events,
    options,
    loadSplat,
    removeSplat,
    editor,
    setEditing: (on) => {
      editor.enabled = on;
      if (!on) {
        editor.activate(null);
        editor.selectNone();
      }
    },
    serializeSplat: (key) => {
      const splat = splats.get(key);
      const edits = editor.get(key);
      if (!splat || !edits) throw new Error(`No splat loaded for chunk ${key}`);
      // The file's frame is the one the splat was loaded in: the world
      // transform taken back through the source transform.
      const world = splat.entity.getWorldTransform().data;
      const source = splat.sourceTransform.data;
      const moved = world.some((v, i) => v !== source[i]);
      const result = serializePly(edits.data, moved ? multiply(invertAffine(source), world) : undefined);
      if (result.bytes.length === 0) throw new Error(`Serialization produced no output for chunk ${key}`);
      return result;
    },
    getLoadedSplatKeys: () => [...splats.keys()],
    loadView,
    removeView,
    setViewVisible: (key, visible) => {
      const view = views.get(key);
      if (!view) return;
      view.visible = visible;
      view.entity.enabled = visible;
      view.changes++;
    },
    setViewHiddenCores: (key, partition, cores) => {
      const view = views.get(key);
      if (!view) return;
      view.hidden = { partition, cores };
      applyModifier(view);
      view.changes++;
    },
    setViewCoreOverlay: (key, partition, overlay) => {
      const view = views.get(key);
      if (!view) return;
      view.overlay = { partition, tiles: overlay, version: view.overlay.version + 1 };
      view.changes++;
    },
    setViewLodUnit: (key, unit) => {
      const view = views.get(key);
      if (!view) return;
      view.lodUnit = unit;
      applyLod(key, view);
    },
    setFullDetail: (on) => {
      fullDetail.on = on;
      app.scene.gsplat.lodRangeMax = on ? 0 : fullDetail.engineDefault;
    },
    setCameraPoses: (sets) => (cameraSets = sets),
    clearPlacement: (key) => placements.clear(key),
    frameOverview,
    clearAllSplats,
    destroy: () => {
      clearAllSplats();
      pool.destroy();
      stopGestures();
      window.removeEventListener("keydown", onKey);
      for (const gizmo of Object.values(gizmos)) gizmo.destroy();
      outline.destroy();
      observer.disconnect();
      canvas.removeEventListener("pointerdown", onDown);
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      canvas.removeEventListener("wheel", onWheel);
      app.destroy();
    },
  };
}
