// What the processing dialogs decide: the product aspects a reset removes
// (lists and cascades by frame), the option values with their defaults, the
// relative runtime estimates, the GSD estimate and the resume step labels.
import type { ProjectChunk } from "../../state/schemas/chunk";
import { DENSIFY_MODES, DENSIFY_REFINEMENTS, UNDISTORTION_QUALITIES } from "../../state/schemas/chunk";
import { hasAspect, RESET_ASPECTS, type ResetAspect } from "../../state/segments";

// ---- Reset aspects ---------------------------------------------------------

// Every aspect, in list order.
export const RECONSTRUCT_ASPECTS: readonly ResetAspect[] = RESET_ASPECTS;
// The georeferenced sparse reconstruction first, then every product; the
// plain sparse reconstruction stays.
export const GEOREFERENCE_ASPECTS: readonly ResetAspect[] = [
  "SPARSE_GEO",
  ...RESET_ASPECTS.filter((aspect) => aspect !== "SPARSE" && aspect !== "SPARSE_GEO"),
];

export type Cascade = "sparse" | "geo-sparse" | "dense" | "splat" | "mesh" | "ortho";

const CASCADES: Record<Cascade, { georeferenced: readonly ResetAspect[]; standard: readonly ResetAspect[] }> = {
  sparse: { georeferenced: RECONSTRUCT_ASPECTS, standard: RECONSTRUCT_ASPECTS },
  "geo-sparse": {
    georeferenced: ["ORTHOPHOTO_DATA", "RASTER_DATA", "MESH_GEO", "DENSE_GEO", "SPLAT_GEO", "SPARSE_GEO"],
    standard: ["ORTHOPHOTO_DATA", "RASTER_DATA", "MESH_GEO", "DENSE_GEO", "SPLAT_GEO", "SPARSE_GEO"],
  },
  dense: { georeferenced: ["DENSE_GEO", "MESH_GEO", "ORTHOPHOTO_DATA", "RASTER_DATA"], standard: ["DENSE", "MESH"] },
  splat: { georeferenced: ["SPLAT_GEO"], standard: ["SPLAT"] },
  mesh: { georeferenced: ["MESH_GEO"], standard: ["MESH"] },
  ortho: { georeferenced: ["ORTHOPHOTO_DATA", "RASTER_DATA"], standard: ["ORTHOPHOTO_DATA", "RASTER_DATA"] },
};

// The aspects removed with `cascade`, by whether the segment is
// georeferenced.
export function cascadeAspects(cascade: Cascade, georeferenced: boolean): readonly ResetAspect[] {
  return CASCADES[cascade][georeferenced ? "georeferenced" : "standard"];
}

// The aspects removed with `cascade` on the segment's frame.
export function cascadeOf(chunk: ProjectChunk, cascade: Cascade): readonly ResetAspect[] {
  return cascadeAspects(cascade, chunk.georeferenceInfo.isGeoreferenced);
}

// The aspects of `list` present on the segment, in list order.
export const presentAspects = (chunk: ProjectChunk, list: readonly ResetAspect[]): ResetAspect[] =>
  list.filter((aspect) => hasAspect(chunk, aspect));

// ---- Option values -----------------------------------------------------------

export type Quality = (typeof UNDISTORTION_QUALITIES)[number];
export type DensifyMode = (typeof DENSIFY_MODES)[number];
export type DensifyRefinement = (typeof DENSIFY_REFINEMENTS)[number];
export { DENSIFY_MODES, DENSIFY_REFINEMENTS, UNDISTORTION_QUALITIES };

export interface DensifyOptions {
  quality: Quality;
  mode: DensifyMode;
  refinement: DensifyRefinement;
}

export const TRAINING_LEVELS = ["balanced", "intensive"] as const;
export type TrainingLevel = (typeof TRAINING_LEVELS)[number];
export const TRAINING_STEPS: Record<TrainingLevel, number> = { balanced: 25000, intensive: 40000 };
export const SH_DEGREES = [0, 1, 2, 3] as const;

export interface SplatOptions {
  trainingLevel: TrainingLevel;
  shDegree: number;
  runPreview: boolean;
  viewRealtimeUpdates: boolean;
}
export const DEFAULT_SPLAT_OPTIONS: SplatOptions = {
  trainingLevel: "balanced",
  shDegree: 1,
  runPreview: true,
  viewRealtimeUpdates: false,
};

