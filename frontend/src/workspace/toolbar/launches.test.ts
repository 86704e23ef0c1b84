import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { importCommand } from "../../capture/model";
import type { GeoreferenceRequest } from "../../georeference/model";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { chunk } from "../../state/testing/records";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../../testing/mockBridge";
import { DEFAULT_SPLAT_OPTIONS } from "../processing/model";
import { cancelRunningTask, launchAddSegment, launchGeoreference, launchJob, type Job, type JobOptions } from "./launches";
import { workspace } from "../testing";

const sparse = chunk("s", { reconstructionInfo: { isReconstructed: true } });
const geoDense = chunk("g", {
  reconstructionInfo: { isReconstructed: true },
  georeferenceInfo: { isGeoreferenced: true, isDenseReconstructed: true },
});
const request = (change: Partial<GeoreferenceRequest>): GeoreferenceRequest => ({
  nmea: null,
  exif: null,
  gcp: null,
  checkControlGcps: false,
  useImageGpsSupport: false,
  ...change,
});
const folderImport = importCommand("/projects/p", "images", ["/photos/a/1.jpg", "/photos/a/2.jpg"], null, null)!;
const videoImport = importCommand("/projects/p", "sphere", ["/v/1.mp4"], null, { isRtk: true, motionProfile: "walking" })!;

let bridge: MockBridge;
beforeEach(() => {
  bridge = installMockBridge();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  uninstallMockBridge();
  vi.restoreAllMocks();
});

interface Case<J extends Job> {
  job: J;
  segment: ProjectChunk;
  options: JobOptions[J];
  multiGpu?: boolean;
  message: [string, string];
  command: string;
  args: (segment: ProjectChunk) => Record<string, unknown>;
  also?: Record<string, unknown>;
}
const cases: Case<Job>[] = [
  {
    job: "reconstruct",
    segment: chunk("i"),
    options: undefined,
    multiGpu: true,
    message: ["BUSY_DOING_SPARSE_RECONSTRUCTION_MESSAGE_KEY", "Reconstructing segment…"],
    command: "quendar_sparse_reconstruction_command",
    args: (c) => ({ projectChunk: c, useMultiGpu: true }),
    also: { reconstructionRunningChunkId: "i" },
  },
  {
    job: "densify",
    segment: sparse,
    options: { quality: "ultra", mode: "fine", refinement: "subpixel" },
    message: ["BUSY_DENSIFYING_POINTCLOUD_KEY", "Densifying segment…"],
    command: "densify_point_cloud_command",
    args: (c) => ({ projectChunk: c, targetAspect: "auto", imageUndistortionQuality: "ultra", densifyMode: "fine", densifyRefinement: "subpixel", useMultiGpu: false }),
  },
  {
    job: "densify",
    segment: geoDense,
    options: { quality: "high", mode: "normal", refinement: "pixel" },
    message: ["BUSY_DENSIFYING_POINTCLOUD_KEY", "Generating georeferenced dense point cloud…"],
    command: "densify_point_cloud_command",
    args: (c) => ({ projectChunk: c, targetAspect: "auto", imageUndistortionQuality: "high", densifyMode: "normal", densifyRefinement: "pixel", useMultiGpu: false }),
  },
  {
    job: "splat",
    segment: sparse,
    options: { trainingLevel: "intensive", shDegree: 3, runPreview: false, viewRealtimeUpdates: true },
    multiGpu: true,
    message: ["BUSY_DOING_GAUSSIAN_SPLAT_KEY", "Splatting reconstruction (Initial splat may take a while)…"],
    command: "velmora_generate_gaussian_splat_command",
    args: (c) => ({ projectChunk: c, targetAspect: "auto", trainingLevel: "intensive", shDegree: 3, runPreview: false, viewRealtimeUpdates: true, useMultiGpu: true }),
    also: { liveSplatPreviewEnabled: true, applicationViewerScreen: "SPLATTED_SCREEN" },
  },
  {
    job: "splat",
    segment: geoDense,
    options: DEFAULT_SPLAT_OPTIONS,
    message: ["BUSY_DOING_GAUSSIAN_SPLAT_KEY", "Generating georeferenced Gaussian splat…"],
    command: "velmora_generate_gaussian_splat_command",
    args: (c) => ({ projectChunk: c, targetAspect: "auto", trainingLevel: "balanced", shDegree: 1, runPreview: true, viewRealtimeUpdates: false, useMultiGpu: false }),
    also: { liveSplatPreviewEnabled: false },
  },
  {
    job: "orthophoto",
    segment: geoDense,
    options: { gsd: 0.05 },
    message: ["BUSY_GENERATING_ORTHOPHOTO_KEY", "Generating orthophoto…"],
    command: "generate_orthophoto_command",
    args: (c) => ({ projectChunk: c, gsd: 0.05 }),
  },
  {
    job: "meshify",
    segment: geoDense,
    options: undefined,
    message: ["BUSY_MESHIFYING_KEY", "Generating georeferenced mesh…"],
    command: "meshify_command",
    args: (c) => ({ projectChunk: c, targetAspect: "auto", skipDecimation: true, skipRefinement: false }),
  },
  {
    job: "meshify",
    segment: chunk("d", { reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true } }),
    options: undefined,
    message: ["BUSY_MESHIFYING_KEY", "Generating mesh…"],
    command: "meshify_command",
    args: (c) => ({ projectChunk: c, targetAspect: "auto", skipDecimation: true, skipRefinement: false }),
  },
  {
    job: "georeferenceNmea",
    segment: sparse,
    options: request({ nmea: [{ cameraId: 1, nmeaFilePath: "/logs/cam1.nmea" }], checkControlGcps: true }),
    message: ["BUSY_DOING_GEOREFERENCE_MESSAGE_KEY", "Georeferencing segment…"],
    command: "georeference_chunk_based_on_nmea_command",
    args: (c) => ({ projectChunk: c, nmeaAssignments: [{ cameraId: 1, nmeaFilePath: "/logs/cam1.nmea" }], checkControlGcps: true }),
  },
  {
    job: "georeferenceExif",
    segment: sparse,
    options: request({ exif: { mode: "loaded", folderPath: "/photos/survey" } }),
    message: ["BUSY_DOING_GEOREFERENCE_MESSAGE_KEY", "Georeferencing segment…"],
    command: "georeference_chunk_based_on_exif_command",
    args: (c) => ({ projectChunk: c, folderPath: "/photos/survey", checkControlGcps: false }),
  },
  {
    job: "georeferenceGcp",
    segment: sparse,
    options: request({ gcp: "__use_chunk_gcp_list__", useImageGpsSupport: true }),
    message: ["BUSY_DOING_GEOREFERENCE_MESSAGE_KEY", "Georeferencing segment…"],
    command: "gcp_georegistration_command",
    args: (c) => ({ projectChunk: c, minTriangulationAngleDeg: 2, skipAlignment: false, useImageGpsSupport: true }),
  },
  {
    job: "addFolder",
    segment: sparse,
    options: folderImport,
    message: ["BUSY_LOADING_DATA_MESSAGE_KEY", "Loading images…"],
    command: "add_folder_based_chunk_command",
    args: () => ({ pathToProjectRoot: "/projects/p", pathToImageFolder: "/photos/a", cameraFamily: "frame", userPriors: null, imagePositionPriors: null }),
  },
  {
    job: "addVideo",
    segment: sparse,
    options: videoImport,
    message: ["BUSY_LOADING_DATA_MESSAGE_KEY", "Processing frames…"],
    command: "add_video_based_chunk_command",
    args: () => ({
      pathToProjectRoot: "/projects/p",
      pathToVideoFileList: ["/v/1.mp4"],
      deviceType: "rgbSphere",
      manualTimestamp: null,
      userPriors: null,
      isRtk: true,
      motionProfile: "walking",
    }),
  },
];

