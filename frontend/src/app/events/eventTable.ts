// What every event of the back end's long jobs does: one row per event,
// each a list of effects that `applyEvent` carries out in order.
import type { i18n as I18n, TFunction } from "i18next";
import { errorText, jobTitle, type FrontendErrorMessage } from "../../i18n/errorText";
import { formats } from "../../i18n/formats";
import { ProjectChunk } from "../../state/schemas/chunk";
import type { ApplicationStore } from "../../state/store";
import type { Feedback } from "../feedback";
import { BUSY_MESSAGE_KEYS, type BusyMessageKey } from "./busyMessages";
import type { OsJobKind, OsNotify } from "./osNotifier";
import {
  exportCompletionText,
  fractionSuffix,
  matchingStageText,
  meshProgressText,
  type Payload,
  rasterStageText,
  sfmStageText,
  splatStatusText,
} from "./texts";

type Text = (t: TFunction, p: Payload, state: ApplicationStore, language: string) => string;
type Actions = ApplicationStore;

export type Effect =
  // A store action with the payload's segment, segments or the payload.
  | { kind: "chunk"; apply: (actions: Actions, chunk: ProjectChunk) => void }
  | { kind: "chunks"; apply: (actions: Actions, chunks: ProjectChunk[]) => void }
  | { kind: "store"; apply: (actions: Actions, p: Payload) => void }
  | { kind: "message"; key: BusyMessageKey; text: Text; if?: (p: Payload) => boolean }
  | { kind: "remove"; keys: readonly BusyMessageKey[] }
  | { kind: "success"; text: Text }
  | { kind: "unlock" }
  | { kind: "os"; job: OsJobKind; outcome: "finished" | "failed" }
  | { kind: "error" }
  | { kind: "warning"; description?: "code" }
  // isFatal: remove the message, unlock, the failure OS notification and
  // an error; else only a warning.
  | { kind: "fatalChecked"; key: BusyMessageKey; job?: OsJobKind }
  | { kind: "cancelled" };

export interface EventRow {
  event: string;
  when?: (state: ApplicationStore) => boolean;
  effects: readonly Effect[];
}

const chunk = (apply: (a: Actions, c: ProjectChunk) => void): Effect => ({ kind: "chunk", apply });
const store = (apply: (a: Actions, p: Payload) => void): Effect => ({ kind: "store", apply });
const message = (key: BusyMessageKey, text: Text): Effect => ({ kind: "message", key, text });
const remove = (...keys: BusyMessageKey[]): Effect => ({ kind: "remove", keys });
const success = (text: Text | string): Effect => ({
  kind: "success",
  text: typeof text === "string" ? (t) => t(text) : text,
});
const unlock: Effect = { kind: "unlock" };
const error: Effect = { kind: "error" };
const warning: Effect = { kind: "warning" };
const finished = (job: OsJobKind): Effect => ({ kind: "os", job, outcome: "finished" });
const failed = (job: OsJobKind): Effect => ({ kind: "os", job, outcome: "failed" });
const update = chunk((a, c) => a.updateProjectChunk(c));

const LOADING: BusyMessageKey = "BUSY_LOADING_DATA_MESSAGE_KEY";
const RECONSTRUCTION: BusyMessageKey = "BUSY_DOING_SPARSE_RECONSTRUCTION_MESSAGE_KEY";
const GEOREFERENCE: BusyMessageKey = "BUSY_DOING_GEOREFERENCE_MESSAGE_KEY";
const SPLAT: BusyMessageKey = "BUSY_DOING_GAUSSIAN_SPLAT_KEY";
const ORTHOPHOTO: BusyMessageKey = "BUSY_GENERATING_ORTHOPHOTO_KEY";
const DENSIFY: BusyMessageKey = "BUSY_DENSIFYING_POINTCLOUD_KEY";
const MESH: BusyMessageKey = "BUSY_MESHIFYING_KEY";
const EXPORT: BusyMessageKey = "BUSY_EXPORTING_KEY";
const GCP: BusyMessageKey = "BUSY_GCP_KEY";

const integer = (value: unknown) => formats.integer(value);
const reconstructionStep = (t: TFunction, step: string) => t(`status:reconstruction.step.${step}`);
const RECONSTRUCTION_STEPS = ["featureExtraction", "featureMatching", "reconstruction"];
const MESH_STEPS = ["delaunayMeshing", "meshOptimization", "meshTexturing", "meshDecimation", "meshDecimatedTexturing"];