export const isSpherical = (chunk: ProjectChunk) => chunk.imageOriginDeviceType === "rgbSphere";

// A quality outside the list is shown as "high".
export const shownQuality = (value: string): Quality =>
  (UNDISTORTION_QUALITIES as readonly string[]).includes(value) ? (value as Quality) : "high";

export const baselineQuality = (spherical: boolean): Quality => (spherical ? "max" : "high");

export const defaultDensifyOptions = (spherical: boolean): DensifyOptions => ({
  quality: baselineQuality(spherical),
  mode: "normal",
  refinement: "pixel",
});

// ---- Runtime estimates -------------------------------------------------------

const QUALITY_WEIGHT: Record<Quality, number> = { low: 0.25, normal: 0.5, high: 1, ultra: 2, max: 3.5 };

export function densifyRelativeRuntime(options: DensifyOptions, spherical: boolean): number {
  const cost =
    QUALITY_WEIGHT[options.quality] + (options.mode === "fine" ? 1 : 0) + (options.refinement === "subpixel" ? 0.5 : 0);
  return cost / QUALITY_WEIGHT[baselineQuality(spherical)];
}

const DEGREE_COST: Record<number, number> = { 0: -0.25, 1: 0, 2: 0.25, 3: 1 };

// `realtime` is the effective choice (off where unavailable).
export function splatRelativeRuntime(options: SplatOptions, realtime: boolean): number {
  return (
    1 +
    (options.trainingLevel === "intensive" ? 2 : 0) +
    (DEGREE_COST[options.shDegree] ?? 0) +
    (options.runPreview ? 0 : -0.1) +
    (realtime ? 1 : 0)
  );
}

// Real-time updates are offered up to 600 capture positions (650 for a
// spherical segment); larger segments train in blocks.
export const realtimeLimit = (spherical: boolean) => (spherical ? 650 : 600);
export const realtimeAvailable = (capturePositions: number, spherical: boolean) =>
  capturePositions <= realtimeLimit(spherical);

export const shCoefficients = (degree: number) => (degree + 1) ** 2;

// ---- Orthophoto ------------------------------------------------------------------

export const GSD_MIN = 0.001;
export const GSD_MAX = 10;
export const GSD_STEP = 0.01;

type GsdEstimate = Pick<ProjectChunk["georeferenceInfo"]["estimatedGsdList"][number], "metersPerPixel" | "observationCount">;

// The largest usable median GSD of the estimates, or null.
export function gsdEstimate(estimates: readonly GsdEstimate[]): number | null {
  let best: number | null = null;
  for (const entry of estimates) {
    const usable = Number.isFinite(entry.metersPerPixel) && entry.metersPerPixel > 0 && entry.observationCount > 0;
    if (usable && (best === null || entry.metersPerPixel > best)) best = entry.metersPerPixel;
  }
  return best;
}

// ---- Resume --------------------------------------------------------------------

export type Workflow = "reconstruction" | "densify" | "orthophoto" | "meshify";

export const WORKFLOW_STEP_FIELD = {
  reconstruction: "reconstructionWorkflowStep",
  densify: "densifyWorkflowStep",
  orthophoto: "orthophotoWorkflowStep",
  meshify: "meshifyWorkflowStep",
} as const satisfies Record<Workflow, keyof ProjectChunk>;

// The steps with a resume label, by workflow (catalogue keys below
// "processing:resume.step.").
export const RESUME_STEPS: Record<Workflow, readonly string[]> = {
  reconstruction: ["featureExtraction", "featureMatching", "reconstruction"],
  densify: ["patchMatch", "fusion"],
  orthophoto: ["dsm", "orthorectification"],
  meshify: ["delaunayMeshing", "meshOptimization", "meshDecimation", "meshTexturing", "meshDecimatedTexturing"],
};

// The catalogue key of the label of `step`, or null (an empty label).
export const resumeStepKey = (workflow: Workflow, step: string): string | null =>
  RESUME_STEPS[workflow].includes(step) ? `processing:resume.step.${workflow}.${step}` : null;

export const isUnfinished = (chunk: ProjectChunk, workflow: Workflow) => {
  const step = chunk[WORKFLOW_STEP_FIELD[workflow]];
  return step !== "none" && step !== "finished";
};