describe("every launch", () => {
  it.each(cases.map((c) => ({ ...c, name: `${c.job} on ${c.segment.chunkId}` })))(
    "$name: locks, shows its message and sends its command",
    async ({ job, segment, options, multiGpu, message, command, args, also }) => {
      const { store, feedback, context } = workspace([segment]);
      store.getState().setUseMultipleGpus(multiGpu ?? false);
      bridge.answer(command, () => {
        // The lock is set before the command is sent.
        expect(store.getState().projectWideBusyLock).toBe(true);
        return null;
      });
      expect(await launchJob(context, job, options)).toBe(true);
      expect(bridge.calls.map((call) => call.name)).toEqual([command]);
      const current = store.getState().loadedProject.chunkList[0];
      expect(bridge.calls[0].args).toEqual(args(current));
      expect(feedback.entries).toEqual([{ kind: "loading", key: message[0], text: message[1] }]);
      expect(store.getState().projectWideBusyLock).toBe(true);
      if (also) expect(store.getState()).toMatchObject(also);
    },
  );

  it("reads the multi-GPU setting at the moment of launch", async () => {
    const { store, context } = workspace([sparse]);
    store.getState().setUseMultipleGpus(false);
    bridge.answer("quendar_sparse_reconstruction_command", null);
    store.getState().setUseMultipleGpus(true);
    await launchJob(context, "reconstruct", undefined);
    expect(bridge.calls[0].args.useMultiGpu).toBe(true);
  });

  it.each([
    { name: "a text", reason: "`meshify_command` is not available in this build", title: "The job could not start" },
    {
      name: "an error record",
      reason: { isFatal: true, isWarning: false, userFriendlyMessage: "No dense cloud.", userFriendlyContext: "Meshing", errorCode: "X1", params: {}, contextCode: null },
      title: "Meshing",
    },
  ])("a rejected invocation ($name) removes the message, releases the lock and shows the rejection", async ({ reason, title }) => {
    const { store, feedback, context } = workspace([geoDense]);
    bridge.reject("meshify_command", reason);
    expect(await launchJob(context, "meshify", undefined)).toBe(false);
    expect(store.getState().projectWideBusyLock).toBe(false);
    expect(feedback.entries.map((entry) => entry.kind)).toEqual(["loading", "remove", "error"]);
    expect(feedback.entries[1]).toEqual({ kind: "remove", key: "BUSY_MESHIFYING_KEY" });
    const shown = feedback.entries[2] as { title: string; description: string };
    expect(shown.title).toBe(title);
    expect(shown.description).toContain(typeof reason === "string" ? reason : "No dense cloud.");
  });
});

