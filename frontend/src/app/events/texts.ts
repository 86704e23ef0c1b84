// The texts of job progress: percent suffixes, the splat status, mesh and
// raster stages, times and the export completion. Pure functions of a
// translation function and the event's payload.
import type { TFunction } from "i18next";
import { formats } from "../../i18n/formats";

type T = TFunction;
export type Payload = Record<string, unknown>;

const num = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;
const given = (value: unknown) => value !== undefined && value !== null;

// " — 42%" of done out of total, or nothing without a total.
export function countSuffix(done: unknown, total: unknown): string {
  const d = num(done) ?? 0;
  const n = num(total) ?? 0;
  return n > 0 ? ` — ${Math.min(100, Math.floor((d / n) * 100))}%` : "";
}

// " — 42%" of a fraction, when the stage has a total.
export function fractionSuffix(fraction: unknown, total: unknown): string {
  const f = num(fraction) ?? 0;
  return (num(total) ?? 0) > 0 ? ` — ${Math.min(100, Math.floor(f * 100))}%` : "";
}

export function elapsedText(t: T, seconds: unknown): string {
  const s = num(seconds) ?? 0;
  return s >= 60
    ? t("status:elapsed.minutes", { count: Math.floor(s / 60) })
    : t("status:elapsed.seconds", { count: Math.floor(s) });
}

export function remainingText(t: T, seconds: number): string {
  if (seconds < 60) return t("status:remaining.lessThanMinute");
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return t("status:remaining.minutes", { count: minutes });
  const hours = Math.floor(minutes / 60);
  return minutes % 60 === 0
    ? t("status:remaining.hours", { count: hours })
    : t("status:remaining.hoursMinutes", { hours, minutes: minutes % 60 });
}

const MATCHING_STAGES: Record<string, string> = { index: "index", loop_index: "index", match: "match", loop_match: "loopMatch" };
export function matchingStageText(t: T, stage: unknown): string {
  const key = MATCHING_STAGES[String(stage)];
  return key ? t(`status:reconstruction.matchingStage.${key}`) : t("status:generic.stage");
}

const SFM_STAGES: Record<string, string> = {
  ingest: "ingest",
  match_graph: "matchGraph",
  calibration_pilots: "calibrationPilots",
  partition: "partition",
  clusters: "clusters",
  merge: "merge",
  finalize: "finalize",
};
export function sfmStageText(t: T, stage: unknown): string {
  const key = SFM_STAGES[String(stage)];
  return key ? t(`status:reconstruction.sfmStage.${key}`) : t("status:generic.stage");
}

const RASTER_STAGES: Record<string, Record<string, string>> = {
  dsm: {
    load: "load",
    filter: "filter",
    dtm: "dtm",
    rasterize: "rasterize",
    edge_extract: "edgeExtract",
    edge_views: "edgeViews",
    edge_snap: "edgeSnap",
    edge_fit: "edgeFit",
    edge_rewrite: "edgeRewrite",
    colored_map: "coloredMap",
  },
  ortho: {
    load: "load",
    dsm_scan: "dsmScan",
    index: "index",
    color_sample: "colorSample",
    color_solve: "colorSolve",
    orthorectify: "orthorectify",
  },
};
export function rasterStageText(t: T, rasterType: unknown, stage: unknown): string {
  const type = String(rasterType);
  const key = RASTER_STAGES[type]?.[String(stage)];
  return key ? t(`status:raster.${type}.${key}`) : t("status:generic.stage");
}

function stageOf(t: T, family: string, names: readonly string[], index: unknown): string {
  const name = names[(num(index) ?? 0) - 1];
  return name ? t(`status:meshify.${family}.${name}`) : t("status:generic.stage");
}
const MESHING = ["connectPoints", "traceViews", "checkPhotos", "optimizeSurface", "createSurface"];
const SIMPLIFICATION = ["analyzeShape", "findDetails", "mergeDetails", "tidyUp"];
const TEXTURING = [
  "prepareSurface",
  "choosePhotos",
  "groupAreas",
  "projectPhotos",
  "packTexture",
  "bakeTexture",
  "balanceColors",
  "fillGaps",
];

function texturingStep(t: T, p: Payload): string {
  return p.target === "original"
    ? t("status:meshify.step.meshTexturing")
    : t("status:meshify.step.meshDecimatedTexturingCount", {
        index: (num(p.texturingIndex) ?? 0) - 1,
        total: (num(p.texturingTotal) ?? 0) - 1,
      });
}