const DENSIFY_TEXTS: Record<string, (t: TFunction, p: Payload) => string> = {
  undistortion: (t, p) => t("status:densify.undistortion", { current: p.currentImage, total: p.totalImages }),
  patchMatchPhotometric: (t, p) => t("status:densify.patchMatchPhotometric", { done: p.done, total: p.total }),
  patchMatchGeometric: (t, p) => t("status:densify.patchMatchGeometric", { done: p.done, total: p.total }),
  fusion: (t, p) =>
    t("status:densify.fusion", { count: p.pointsFused, current: p.currentImage, total: p.totalImages }),
  indexScan: (t, p) => t("status:densify.indexScan", { done: p.points, total: p.totalPoints }),
  indexChunk: (t, p) => t("status:densify.indexChunk", { done: p.points, total: p.totalPoints }),
  indexNodes: (t, p) => t("status:densify.indexNodes", { count: p.nodesBuilt, done: p.groupsDone, total: p.groupsTotal }),
};

// Ground-control results that only update the segment, with their message.
const GCP_RESULTS: [string, string | null][] = [
  ["load_gcp_file_command_result", "status:gcp.fileLoaded"],
  ["gcp_triangulation_report_command_result", "status:gcp.triangulationReportGenerated"],
  ["gcp_error_estimation_command_result", null],
  ["add_gcp_command_result", "status:gcp.added"],
  ["remove_gcp_command_result", null],
  ["set_gcp_kind_command_result", null],
  ["add_gcp_observation_command_result", null],
  ["update_gcp_observation_command_result", null],
  ["remove_gcp_observation_command_result", null],
  ["gcp_visibility_filter_command_result", "status:gcp.visibilityFilterCompleted"],
];
const GCP_ERRORS = [
  "load_gcp_file_command_error",
  "gcp_triangulation_report_command_error",
  "gcp_error_estimation_command_error",
  "add_gcp_command_error",
  "remove_gcp_command_error",
  "add_gcp_observation_command_error",
  "update_gcp_observation_command_error",
  "remove_gcp_observation_command_error",
  "gcp_visibility_filter_command_error",
];
const GCP_STEP_UPDATES = [
  "gcp_triangulation_report_step_update",
  "gcp_georegistration_step_update",
  "gcp_error_estimation_step_update",
  "gcp_visibility_filter_step_update",
];
const GCP_STARTED: [string, BusyMessageKey, string][] = [
  ["gcp_triangulation_report_started", GCP, "status:gcp.triangulationReportRunning"],
  ["gcp_error_estimation_started", GCP, "status:gcp.errorEstimationRunning"],
  ["gcp_visibility_filter_started", GCP, "status:gcp.visibilityFilterRunning"],
  ["gcp_georegistration_started", GEOREFERENCE, "status:gcp.georegistrationRunning"],
];

