import { beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../i18n";
import type { AppState } from "../../state/actions";
import { createApplicationStore } from "../../state/store";
import { chunk } from "../../state/testing/records";
import { recordingFeedback, type FeedbackEntry } from "../feedback";
import { applyEvent, EVENT_ROWS, EVENT_TABLE } from "./eventTable";
import { osNotifier, type OsNotifierDeps } from "./osNotifier";

const i18n = initI18n();

const fatal = (isFatal: boolean) => ({
  isFatal,
  isWarning: !isFatal,
  userFriendlyMessage: "The folder holds no images",
  userFriendlyContext: "Adding a segment",
  errorCode: "XX1",
  params: {},
  contextCode: null,
});
const locked = { projectWideBusyLock: true };

interface Row {
  event: string;
  payload: unknown;
  before?: Partial<AppState>;
  state?: Partial<AppState> | ((state: AppState) => void);
  feedback: FeedbackEntry[];
  os?: [string, string, string][];
}

const L = (key: string, text: string): FeedbackEntry => ({ kind: "loading", key, text });
const RECON = "BUSY_DOING_SPARSE_RECONSTRUCTION_MESSAGE_KEY";
const SPLAT = "BUSY_DOING_GAUSSIAN_SPLAT_KEY";
const MESH = "BUSY_MESHIFYING_KEY";
const segment = (id: string, name = `Segment ${id}`) => ({ ...chunk(id), chunkName: name });
const block = (index: number, count: number) => ({ index, count });
const splatStatus = (change: Record<string, unknown>) => ({
  phase: "training",
  stage: "training",
  totalIterations: 30000,
  elapsedSeconds: 75,
  block: null,
  done: null,
  total: null,
  progress: null,
  remainingSeconds: null,
  ...change,
});

const rows: Row[] = [
  {
    event: "quendar_matching_progress",
    payload: { stage: "match", current: 1, total: 100 },
    feedback: [L(RECON, "Feature matching: matching — 0%")],
  },
  {
    event: "quendar_matching_progress",
    payload: { stage: "loop_index", current: 1, total: 0 },
    feedback: [L(RECON, "Feature matching: indexing")],
  },
  {
    event: "quendar_feature_extraction_progress",
    payload: { current_image: 51, total_images: 100 },
    feedback: [L(RECON, "Feature extraction — 50%")],
  },
  {
    event: "quendar_sparse_reconstruction_progress",
    payload: { stage: "clusters", done: 2, total: 5, progress: 0.4 },
    feedback: [L(RECON, "Sparse reconstruction: reconstructing sections 2/5 — 40%")],
  },
  {
    event: "add_chunk_image_loading_progress",
    payload: { loadedCount: 1200, totalCount: 2400, failedCount: 3 },
    feedback: [L("BUSY_LOADING_DATA_MESSAGE_KEY", "Loading images 1,200/2,400 (failed: 3)")],
  },
  {
    event: "add_chunk_command_result",
    payload: segment("new"),
    before: locked,
    state: (s) => {
      expect(s.loadedProject.chunkList.map((c) => c.chunkId)).toEqual(["m", "g", "new"]);
      expect(s.loadedProject.selectedChunkIdList).toEqual(["new"]);
      expect(s.projectWideBusyLock).toBe(false);
    },
    feedback: [{ kind: "remove", key: "BUSY_LOADING_DATA_MESSAGE_KEY" }, { kind: "success", text: "Images loaded: 3" }],
  },
  {
    event: "add_chunk_command_error",
    payload: fatal(false),
    before: locked,
    state: locked,
    feedback: [{ kind: "warning", title: "Adding a segment", description: "The folder holds no images (error code: XX1)" }],
  },
  {
    event: "add_chunk_command_error",
    payload: fatal(true),
    before: locked,
    state: { projectWideBusyLock: false },
    feedback: [
      { kind: "remove", key: "BUSY_LOADING_DATA_MESSAGE_KEY" },
      { kind: "error", title: "Adding a segment", description: "The folder holds no images (error code: XX1)" },
    ],
  },
  {
    event: "quendar_sparse_reconstruction_command_error",
    payload: fatal(true),
    before: { ...locked, reconstructionRunningChunkId: "a" },
    state: { projectWideBusyLock: false, reconstructionRunningChunkId: null },
    feedback: [
      { kind: "remove", key: RECON },
      { kind: "error", title: "Adding a segment", description: "The folder holds no images (error code: XX1)" },
    ],
    os: [["reconstruction", "failed", "The folder holds no images"]],
  },
  {
    event: "quendar_sparse_reconstruction_command_result",
    payload: ["a", "b", "c", "d"].map((id) => segment(id)),
    before: locked,
    state: (s) => {
      expect(s.loadedProject.chunkList.map((c) => c.chunkId)).toEqual(["m", "g", "a", "b", "c", "d"]);
      expect(s.applicationViewerScreen).toBe("VO_SCREEN");
    },
    feedback: [{ kind: "remove", key: RECON }, { kind: "success", text: "Reconstruction finished" }],
    os: [["reconstruction", "finished", "4 segments"]],
  },
  {
    event: "meshify_command_result",
    payload: segment("m", "North wall"),
    feedback: [{ kind: "remove", key: MESH }, { kind: "success", text: "Mesh generated" }],
    os: [["mesh", "finished", "North wall"]],
  },
  {
    event: "meshify_progress",
    payload: { stage: "meshRefine", scaleIndex: 1, scaleTotal: 2, refineIter: 1, refineIters: 4 },
    feedback: [L(MESH, "Mesh refinement: matching photos — 62%")],
  },
  {
    event: "meshify_progress",
    payload: { stage: "textureMapping", target: "medium", texturingIndex: 2, texturingTotal: 4, texturingStage: 9, currentFace: 5, totalFaces: 10 },
    feedback: [L(MESH, "Texturing simplified mesh 1/3: Working — 50%")],
  },
  {
    event: "velmora_gaussian_splat_generation_status",
    payload: splatStatus({ stage: "cleaning", block: block(0, 4), done: 2, total: 3 }),
    feedback: [L(SPLAT, "Cleaning block 1/4, level 3/3")],
  },
  {
    event: "velmora_gaussian_splat_generation_status",
    payload: splatStatus({ stage: "training", block: block(1, 4), progress: 0.255, remainingSeconds: 3661 }),
    feedback: [L(SPLAT, "Training block 2/4 — 25%, 1 h 2 min left")],
  },
  {
    event: "velmora_gaussian_splat_generation_status",
    payload: splatStatus({ stage: "training", progress: 0.5, remainingSeconds: 3600 }),
    feedback: [L(SPLAT, "Training — 50%, 1 h left")],
  },
  {
    event: "velmora_gaussian_splat_generation_status",
    payload: splatStatus({ stage: "lod" }),
    feedback: [L(SPLAT, "Building levels of detail — 1 min elapsed")],
  },
  {
    event: "velmora_gaussian_splat_generation_progress",
    payload: { currentIteration: 10, maxIteration: 100, currentGaussianSplatPlyFile: "/s/10.ply", georeferenceTraining: false, phase: "training" },
    state: { liveTrainingSplat: { filePath: "/s/10.ply" } },
    feedback: [],
  },
  {
    event: "velmora_gaussian_splat_generation_progress",
    payload: { currentIteration: 100, maxIteration: 100, currentGaussianSplatPlyFile: "/s/100.ply", phase: "training" },
    state: { liveTrainingSplat: null },
    feedback: [L(SPLAT, "Cleaning up the splat")],
  },
  {
    event: "export_progress",
    payload: { stageKey: "export.writing", percent: 42.4, format: "las" },
    state: { exportProgress: null },
    feedback: [],
  },
  {
    event: "export_progress",
    payload: { stageKey: "export.writing", percent: 42.4, format: "las" },
    before: { busyDoingExport: true },
    state: { exportProgress: { stageKey: "export.writing", percent: 42.4, format: "las", detail: null } },
    feedback: [L("BUSY_EXPORTING_KEY", "Exporting: export.writing 42%")],
  },
  {
    event: "export_chunk_command_result",
    payload: { exportedFiles: ["a.las", "r.pdf"], exportFolder: "/out", pdfPath: "/out/r.pdf", reportSectionsOmitted: ["dsm", "ortho"] },
    before: { ...locked, busyDoingExport: true },
    state: { projectWideBusyLock: false, busyDoingExport: false },
    feedback: [
      { kind: "remove", key: "BUSY_EXPORTING_KEY" },
      {
        kind: "success",
        text: "Exported files with the report: 2, in /out. The report leaves out Digital surface model and Orthophoto.",
      },
    ],
  },
  {
    event: "gcp_error_estimation_command_result",
    payload: segment("g"),
    feedback: [{ kind: "remove", key: "BUSY_GCP_KEY" }],
  },
  {
    event: "add_gcp_command_error",
    payload: fatal(true),
    before: locked,
    state: locked,
    feedback: [
      { kind: "remove", key: "BUSY_GCP_KEY" },
      { kind: "error", title: "Adding a segment", description: "The folder holds no images (error code: XX1)" },
    ],
  },
  {
    event: "velmora_view_warning",
    payload: fatal(false),
    feedback: [{ kind: "warning", title: "Adding a segment", description: "The folder holds no images (Code: XX1)" }],
  },
  {
    event: "task_cancelled",
    payload: { jobKind: "splat", userFriendlyContext: "Splatting" },
    before: { ...locked, livePreviewSplat: { filePath: "/p.ply" } },
    state: { projectWideBusyLock: false, livePreviewSplat: null },
    feedback: [
      ...[
        "BUSY_LOADING_DATA_MESSAGE_KEY",
        RECON,
        "BUSY_DOING_GEOREFERENCE_MESSAGE_KEY",
        SPLAT,
        "BUSY_GENERATING_ORTHOPHOTO_KEY",
        "BUSY_GENERATING_HILLSHADE_KEY",
        "BUSY_GENERATING_CONTOURS_KEY",
        "BUSY_DENSIFYING_POINTCLOUD_KEY",
        MESH,
        "BUSY_EXPORTING_KEY",
        "BUSY_GCP_KEY",
        "BUSY_CLASSIFYING_POINTCLOUD_KEY",
      ].map((key): FeedbackEntry => ({ kind: "remove", key })),
      {
        kind: "info",
        title: "Operation canceled",
        description: "Gaussian splat generation was stopped. Any completed steps have been kept.",
        seconds: 5,
      },
    ],
  },
];

describe("the event table", () => {
  it("has one row per event", () => {
    expect(EVENT_ROWS.size).toBe(EVENT_TABLE.length);
  });

  it.each(rows)("$event", ({ event, payload, before, state, feedback, os = [] }) => {
    const store = createApplicationStore();
    const project = { ...store.getState().loadedProject, projectId: "p", chunkList: [segment("m"), segment("g")] };
    store.setState({ loadedProject: project, ...before });
    const recorder = recordingFeedback();
    const sent: [string, string, string][] = [];
    const row = EVENT_ROWS.get(event)!;
    applyEvent(
      { store, feedback: recorder, i18n, notifyOs: async (kind, outcome, body) => void sent.push([kind, outcome, body]) },
      row,
      payload,
    );
    if (typeof state === "function") state(store.getState());
    else if (state) expect(store.getState()).toMatchObject(state);
    expect(recorder.entries).toEqual(feedback);
    expect(sent).toEqual(os);
  });
});

describe("operating-system notifications", () => {
  const deps = (change: Partial<OsNotifierDeps> = {}) => {
    const send = vi.fn(async (title: string, body: string) => [title, body]);
    const all: OsNotifierDeps = {
      enabled: () => true,
      hasFocus: () => false,
      webPermission: () => "granted",
      servicePermission: async () => "granted",
      send,
      ...change,
    };
    return { ...all, send: change.send ?? send, calls: send.mock.calls };
  };
  beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));

  it.each<{ name: string; change: Partial<OsNotifierDeps>; sent: boolean }>([
    { name: "are sent with the window in the background", change: {}, sent: true },
    { name: "are not sent to a focused window", change: { hasFocus: () => true }, sent: false },
    { name: "are not sent with the setting off", change: { enabled: () => false }, sent: false },
    { name: "are not sent when denied", change: { webPermission: () => "denied" }, sent: false },
    {
      name: "ask the service when the web view has not decided",
      change: { webPermission: () => "default", servicePermission: async () => "granted" },
      sent: true,
    },
  ])("$name", async ({ change, sent }) => {
    const d = deps(change);
    await osNotifier(i18n, d)("splat", "finished", "North wall");
    expect(d.calls).toEqual(sent ? [["Splatify finished", "North wall"]] : []);
  });

  it("log a failure and go on", async () => {
    const d = deps({ send: async () => Promise.reject("no bus") });
    await expect(osNotifier(i18n, d)("mesh", "failed", "x")).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalledWith("Could not send the OS notification:", "no bus");
  });
});
