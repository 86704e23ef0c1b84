// The splat editor's editing model: per loaded PLY splat its columns and a
// state byte per splat (SELECTED, LOCKED, DELETED), the selection tools over
// projected centres, delete, transforms of the selection, one undo history
// for all splats, the keyboard shortcuts and dirty tracking.
//
// Events fired: "tool.activated" (tool name or null), "edit.canUndo",
// "edit.canRedo", "splat.dirtyChanged" (key, dirty), "selection.changed"
// (number of selected splats). Events handled: "tool.rectSelection",
// "tool.lassoSelection", "tool.polygonSelection", "tool.brushSelection",
// "tool.move", "tool.rotate", "tool.scale", "tool.deactivate", "edit.undo",
// "edit.redo", "select.none", "select.delete".
//
// A splat is dirty when its number of deleted splats or its net number of
// transforms differs from when it was loaded or last saved; selecting never
// makes it dirty.
import type { EditorEvents } from "./events";
import { EditHistory, type EditStep } from "./history";
import { DELETED, type EditedSplat, LOCKED, type Mat4, SELECTED, transformSplats } from "./plySerializer";
import { type Shape, indicesInside } from "./selection";

export const SELECTION_TOOLS = ["rectSelection", "lassoSelection", "polygonSelection", "brushSelection"] as const;
export const TRANSFORM_TOOLS = ["move", "rotate", "scale"] as const;
export type ToolName = (typeof SELECTION_TOOLS)[number] | (typeof TRANSFORM_TOOLS)[number];
export type SelectMode = "set" | "add" | "remove";

// What the editor needs of the scene.
export interface EditorScene {
  // Screen positions of the splat's centres (see projectCenters), or null
  // when it is not shown.
  project(key: string): Float32Array | null;
  // The splat's state (colours) or its geometry changed.
  refresh(key: string, what: "state" | "geometry"): void;
}

export class EditableSplat {
  readonly state: Uint8Array;
  deleted = 0;
  moves = 0;
  saved = { deleted: 0, moves: 0 };
  reported = false;

  constructor(readonly key: string, readonly data: EditedSplat) {
    this.state = data.state ?? new Uint8Array(data.count);
    data.state = this.state;
  }

  get dirty(): boolean {
    return this.deleted !== this.saved.deleted || this.moves !== this.saved.moves;
  }

  indicesWith(bit: number): number[] {
    const found: number[] = [];
    for (let i = 0; i < this.state.length; i++) if (this.state[i] & bit) found.push(i);
    return found;
  }
}

// The columns a transform changes.
const movedColumns = (props: Record<string, Float32Array>) =>
  Object.keys(props).filter((n) => /^(x|y|z|rot_\d|scale_\d|f_rest_\d+)$/.test(n));
const rows = (splat: EditableSplat, names: string[], indices: number[]) =>
  names.map((n) => Float32Array.from(indices, (i) => splat.data.props[n][i]));
const putRows = (splat: EditableSplat, names: string[], indices: number[], values: Float32Array[]) =>
  names.forEach((n, k) => indices.forEach((i, j) => (splat.data.props[n][i] = values[k][j])));

interface OwnedStep extends EditStep {
  keys: string[];
}

export class SplatEditor {
  readonly history: EditHistory;
  private readonly splats = new Map<string, EditableSplat>();
  private active: ToolName | null = null;
  enabled = false;

  constructor(readonly events: EditorEvents, private readonly scene: EditorScene) {
    this.history = new EditHistory(events);
    for (const tool of [...SELECTION_TOOLS, ...TRANSFORM_TOOLS]) events.on(`tool.${tool}`, () => this.activate(tool));
    events.on("tool.deactivate", () => this.activate(null));
    events.on("edit.undo", () => this.history.undo());
    events.on("edit.redo", () => this.history.redo());
    events.on("select.none", () => this.selectNone());
    events.on("select.delete", () => this.deleteSelection());
    events.function("tool.active", () => this.active);
  }

  get tool(): ToolName | null {
    return this.active;
  }

  add(key: string, data: EditedSplat): EditableSplat {
    this.remove(key);
    const splat = new EditableSplat(key, data);
    this.splats.set(key, splat);
    return splat;
  }

  remove(key: string): void {
    const splat = this.splats.get(key);
    if (!splat) return;
    this.splats.delete(key);
    this.history.forget((step) => (step as OwnedStep).keys.includes(key));
    if (splat.reported) this.events.fire("splat.dirtyChanged", key, false);
    this.tellSelection();
  }

  get(key: string): EditableSplat | undefined {
    return this.splats.get(key);
  }

  // The splat's present state becomes its saved one.
  markSaved(key: string): void {
    const splat = this.splats.get(key);
    if (!splat) return;
    splat.saved = { deleted: splat.deleted, moves: splat.moves };
    this.tellDirty([key]);
  }

  activate(tool: ToolName | null): void {
    if (tool !== null && !this.enabled) return;
    if (this.active === tool) return;
    this.active = tool;
    this.events.fire("tool.activated", tool);
  }

  selectedCount(): number {
    let n = 0;
    for (const s of this.splats.values()) n += s.indicesWith(SELECTED).length;
    return n;
  }