export const EVENT_TABLE: readonly EventRow[] = [
  {
    event: "add_chunk_command_result",
    effects: [
      chunk((a, c) => a.addProjectChunk(c)),
      remove(LOADING),
      success((t, p) => t("status:loading.imagesLoaded", { count: ((p.imageExtractedInformationList as unknown[]) ?? []).length })),
    ],
  },
  {
    event: "video_frame_extraction_progress",
    effects: [message(LOADING, (t, p) => t("status:loading.framesExtracted", { count: p.extractedCount }))],
  },
  {
    event: "add_chunk_image_loading_progress",
    effects: [
      message(LOADING, (t, p) =>
        (p.failedCount as number) > 0
          ? t("status:loading.imagesWithFailures", { count: p.failedCount, loaded: integer(p.loadedCount), total: integer(p.totalCount) })
          : t("status:loading.images", { loaded: integer(p.loadedCount), total: integer(p.totalCount) }),
      ),
    ],
  },
  { event: "add_chunk_command_error", effects: [{ kind: "fatalChecked", key: LOADING }] },
  {
    event: "quendar_feature_extraction_progress",
    effects: [
      message(RECONSTRUCTION, (t, p) =>
        t("status:reconstruction.inStep", {
          step: reconstructionStep(t, "featureExtraction"),
          suffix: fractionSuffix(((p.current_image as number) - 1) / (p.total_images as number), p.total_images),
        }),
      ),
    ],
  },
  {
    event: "quendar_matching_progress",
    effects: [
      message(RECONSTRUCTION, (t, p) =>
        t("status:reconstruction.inStage", {
          step: reconstructionStep(t, "featureMatching"),
          stage: matchingStageText(t, p.stage),
          suffix: fractionSuffix(((p.current as number) - 1) / (p.total as number), p.total),
        }),
      ),
    ],
  },
  {
    event: "quendar_sparse_reconstruction_progress",
    effects: [
      message(RECONSTRUCTION, (t, p) =>
        t(
          p.stage === "clusters" && (p.total as number) > 0
            ? "status:reconstruction.inStageSections"
            : "status:reconstruction.inStage",
          {
            step: reconstructionStep(t, "reconstruction"),
            stage: sfmStageText(t, p.stage),
            done: p.done,
            total: p.total,
            suffix: fractionSuffix(p.progress, p.total),
          },
        ),
      ),
    ],
  },
  {
    event: "quendar_sparse_reconstruction_step_update",
    effects: [
      update,
      message(RECONSTRUCTION, (t, p) => {
        const step = String(p.reconstructionWorkflowStep);
        return RECONSTRUCTION_STEPS.includes(step)
          ? t("status:reconstruction.stepStarted", { step: reconstructionStep(t, step) })
          : t("status:reconstruction.started");
      }),
    ],
  },
  {
    event: "quendar_sparse_reconstruction_command_result",
    effects: [
      { kind: "chunks", apply: (a, list) => a.addReconstructionToProjectChunk(list) },
      remove(RECONSTRUCTION),
      success("status:reconstruction.finished"),
      finished("reconstruction"),
    ],
  },
  { event: "quendar_sparse_reconstruction_command_error", effects: [{ kind: "fatalChecked", key: RECONSTRUCTION, job: "reconstruction" }] },
  {
    event: "georeference_bundle_adjustment_progress",
    effects: [
      message(GEOREFERENCE, (t, p) =>
        t("status:georeference.refinementIteration", { current: p.currentBaIteration, total: p.maxBaIterations }),
      ),
    ],
  },
  {
    event: "georeference_chunk_based_on_nmea_command_result",
    effects: [
      chunk((a, c) => a.addGeoreferenceToProjectChunk(c)),
      remove(GEOREFERENCE),
      success("status:georeference.nmeaCompleted"),
      finished("georeference"),
    ],
  },
  { event: "georeference_chunk_based_on_nmea_command_error", effects: [{ kind: "fatalChecked", key: GEOREFERENCE, job: "georeference" }] },
  {
    event: "georeference_chunk_based_on_exif_command_result",
    effects: [chunk((a, c) => a.addGeoreferenceToProjectChunk(c)), remove(GEOREFERENCE), finished("georeference")],
  },
  { event: "georeference_chunk_based_on_exif_command_error", effects: [{ kind: "fatalChecked", key: GEOREFERENCE, job: "georeference" }] },
  { event: "update_chunk_camera_command_result", effects: [update] },
  { event: "update_chunk_camera_command_error", effects: [error] },
  {
    event: "generate_orthophoto_progress",
    effects: [
      message(ORTHOPHOTO, (t, p) =>
        t("status:orthophoto.inStage", {
          step: t(p.raster_type === "dsm" ? "status:orthophoto.step.dsm" : "status:orthophoto.step.ortho"),
          stage: rasterStageText(t, p.raster_type, p.stage),
          suffix: fractionSuffix(p.progress, p.total),
        }),
      ),
    ],
  },
  {
    event: "generate_orthophoto_step_update",
    effects: [
      update,
      message(ORTHOPHOTO, (t, p) => {
        const step = { dsm: "dsm", orthorectification: "ortho" }[String(p.orthophotoWorkflowStep)];
        return step
          ? t("status:orthophoto.stepStarted", { step: t(`status:orthophoto.step.${step}`) })
          : t("status:generic.processing");
      }),
    ],
  },
  {
    event: "generate_orthophoto_command_result",
    effects: [
      chunk((a, c) => a.updateProjectChunkTilingInfo(c)),
      remove(ORTHOPHOTO),
      success("status:orthophoto.generated"),
      finished("orthophoto"),
    ],
  },
  { event: "generate_orthophoto_command_error", effects: [remove(ORTHOPHOTO), unlock, failed("orthophoto"), error] },
  {
    event: "densify_point_cloud_progress",
    effects: [
      message(DENSIFY, (t, p) => (DENSIFY_TEXTS[String(p.stage)] ?? ((tt) => tt("status:densify.inProgress")))(t, p)),
    ],
  },
  {
    event: "densify_point_cloud_step_update",
    effects: [
      update,
      message(DENSIFY, (t, p) =>
        p.densifyWorkflowStep === "patchMatch"
          ? t("status:densify.patchMatchStarted")
          : p.densifyWorkflowStep === "fusion"
            ? t("status:densify.fusionStarted")
            : t("status:generic.processing"),
      ),
    ],
  },
  {
    event: "densify_point_cloud_command_result",
    effects: [
      remove(DENSIFY),
      chunk((a, c) => a.updateProjectChunkDenseInfo(c)),
      success("status:densify.generated"),
      finished("densify"),
    ],
  },
  { event: "densify_point_cloud_command_error", effects: [remove(DENSIFY), unlock, failed("densify"), error] },
  { event: "meshify_progress", effects: [message(MESH, (t, p) => meshProgressText(t, p))] },
  {
    event: "meshify_step_update",
    effects: [
      update,
      message(MESH, (t, p) => {
        const step = String(p.meshifyWorkflowStep);
        return MESH_STEPS.includes(step)
          ? t("status:meshify.stepStarted", { step: t(`status:meshify.step.${step}`) })
          : t("status:meshify.started");
      }),
    ],
  },
  {
    event: "meshify_command_result",
    effects: [
      remove(MESH),
      chunk((a, c) => a.updateProjectChunkMeshInfo(c)),
      success("status:meshify.generated"),
      finished("mesh"),
    ],
  },
  { event: "meshify_command_error", effects: [remove(MESH), unlock, failed("mesh"), error] },
  { event: "velmora_gaussian_splat_generation_status", effects: [message(SPLAT, (t, p) => splatStatusText(t, p))] },
  {
    event: "velmora_gaussian_splat_generation_progress",
    effects: [
      store((a, p) => {
        const file = { filePath: String(p.currentGaussianSplatPlyFile) };
        if (p.phase === "preview") a.setLivePreviewSplat(file);
        else if (p.currentIteration !== p.maxIteration) a.setLiveTrainingSplat(file);
      }),
      {
        kind: "message",
        key: SPLAT,
        text: (t) => t("status:splat.cleaningFinished"),
        if: (p) => p.phase !== "preview" && p.currentIteration === p.maxIteration,
      },
    ],
  },
  {
    event: "velmora_generate_gaussian_splat_command_result",
    effects: [
      remove(SPLAT),
      chunk((a, c) => a.addGaussianSplatToProjectChunk(c)),
      success((t, p) => t("status:splat.generated", { name: p.chunkName })),
      finished("splat"),
    ],
  },
  { event: "velmora_generate_gaussian_splat_command_error", effects: [remove(SPLAT), unlock, failed("splat"), error] },
  { event: "velmora_view_warning", effects: [{ kind: "warning", description: "code" }] },
  {
    event: "velmora_view_command_result",
    effects: [
      remove(SPLAT),
      chunk((a, c) => a.applySplatViewResult(c)),
      success((t, p) => t("status:splat.viewUpdated", { name: p.chunkName })),
    ],
  },
  { event: "velmora_view_command_error", effects: [remove(SPLAT), unlock, error] },
  { event: "velmora_view_chunk_update", effects: [update] },
  {
    event: "export_progress",
    when: (state) => state.busyDoingExport,
    effects: [
      store((a, p) => a.setExportProgress(String(p.stageKey), Number(p.percent), (p.format as string | null) ?? null)),
      message(EXPORT, (t, p) =>
        t("status:export.progress", {
          step: t(`export:${String(p.stageKey)}`, { format: p.format ?? "", defaultValue: String(p.stageKey) }),
          percent: formats.percent(p.percent, 0),
        }),
      ),
    ],
  },
  {
    event: "splat_transform_progress",
    when: (state) => state.busyDoingExport,
    effects: [
      store((a, p) =>
        a.setExportProgressDetail(
          typeof p.fraction === "number" ? `${String(p.name)} ${Math.round(p.fraction * 100)}%` : String(p.name),
        ),
      ),
    ],
  },
  {
    event: "export_chunk_command_result",
    effects: [
      unlock,
      remove(EXPORT),
      success((t, p, _, language) => exportCompletionText(t, p, language)),
      store((a, p) => {
        const first = a.loadedProject.selectedChunkIdList[0];
        if (first !== undefined) a.addExportDestination(first, String(p.exportFolder));
      }),
    ],
  },
  { event: "export_chunk_command_error", effects: [unlock, remove(EXPORT), error] },
  { event: "export_report_warning", effects: [warning] },
  ...GCP_RESULTS.map(
    ([event, text]): EventRow => ({ event, effects: [update, remove(GCP), ...(text ? [success(text)] : [])] }),
  ),
  {
    event: "gcp_georegistration_command_result",
    effects: [
      chunk((a, c) => a.addGeoreferenceToProjectChunk(c)),
      remove(GCP, GEOREFERENCE),
      success("status:gcp.georegistrationCompleted"),
      finished("georeference"),
    ],
  },
  { event: "gcp_georegistration_command_error", effects: [remove(GCP, GEOREFERENCE), unlock, failed("georeference"), error] },
  ...GCP_STEP_UPDATES.map((event): EventRow => ({ event, effects: [update] })),
  ...GCP_STARTED.map(([event, key, text]): EventRow => ({ event, effects: [message(key, (t) => t(text))] })),
  ...GCP_ERRORS.map((event): EventRow => ({ event, effects: [remove(GCP), error] })),
  { event: "task_cancelled", effects: [{ kind: "cancelled" }] },
];

