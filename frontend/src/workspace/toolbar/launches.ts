// How the toolbar starts a job: one row per job with the store action that
// sets the busy lock, the keyed loading message, the command and the
// builder of its arguments. Every launch sends the segment's record as the
// store holds it at that moment (after any reset or cleared workflow step
// of the same action). The command answers at once; its events end the job
// through the central event handler. An invocation that is itself rejected
// gets no event, so the launch removes its message, releases the lock and
// shows the rejection.
import type { i18n as I18n } from "i18next";
import type { BusyMessageKey } from "../../app/events/busyMessages";
import type { Feedback } from "../../app/feedback";
import type { ImportCommand } from "../../capture/model";
import type { GeoreferenceRequest } from "../../georeference/model";
import { invoke, rejectionText } from "../../platform/bridge";
import type { ProjectChunk } from "../../state/schemas/chunk";
import type { ApplicationStore } from "../../state/store";
import { failureText } from "../../workstation/feedback";
import type { DensifyOptions, SplatOptions } from "../processing/model";

// The frame a product command works in: the back end picks it.
export const TARGET_ASPECT = "auto";
export const MIN_TRIANGULATION_ANGLE_DEG = 2;

export interface JobOptions {
  reconstruct: undefined;
  densify: DensifyOptions;
  splat: SplatOptions;
  orthophoto: { gsd: number | null };
  meshify: undefined;
  georeferenceNmea: GeoreferenceRequest;
  georeferenceExif: GeoreferenceRequest;
  georeferenceGcp: GeoreferenceRequest;
  addVideo: ImportCommand;
  addFolder: ImportCommand;
}
export type Job = keyof JobOptions;

export interface LaunchRow<J extends Job> {
  // Sets the busy lock (and what else the job's start changes).
  action(actions: ApplicationStore, chunk: ProjectChunk | null, options: JobOptions[J]): void;
  message: BusyMessageKey;
  // The catalogue key of the loading message's text.
  text(chunk: ProjectChunk | null): string;
  command: string;
  args(chunk: ProjectChunk | null, options: JobOptions[J], state: ApplicationStore): Record<string, unknown>;
}

const georeferenced = (chunk: ProjectChunk | null) => chunk?.georeferenceInfo.isGeoreferenced === true;
const byFrame = (plain: string, geo: string) => (chunk: ProjectChunk | null) =>
  georeferenced(chunk) ? `toolbar:busy.${geo}` : `toolbar:busy.${plain}`;
const fixed = (key: string) => () => `toolbar:busy.${key}`;

export const LAUNCHES: { [J in Job]: LaunchRow<J> } = {
  reconstruct: {
    action: (a, chunk) => a.launchReconstructionProjectChunk(chunk?.chunkId ?? ""),
    message: "BUSY_DOING_SPARSE_RECONSTRUCTION_MESSAGE_KEY",
    text: fixed("reconstructing"),
    command: "quendar_sparse_reconstruction_command",
    args: (chunk, _, state) => ({ projectChunk: chunk, useMultiGpu: state.settings.useMultipleGpus }),
  },
  densify: {
    action: (a) => a.launchDensifyProjectChunk(),
    message: "BUSY_DENSIFYING_POINTCLOUD_KEY",
    text: byFrame("densifying", "densifyingGeo"),
    command: "densify_point_cloud_command",
    args: (chunk, options, state) => ({
      projectChunk: chunk,
      targetAspect: TARGET_ASPECT,
      imageUndistortionQuality: options.quality,
      densifyMode: options.mode,
      densifyRefinement: options.refinement,
      useMultiGpu: state.settings.useMultipleGpus,
    }),
  },
  splat: {
    action: (a, _, options) => {
      a.setLiveSplatPreviewEnabled(options.viewRealtimeUpdates);
      a.launchGaussianSplatProjectChunk();
    },
    message: "BUSY_DOING_GAUSSIAN_SPLAT_KEY",
    text: byFrame("splatting", "splattingGeo"),
    command: "velmora_generate_gaussian_splat_command",
    args: (chunk, options, state) => ({
      projectChunk: chunk,
      targetAspect: TARGET_ASPECT,
      trainingLevel: options.trainingLevel,
      shDegree: options.shDegree,
      runPreview: options.runPreview,
      viewRealtimeUpdates: options.viewRealtimeUpdates,
      useMultiGpu: state.settings.useMultipleGpus,
    }),
  },
  orthophoto: {
    action: (a) => a.launchTilingProjectChunk(),
    message: "BUSY_GENERATING_ORTHOPHOTO_KEY",
    text: fixed("orthophoto"),
    command: "generate_orthophoto_command",
    args: (chunk, options) => ({ projectChunk: chunk, gsd: options.gsd }),
  },
  meshify: {
    action: (a) => a.launchMeshifyProjectChunk(),
    message: "BUSY_MESHIFYING_KEY",
    text: byFrame("meshing", "meshingGeo"),
    command: "meshify_command",
    args: (chunk) => ({ projectChunk: chunk, targetAspect: TARGET_ASPECT, skipDecimation: true, skipRefinement: false }),
  },
  georeferenceNmea: {
    action: (a) => a.launchGeoreferenceProjectChunkWithNmea(),
    message: "BUSY_DOING_GEOREFERENCE_MESSAGE_KEY",
    text: fixed("georeferencing"),
    command: "georeference_chunk_based_on_nmea_command",
    args: (chunk, request) => ({
      projectChunk: chunk,
      nmeaAssignments: request.nmea,
      checkControlGcps: request.checkControlGcps,
    }),
  },
  georeferenceExif: {
    action: (a) => a.launchGeoreferenceProjectChunkWithNmea(),
    message: "BUSY_DOING_GEOREFERENCE_MESSAGE_KEY",
    text: fixed("georeferencing"),
    command: "georeference_chunk_based_on_exif_command",
    args: (chunk, request) => ({
      projectChunk: chunk,
      folderPath: request.exif?.folderPath ?? "",
      checkControlGcps: request.checkControlGcps,
    }),
  },
  georeferenceGcp: {
    action: (a) => a.launchGeoreferenceProjectChunkWithNmea(),
    message: "BUSY_DOING_GEOREFERENCE_MESSAGE_KEY",
    text: fixed("georeferencing"),
    command: "gcp_georegistration_command",
    args: (chunk, request) => ({
      projectChunk: chunk,
      minTriangulationAngleDeg: MIN_TRIANGULATION_ANGLE_DEG,
      skipAlignment: false,
      useImageGpsSupport: request.useImageGpsSupport,
    }),
  },
  addVideo: {
    action: (a) => a.launchAddProjectChunkVideo(),
    message: "BUSY_LOADING_DATA_MESSAGE_KEY",
    text: fixed("processingFrames"),
    command: "add_video_based_chunk_command",
    args: (_, command) => command.args,
  },
  addFolder: {
    action: (a) => a.launchAddProjectChunkFolder(),
    message: "BUSY_LOADING_DATA_MESSAGE_KEY",
    text: fixed("loadingImages"),
    command: "add_folder_based_chunk_command",
    args: (_, command) => command.args,
  },
};