  // Selects the splats whose centres fall inside any of `shapes` (not
  // deleted, not locked) by `mode`: one undo step when anything changes.
  select(shapes: Shape | Shape[], mode: SelectMode = "set"): void {
    const list = Array.isArray(shapes) ? shapes : [shapes];
    const changes: { splat: EditableSplat; indices: number[] }[] = [];
    for (const splat of this.splats.values()) {
      const screen = this.scene.project(splat.key);
      if (!screen) continue;
      const hit = new Uint8Array(splat.state.length);
      for (const shape of list) for (const i of indicesInside(shape, screen)) hit[i] = 1;
      const indices: number[] = [];
      for (let i = 0; i < splat.state.length; i++) {
        const s = splat.state[i];
        if (s & (DELETED | LOCKED)) continue;
        const want = mode === "set" ? hit[i] === 1 : mode === "add" ? hit[i] === 1 || (s & SELECTED) !== 0 : hit[i] === 0 && (s & SELECTED) !== 0;
        if (want !== ((s & SELECTED) !== 0)) indices.push(i);
      }
      if (indices.length > 0) changes.push({ splat, indices });
    }
    this.flipSelection(changes);
  }

  selectNone(): void {
    this.flipSelection([...this.splats.values()].map((splat) => ({ splat, indices: splat.indicesWith(SELECTED) })).filter((c) => c.indices.length > 0));
  }

  private flipSelection(changes: { splat: EditableSplat; indices: number[] }[]): void {
    if (changes.length === 0) return;
    const flip = () => {
      for (const { splat, indices } of changes) {
        for (const i of indices) splat.state[i] ^= SELECTED;
        this.scene.refresh(splat.key, "state");
      }
      this.tellSelection();
    };
    flip();
    this.history.add({ name: "select", keys: changes.map((c) => c.splat.key), redo: flip, undo: flip } as OwnedStep);
  }

  // Deletes the selected splats: one undo step.
  deleteSelection(): void {
    const changes = [...this.splats.values()].map((splat) => ({ splat, indices: splat.indicesWith(SELECTED) })).filter((c) => c.indices.length > 0);
    if (changes.length === 0) return;
    const apply = (deleting: boolean) => {
      for (const { splat, indices } of changes) {
        for (const i of indices) splat.state[i] = deleting ? (splat.state[i] & ~SELECTED) | DELETED : (splat.state[i] & ~DELETED) | SELECTED;
        splat.deleted += deleting ? indices.length : -indices.length;
        this.scene.refresh(splat.key, "state");
      }
      this.tellSelection();
      this.tellDirty(changes.map((c) => c.splat.key));
    };
    apply(true);
    this.history.add({ name: "delete", keys: changes.map((c) => c.splat.key), redo: () => apply(true), undo: () => apply(false) } as OwnedStep);
  }

  // Moves the selected splats of each splat by its matrix (in that splat's
  // file frame): one undo step.
  transformSelection(matrices: Map<string, Mat4>): void {
    const changes: { splat: EditableSplat; indices: number[]; names: string[]; before: Float32Array[]; after: Float32Array[] }[] = [];
    for (const [key, m] of matrices) {
      const splat = this.splats.get(key);
      if (!splat) continue;
      const indices = splat.indicesWith(SELECTED);
      if (indices.length === 0) continue;
      const names = movedColumns(splat.data.props);
      const before = rows(splat, names, indices);
      transformSplats(splat.data, m, indices);
      changes.push({ splat, indices, names, before, after: rows(splat, names, indices) });
    }
    if (changes.length === 0) return;
    const apply = (forward: boolean) => {
      for (const c of changes) {
        putRows(c.splat, c.names, c.indices, forward ? c.after : c.before);
        c.splat.moves += forward ? 1 : -1;
        this.scene.refresh(c.splat.key, "geometry");
      }
      this.tellDirty(changes.map((c) => c.splat.key));
    };
    for (const c of changes) {
      c.splat.moves++;
      this.scene.refresh(c.splat.key, "geometry");
    }
    this.tellDirty(changes.map((c) => c.splat.key));
    this.history.add({ name: "transform", keys: changes.map((c) => c.splat.key), redo: () => apply(true), undo: () => apply(false) } as OwnedStep);
  }

  // The keyboard shortcuts; true when the key was one of them.
  handleKey(e: { key: string; ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean }): boolean {
    if (!this.enabled) return false;
    const command = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (command && key === "z") this.history[e.shiftKey ? "redo" : "undo"]();
    else if (command && key === "y") this.history.redo();
    else if (command) return false;
    else if (key === "delete" || key === "backspace") this.deleteSelection();
    else if (key === "escape") this.activate(null);
    else if (KEY_TOOLS[key]) this.activate(KEY_TOOLS[key]);
    else return false;
    return true;
  }

  private tellSelection(): void {
    this.events.fire("selection.changed", this.selectedCount());
  }

  private tellDirty(keys: string[]): void {
    for (const key of new Set(keys)) {
      const splat = this.splats.get(key);
      if (!splat || splat.reported === splat.dirty) continue;
      splat.reported = splat.dirty;
      this.events.fire("splat.dirtyChanged", key, splat.dirty);
    }
  }
}

export const KEY_TOOLS: Record<string, ToolName> = {
  r: "rectSelection",
  l: "lassoSelection",
  p: "polygonSelection",
  b: "brushSelection",
  "1": "move",
  "2": "rotate",
  "3": "scale",
};
