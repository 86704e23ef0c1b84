// What each toolbar button does, as steps: a button, a resume choice or a
// confirmed reset either opens the next dialog or launches a job. The store
// changes of a step (a cleared workflow step, an applied reset) are made
// here, before the launch reads the record.
import type { ProjectChunk } from "../../state/schemas/chunk";
import type { ResetAspect } from "../../state/segments";
import type { ApplicationStore } from "../../state/store";
import {
  cascadeOf,
  GEOREFERENCE_ASPECTS,
  isUnfinished,
  presentAspects,
  RECONSTRUCT_ASPECTS,
  WORKFLOW_STEP_FIELD,
  type DensifyOptions,
  type Workflow,
} from "../processing/model";
import { launchJob, selectedSegment, type LaunchContext } from "./launches";

// ---- Flags and enablement -------------------------------------------------

export interface SegmentFlags {
  single: boolean;
  georeferenced: boolean;
  reconstructed: boolean;
  dense: boolean;
  splatted: boolean;
  meshed: boolean;
  rasterizable: boolean;
}

export function segmentFlags(chunk: ProjectChunk | null): SegmentFlags {
  if (chunk === null) {
    return { single: false, georeferenced: false, reconstructed: false, dense: false, splatted: false, meshed: false, rasterizable: false };
  }
  const { reconstructionInfo: r, georeferenceInfo: g, splatInfo: s } = chunk;
  const geo = g.isGeoreferenced;
  return {
    single: true,
    georeferenced: geo,
    reconstructed: r.isReconstructed,
    dense: geo ? g.isDenseReconstructed : r.isDenseReconstructed,
    splatted: geo ? s.isGeoSplatted : s.isSplatted,
    meshed: geo ? g.isMeshed : r.isMeshed,
    rasterizable: geo && g.isDenseReconstructed,
  };
}

export const TOOLBAR_ACTIONS = [
  "addSegment",
  "reconstruct",
  "georeference",
  "splatify",
  "densify",
  "rasterize",
  "meshify",
  "export",
] as const;
export type ToolbarAction = (typeof TOOLBAR_ACTIONS)[number];

export function enabledActions(chunk: ProjectChunk | null, busy: boolean): Record<ToolbarAction, boolean> {
  const f = segmentFlags(chunk);
  const free = !busy;
  return {
    addSegment: free,
    reconstruct: f.single && free,
    georeference: f.reconstructed && free,
    splatify: f.reconstructed && free,
    densify: f.reconstructed && free,
    rasterize: f.rasterizable && free,
    meshify: f.single && f.dense && free,
    // The busy lock does not block an export.
    export: f.reconstructed,
  };
}

// ---- Dialogs and steps --------------------------------------------------------

export type ResetKind = "reconstruct" | "georeferenceRerun" | "georeferenceTransition" | "splat" | "densify" | "meshify";

export type ToolbarDialog =
  | { kind: "resume"; workflow: Workflow }
  | { kind: "reset"; reset: ResetKind }
  | { kind: "densifyOptions" }
  | { kind: "splatOptions" }
  | { kind: "orthophoto" }
  | { kind: "georeference" };

export type Step =
  | { kind: "open"; dialog: ToolbarDialog }
  | { kind: "launch"; job: "reconstruct" | "meshify" }
  | { kind: "launch"; job: "densify"; options: DensifyOptions }
  | { kind: "launch"; job: "orthophoto"; gsd: null }
  | { kind: "none" };

const open = (dialog: ToolbarDialog): Step => ({ kind: "open", dialog });
const resume = (workflow: Workflow) => open({ kind: "resume", workflow });
const reset = (kind: ResetKind) => open({ kind: "reset", reset: kind });
const NONE: Step = { kind: "none" };

// The aspects a reset removes (all of its list, present or not).
export function resetAspectsOf(kind: ResetKind, chunk: ProjectChunk): readonly ResetAspect[] {
  switch (kind) {
    case "reconstruct":
      return RECONSTRUCT_ASPECTS;
    case "georeferenceRerun":
    case "georeferenceTransition":
      return GEOREFERENCE_ASPECTS;
    case "splat":
      return cascadeOf(chunk, "splat");
    case "densify":
      return cascadeOf(chunk, "dense");
    case "meshify":
      return cascadeOf(chunk, "mesh");
  }
}