describe("the georeference confirmation", () => {
  const all = request({
    nmea: [{ cameraId: 1, nmeaFilePath: "/logs/cam1.nmea" }],
    exif: { mode: "loaded", folderPath: "/photos/survey" },
    gcp: "__use_chunk_gcp_list__",
  });
  const commands = ["georeference_chunk_based_on_nmea_command", "georeference_chunk_based_on_exif_command", "gcp_georegistration_command"];

  it("invokes NMEA, EXIF, then GCP, each awaited, under one message", async () => {
    const { feedback, context } = workspace([sparse]);
    const order: string[] = [];
    const pending: (() => void)[] = [];
    for (const name of commands) {
      bridge.answer(name, () => {
        order.push(`start ${name}`);
        return new Promise<null>((resolve) => pending.push(() => (order.push(`end ${name}`), resolve(null))));
      });
    }
    const done = launchGeoreference(context, all);
    for (let i = 0; i < 3; i++) {
      await vi.waitFor(() => expect(pending.length).toBe(i + 1));
      // The next command waits for this one's answer.
      expect(bridge.calls.length).toBe(i + 1);
      pending[i]();
    }
    await done;
    expect(order).toEqual(commands.flatMap((name) => [`start ${name}`, `end ${name}`]));
    expect(feedback.entries).toEqual([{ kind: "loading", key: "BUSY_DOING_GEOREFERENCE_MESSAGE_KEY", text: "Georeferencing segment…" }]);
  });

  it("stops at a rejected method", async () => {
    const { store, context } = workspace([sparse]);
    bridge.reject(commands[0], "refused").answer(commands[1], null);
    await launchGeoreference(context, all);
    expect(bridge.calls.map((call) => call.name)).toEqual([commands[0]]);
    expect(store.getState().projectWideBusyLock).toBe(false);
  });

  it.each([
    { name: "while busy", busy: true, selected: ["s"] },
    { name: "without one selected segment", busy: false, selected: ["s", "t"] },
  ])("is ignored $name", async ({ busy, selected }) => {
    const { store, feedback, context } = workspace([sparse, chunk("t")], selected);
    store.setState({ projectWideBusyLock: busy });
    await launchGeoreference(context, all);
    expect(bridge.calls).toEqual([]);
    expect(feedback.entries).toEqual([]);
  });
});

describe("the add-segment confirmation", () => {
  it.each([
    { command: folderImport, sent: "add_folder_based_chunk_command" },
    { command: videoImport, sent: "add_video_based_chunk_command" },
  ])("picks $sent by the source kind", async ({ command, sent }) => {
    const { context } = workspace([]);
    bridge.answer(sent, null);
    await launchAddSegment(context, command);
    expect(bridge.calls.map((call) => call.name)).toEqual([sent]);
  });
});

describe("the cancel button", () => {
  it.each([
    { name: "false (nothing ran): the lock is released, no notice", answer: false, locked: false },
    { name: "true: the lock stays until task_cancelled", answer: true, locked: true },
  ])("$name", async ({ answer, locked }) => {
    const { store, feedback, context } = workspace([sparse]);
    store.setState({ projectWideBusyLock: true });
    bridge.answer("cancel_running_task_command", answer);
    await cancelRunningTask(context);
    expect(bridge.calls).toEqual([{ name: "cancel_running_task_command", args: {} }]);
    expect(store.getState().projectWideBusyLock).toBe(locked);
    expect(feedback.entries).toEqual([]);
  });

  it("a rejected cancel shows \"Cancel failed\" for 5 s and keeps the lock", async () => {
    const { store, feedback, context } = workspace([sparse]);
    store.setState({ projectWideBusyLock: true });
    bridge.reject("cancel_running_task_command", "the host went away");
    await cancelRunningTask(context);
    expect(store.getState().projectWideBusyLock).toBe(true);
    expect(feedback.entries).toEqual([
      { kind: "error", title: "Cancel failed", description: "Could not stop the running operation: the host went away", seconds: 5 },
    ]);
  });
});