export interface EventContext {
  store: { getState(): ApplicationStore };
  feedback: Feedback;
  i18n: I18n;
  notifyOs: OsNotify;
}

function segmentsOf(p: unknown): ProjectChunk[] | undefined {
  const list = Array.isArray(p) ? p : [p];
  const parsed = list.map((item) => ProjectChunk.safeParse(item));
  if (parsed.some((result) => !result.success)) return undefined;
  return parsed.map((result) => result.data!);
}

function segmentNames(p: unknown, i18n: I18n): string {
  const names = (Array.isArray(p) ? p : [p]).map((item) => String((item as Payload)?.chunkName ?? ""));
  return names.length > 3
    ? i18n.t("status:osNotification.segmentCount", { count: names.length })
    : formats.list(names, i18n.language);
}

// Carries out the row of `event` with `payload`; events without a row are
// ignored.
export function applyEvent(context: EventContext, row: EventRow, payload: unknown): void {
  const { store, feedback, i18n, notifyOs } = context;
  const t = i18n.t.bind(i18n) as TFunction;
  const p = (payload ?? {}) as Payload;
  if (row.when && !row.when(store.getState())) return;
  const notice = () => errorText(i18n, payload as FrontendErrorMessage);
  for (const effect of row.effects) {
    const state = store.getState();
    switch (effect.kind) {
      case "chunk":
      case "chunks": {
        const segments = segmentsOf(payload);
        if (!segments) {
          console.error(`${row.event}: the segment record is not valid`);
          break;
        }
        if (effect.kind === "chunk") effect.apply(state, segments[0]);
        else effect.apply(state, segments);
        break;
      }
      case "store":
        effect.apply(state, p);
        break;
      case "message":
        if (effect.if && !effect.if(p)) break;
        feedback.loading(effect.key, effect.text(t, p, state, i18n.language));
        break;
      case "remove":
        for (const key of effect.keys) feedback.removeMessage(key);
        break;
      case "success":
        feedback.success(effect.text(t, p, state, i18n.language));
        break;
      case "unlock":
        state.unlockProjectBusylock();
        break;
      case "os": {
        const body = effect.outcome === "finished" ? segmentNames(payload, i18n) : notice().message;
        void notifyOs(effect.job, effect.outcome, body);
        break;
      }
      case "error": {
        const { title, description } = notice();
        feedback.error(title, description);
        break;
      }
      case "warning": {
        const text = notice();
        const description =
          effect.description === "code"
            ? t("status:notifications.codeDescription", { message: text.message, code: (p as Payload).errorCode })
            : text.description;
        feedback.warning(text.title, description);
        break;
      }
      case "fatalChecked": {
        const text = notice();
        if (p.isFatal !== true) {
          feedback.warning(text.title, text.description);
          break;
        }
        feedback.removeMessage(effect.key);
        state.unlockProjectBusylock();
        if (effect.job) void notifyOs(effect.job, "failed", text.message);
        feedback.error(text.title, text.description);
        break;
      }
      case "cancelled":
        for (const key of BUSY_MESSAGE_KEYS) feedback.removeMessage(key);
        state.unlockProjectBusylock();
        feedback.info(
          t("status:notifications.cancelledTitle"),
          t("status:notifications.cancelledDescription", {
            operation: jobTitle(i18n, String(p.jobKind), String(p.userFriendlyContext ?? "")),
          }),
          5,
        );
        break;
    }
  }
}

export const EVENT_ROWS = new Map(EVENT_TABLE.map((row) => [row.event, row]));