// What the reset dialog lists: the aspects of the reset that are present.
export const resetListOf = (kind: ResetKind, chunk: ProjectChunk) => presentAspects(chunk, resetAspectsOf(kind, chunk));

type Store = { getState(): ApplicationStore };
const segment = (store: Store) => selectedSegment(store.getState());

function georeferenceStep(store: Store, chunk: ProjectChunk): Step {
  if (chunk.georeferenceInfo.isGeoreferenced) return reset("georeferenceRerun");
  if (presentAspects(chunk, GEOREFERENCE_ASPECTS).length > 0) return reset("georeferenceTransition");
  store.getState().applyResetAspectsToProjectChunk(chunk.chunkId, GEOREFERENCE_ASPECTS);
  return open({ kind: "georeference" });
}

// A click on a job button (the caller checks that it is enabled).
export function clickStep(action: ToolbarAction, store: Store): Step {
  const chunk = segment(store);
  if (chunk === null) return NONE;
  const f = segmentFlags(chunk);
  switch (action) {
    case "reconstruct":
      if (isUnfinished(chunk, "reconstruction")) return resume("reconstruction");
      return f.reconstructed ? reset("reconstruct") : { kind: "launch", job: "reconstruct" };
    case "georeference":
      return georeferenceStep(store, chunk);
    case "splatify":
      return f.splatted ? reset("splat") : open({ kind: "splatOptions" });
    case "densify":
      if (isUnfinished(chunk, "densify")) return resume("densify");
      return f.dense ? reset("densify") : open({ kind: "densifyOptions" });
    case "rasterize":
      return isUnfinished(chunk, "orthophoto") ? resume("orthophoto") : open({ kind: "orthophoto" });
    case "meshify":
      if (isUnfinished(chunk, "meshify")) return resume("meshify");
      return f.meshed ? reset("meshify") : { kind: "launch", job: "meshify" };
    default:
      return NONE;
  }
}

// "Continue" or "Start fresh" on a resume dialog.
export function resumeStep(workflow: Workflow, choice: "continue" | "fresh", store: Store): Step {
  const chunk = segment(store);
  if (chunk === null) return NONE;
  if (choice === "continue") {
    switch (workflow) {
      case "reconstruction":
        return { kind: "launch", job: "reconstruct" };
      case "densify": {
        const r = chunk.reconstructionInfo;
        const options = { quality: r.densifyImageUndistortionQuality, mode: r.densifyMode, refinement: r.densifyRefinement };
        return { kind: "launch", job: "densify", options };
      }
      case "orthophoto":
        return { kind: "launch", job: "orthophoto", gsd: null };
      case "meshify":
        return { kind: "launch", job: "meshify" };
    }
  }
  store.getState().updateProjectChunk({ ...chunk, [WORKFLOW_STEP_FIELD[workflow]]: "none" });
  const f = segmentFlags(chunk);
  switch (workflow) {
    case "reconstruction":
      return f.reconstructed ? reset("reconstruct") : { kind: "launch", job: "reconstruct" };
    case "densify":
      return f.dense ? reset("densify") : open({ kind: "densifyOptions" });
    case "orthophoto":
      return open({ kind: "orthophoto" });
    case "meshify":
      return f.meshed ? reset("meshify") : { kind: "launch", job: "meshify" };
  }
}

// A confirmed reset: applies it, then the step that follows.
export function resetStep(kind: ResetKind, store: Store): Step {
  const chunk = segment(store);
  if (chunk === null) return NONE;
  store.getState().applyResetAspectsToProjectChunk(chunk.chunkId, resetAspectsOf(kind, chunk));
  switch (kind) {
    case "reconstruct":
      return { kind: "launch", job: "reconstruct" };
    case "georeferenceRerun":
    case "georeferenceTransition":
      return open({ kind: "georeference" });
    case "splat":
      return open({ kind: "splatOptions" });
    case "densify":
      return open({ kind: "densifyOptions" });
    case "meshify":
      return { kind: "launch", job: "meshify" };
  }
}

// Carries out a launch step.
export async function launchStep(context: LaunchContext, step: Step & { kind: "launch" }): Promise<boolean> {
  switch (step.job) {
    case "reconstruct":
      return launchJob(context, "reconstruct", undefined);
    case "meshify":
      return launchJob(context, "meshify", undefined);
    case "densify":
      return launchJob(context, "densify", step.options);
    case "orthophoto":
      return launchJob(context, "orthophoto", { gsd: step.gsd });
  }
}