export interface LaunchContext {
  store: { getState(): ApplicationStore };
  feedback: Feedback;
  i18n: I18n;
}

// The segment when exactly one is selected, as the store holds it now.
export function selectedSegment(state: ApplicationStore): ProjectChunk | null {
  const ids = state.loadedProject.selectedChunkIdList;
  if (ids.length !== 1) return null;
  return state.loadedProject.chunkList.find((chunk) => chunk.chunkId === ids[0]) ?? null;
}

// Starts `job`; answers whether its command was accepted. `showMessage`
// false leaves the loading message to the caller (the georeference
// sequence shows it once).
export async function launchJob<J extends Job>(
  context: LaunchContext,
  job: J,
  options: JobOptions[J],
  showMessage = true,
): Promise<boolean> {
  const row = LAUNCHES[job] as LaunchRow<J>;
  const { store, feedback, i18n } = context;
  row.action(store.getState(), selectedSegment(store.getState()), options);
  const state = store.getState();
  const chunk = selectedSegment(state);
  if (showMessage) feedback.loading(row.message, i18n.t(row.text(chunk)));
  try {
    await invoke(row.command, row.args(chunk, options, state));
    return true;
  } catch (reason) {
    console.error(`${row.command} was rejected:`, rejectionText(reason));
    feedback.removeMessage(row.message);
    store.getState().unlockProjectBusylock();
    const text = failureText(i18n, reason, i18n.t("toolbar:launch.failedTitle"));
    feedback.error(text.title, text.description);
    return false;
  }
}

// The georeference methods in the order they run.
const GEOREFERENCE_JOBS: readonly ["georeferenceNmea" | "georeferenceExif" | "georeferenceGcp", "nmea" | "exif" | "gcp"][] = [
  ["georeferenceNmea", "nmea"],
  ["georeferenceExif", "exif"],
  ["georeferenceGcp", "gcp"],
];

// Runs every method the georeference dialog's request carries, one after
// another, each awaited; a rejected one ends the sequence. Ignored while
// busy or without exactly one selected segment.
export async function launchGeoreference(context: LaunchContext, request: GeoreferenceRequest): Promise<void> {
  const state = context.store.getState();
  if (state.projectWideBusyLock || selectedSegment(state) === null) return;
  const jobs = GEOREFERENCE_JOBS.filter(([, field]) => request[field] != null);
  if (jobs.length === 0) return;
  context.feedback.loading(LAUNCHES.georeferenceNmea.message, context.i18n.t(LAUNCHES.georeferenceNmea.text(null)));
  for (const [job] of jobs) {
    if (!(await launchJob(context, job, request, false))) return;
  }
}

// The add-segment dialog's confirmed selection.
export async function launchAddSegment(context: LaunchContext, command: ImportCommand): Promise<void> {
  await launchJob(context, command.name === "add_video_based_chunk_command" ? "addVideo" : "addFolder", command);
}

export const CANCEL_NOTICE_SECONDS = 5;

// The cancel button: false (nothing ran on the back end) releases the lock
// here; true leaves it to the "task_cancelled" event.
export async function cancelRunningTask(context: LaunchContext): Promise<void> {
  const { store, feedback, i18n } = context;
  try {
    const running = await invoke<boolean>("cancel_running_task_command");
    if (running === false) store.getState().unlockProjectBusylock();
  } catch (reason) {
    feedback.error(
      i18n.t("toolbar:cancel.failedTitle"),
      i18n.t("toolbar:cancel.failed", { error: rejectionText(reason) }),
      CANCEL_NOTICE_SECONDS,
    );
  }
}