export function meshProgressText(t: T, p: Payload): string {
  const step = (name: string) => t(`status:meshify.step.${name}`);
  switch (p.stage) {
    case "delaunayMeshing":
      return t("status:meshify.inStage", {
        step: step("delaunayMeshing"),
        stage: stageOf(t, "meshingStage", MESHING, p.meshingStage),
        suffix: countSuffix(p.currentImage, p.totalImages),
      });
    case "meshPreSimplify":
      return t("status:meshify.smoothing", {
        step: step("meshOptimization"),
        stage: stageOf(t, "simplificationStage", SIMPLIFICATION, p.simplificationStage),
        suffix: countSuffix(p.currentFaces, p.totalFaces),
      });
    case "meshRefine": {
      const iters = num(p.refineIters) ?? 0;
      return t("status:meshify.matchingPhotos", {
        step: step("meshOptimization"),
        suffix: countSuffix((num(p.scaleIndex) ?? 0) * iters + (num(p.refineIter) ?? 0), (num(p.scaleTotal) ?? 0) * iters),
      });
    }
    case "meshDecimation":
      return t("status:meshify.inStage", {
        step: t("status:meshify.step.meshDecimationCount", { index: p.decimationIndex, total: p.decimationTotal }),
        stage: stageOf(t, "simplificationStage", SIMPLIFICATION, p.simplificationStage),
        suffix: countSuffix(p.currentFaces, p.totalFaces),
      });
    case "textureMapping":
      return t("status:meshify.inStage", {
        step: texturingStep(t, p),
        stage: stageOf(t, "texturingStage", TEXTURING, p.texturingStage),
        suffix: countSuffix(p.currentFace, p.totalFaces),
      });
    case "texturingImageLoad":
      return t("status:meshify.loadingPhotos", { step: texturingStep(t, p), loaded: p.loaded, total: p.total });
    default:
      return t("status:meshify.inProgress");
  }
}

export function splatStatusText(t: T, p: Payload): string {
  const block = p.block as { index: number; count: number } | null | undefined;
  const blockText = block ? { block: block.index + 1, blocks: block.count } : {};
  const total = num(p.total) ?? 0;
  const elapsed = elapsedText(t, p.elapsedSeconds);
  const progress = num(p.progress);
  const remaining = num(p.remainingSeconds);
  const timed = progress !== undefined && remaining !== undefined;
  const timing = timed
    ? { percent: formats.percent(Math.floor(progress * 100), 0), remaining: remainingText(t, remaining) }
    : {};
  switch (p.stage) {
    case "splitting":
      return total > 0 && given(p.done)
        ? t("status:splat.splittingCount", { done: p.done, total })
        : t("status:splat.splitting");
    case "preview":
      return t("status:splat.preview");
    case "trainingBlocks":
      return timed
        ? t("status:splat.trainingBlocks", { done: p.done, total: p.total, ...timing })
        : t("status:splat.trainingBlocksEstimating", { done: p.done, total: p.total, elapsed });
    case "lod":
      return block ? t("status:splat.lodBlock", { ...blockText, elapsed }) : t("status:splat.lod", { elapsed });
    case "cleaning": {
      if (!block) return t("status:splat.cleaningFinished");
      const level = (num(p.done) ?? 0) + 1;
      return total !== 0
        ? t("status:splat.cleaningBlockLevelOfTotal", { ...blockText, level, levels: total })
        : t("status:splat.cleaningBlockLevel", { ...blockText, level });
    }
    case "converting":
      return total > 0 && given(p.done)
        ? t("status:splat.convertingCount", { done: p.done, total })
        : t("status:splat.converting");
    default:
      if (timed) {
        return block ? t("status:splat.trainingBlock", { ...blockText, ...timing }) : t("status:splat.training", timing);
      }
      return block
        ? t("status:splat.trainingBlockEstimating", { ...blockText, elapsed })
        : t("status:splat.trainingEstimating", { elapsed });
  }
}

const SECTIONS = [
  "overview",
  "cameras",
  "positions",
  "matches",
  "overlap",
  "geolocation",
  "gcp",
  "dsm",
  "dtm",
  "ortho",
  "environment",
  "appendix",
];
export const sectionTitle = (t: T, id: string) => (SECTIONS.includes(id) ? t(`report:section.${id}`) : id);

export function exportCompletionText(t: T, p: Payload, language: string): string {
  const files = Array.isArray(p.exportedFiles) ? p.exportedFiles.length : 0;
  const folder = String(p.exportFolder ?? "");
  if (typeof p.pdfPath !== "string") return t("status:export.completed", { count: files, folder });
  const omitted = Array.isArray(p.reportSectionsOmitted) ? (p.reportSectionsOmitted as string[]) : [];
  if (omitted.length === 0) return t("status:export.completedWithReport", { count: files, folder });
  return t("status:export.completedWithReportGaps", {
    count: files,
    folder,
    sections: formats.list(omitted.map((id) => sectionTitle(t, id)), language),
  });
}
