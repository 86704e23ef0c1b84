import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { chunk } from "../../state/testing/records";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../../testing/mockBridge";
import { clickStep, enabledActions, launchStep, resetListOf, resetStep, resumeStep, TOOLBAR_ACTIONS, type Step, type ToolbarAction } from "./flows";
import { workspace } from "../testing";

const imported = chunk("i");
const sparse = chunk("s", { reconstructionInfo: { isReconstructed: true } });
const plainDense = chunk("pd", { reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true } });
const geoPlainDense = chunk("gp", {
  reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true },
  georeferenceInfo: { isGeoreferenced: true },
});
const geoDense = chunk("gd", {
  reconstructionInfo: { isReconstructed: true },
  georeferenceInfo: { isGeoreferenced: true, isDenseReconstructed: true },
});

describe("which buttons a selection enables", () => {
  const on = (...actions: ToolbarAction[]) => Object.fromEntries(TOOLBAR_ACTIONS.map((a) => [a, actions.includes(a)]));
  it.each([
    { name: "two segments", segment: null, busy: false, enabled: on("addSegment") },
    { name: "an imported segment", segment: imported, busy: false, enabled: on("addSegment", "reconstruct") },
    {
      name: "reconstructed, not georeferenced",
      segment: sparse,
      busy: false,
      enabled: on("addSegment", "reconstruct", "georeference", "splatify", "densify", "export"),
    },
    {
      name: "a plain dense cloud: meshify, no rasterize",
      segment: plainDense,
      busy: false,
      enabled: on("addSegment", "reconstruct", "georeference", "splatify", "densify", "meshify", "export"),
    },
    {
      name: "georeferenced with only a plain dense cloud: neither",
      segment: geoPlainDense,
      busy: false,
      enabled: on("addSegment", "reconstruct", "georeference", "splatify", "densify", "export"),
    },
    {
      name: "georeferenced dense cloud: rasterize and meshify",
      segment: geoDense,
      busy: false,
      enabled: on("addSegment", "reconstruct", "georeference", "splatify", "densify", "rasterize", "meshify", "export"),
    },
    { name: "busy: only export", segment: geoDense, busy: true, enabled: on("export") },
  ])("$name", ({ segment, busy, enabled }) => {
    expect(enabledActions(segment, busy)).toEqual(enabled);
  });
});

// Follows a button through its dialogs: resume and reset dialogs take the
// next answer; an options or georeference dialog ends the run.
type Answer = "continue" | "fresh" | "confirm";
async function follow(segment: ProjectChunk, action: ToolbarAction, answers: Answer[] = []) {
  const { store, context } = workspace([segment]);
  const dialogs: string[] = [];
  let step: Step = clickStep(action, store);
  for (;;) {
    if (step.kind === "launch") {
      await launchStep(context, step);
      break;
    }
    if (step.kind !== "open") break;
    const dialog = step.dialog;
    if (dialog.kind === "resume") {
      dialogs.push(`resume ${dialog.workflow}`);
      step = resumeStep(dialog.workflow, answers.shift() as "continue" | "fresh", store);
    } else if (dialog.kind === "reset") {
      const current = store.getState().loadedProject.chunkList[0];
      dialogs.push(`reset ${dialog.reset}: ${resetListOf(dialog.reset, current).join(" ") || "none"}`);
      expect(answers.shift()).toBe("confirm");
      step = resetStep(dialog.reset, store);
    } else {
      dialogs.push(dialog.kind);
      break;
    }
  }
  return { dialogs, record: store.getState().loadedProject.chunkList[0] };
}

let bridge: MockBridge;
beforeEach(() => {
  bridge = installMockBridge();
  for (const name of ["quendar_sparse_reconstruction_command", "meshify_command", "densify_point_cloud_command", "generate_orthophoto_command"]) {
    bridge.answer(name, null);
  }
});
afterEach(() => uninstallMockBridge());

const sent = () => bridge.calls.map((call) => ({ name: call.name, args: call.args }));

describe("from the button to the launch", () => {
  it("\"Start fresh\" on an interrupted, never reconstructed segment launches at once with step \"none\"", async () => {
    const { dialogs, record } = await follow({ ...imported, reconstructionWorkflowStep: "featureMatching" }, "reconstruct", ["fresh"]);
    expect(dialogs).toEqual(["resume reconstruction"]);
    expect(record.reconstructionWorkflowStep).toBe("none");
    expect(sent()).toEqual([{ name: "quendar_sparse_reconstruction_command", args: { projectChunk: record, useMultiGpu: false } }]);
  });

  it("\"Continue\" sends the record as it is", async () => {
    const segment = { ...imported, reconstructionWorkflowStep: "reconstruction" as const };
    await follow(segment, "reconstruct", ["continue"]);
    expect(bridge.calls[0].args.projectChunk).toEqual(segment);
  });

  it("a reconstructed segment is reset first and the reset record is sent", async () => {
    const splatted = chunk("r", { reconstructionInfo: { isReconstructed: true, dbPath: "/p/r/recon/database.db" }, splatInfo: { isSplatted: true } });
    const { dialogs, record } = await follow({ ...splatted, reconstructionWorkflowStep: "featureMatching" }, "reconstruct", ["fresh", "confirm"]);
    expect(dialogs).toEqual(["resume reconstruction", "reset reconstruct: SPLAT SPARSE"]);
    const args = bridge.calls[0].args.projectChunk as ProjectChunk;
    expect(args).toEqual(record);
    expect(args.reconstructionInfo).toMatchObject({ isReconstructed: false, dbPath: "" });
    expect(args.splatInfo.isSplatted).toBe(false);
    expect(args.reconstructionWorkflowStep).toBe("none");
  });

  it("\"Continue\" on an interrupted orthophoto sends gsd null, whatever was used before", async () => {
    const segment = { ...geoDense, orthophotoWorkflowStep: "orthorectification" as const, tilingInfo: { ...geoDense.tilingInfo, orthophotoGsd: 0.05 } };
    const { dialogs } = await follow(segment, "rasterize", ["continue"]);
    expect(dialogs).toEqual(["resume orthophoto"]);
    expect(sent()).toEqual([{ name: "generate_orthophoto_command", args: { projectChunk: segment, gsd: null } }]);
  });

  it("\"Start fresh\" on an orthophoto clears its step and opens the orthophoto dialog", async () => {
    const { dialogs, record } = await follow({ ...geoDense, orthophotoWorkflowStep: "dsm" }, "rasterize", ["fresh"]);
    expect(dialogs).toEqual(["resume orthophoto", "orthophoto"]);
    expect(record.orthophotoWorkflowStep).toBe("none");
    expect(sent()).toEqual([]);
  });

  it("\"Continue\" on a densification reuses the recorded settings without the options", async () => {
    const segment = chunk("dc", {
      reconstructionInfo: { isReconstructed: true, densifyImageUndistortionQuality: "ultra", densifyMode: "fine", densifyRefinement: "subpixel" },
    });
    await follow({ ...segment, densifyWorkflowStep: "fusion" }, "densify", ["continue"]);
    expect(bridge.calls[0].args).toMatchObject({ imageUndistortionQuality: "ultra", densifyMode: "fine", densifyRefinement: "subpixel" });
  });

  it.each([
    { action: "densify" as ToolbarAction, name: "densify, dense: cascade \"dense\" then the options", segment: { ...plainDense, densifyWorkflowStep: "patchMatch" as const }, answers: ["fresh", "confirm"] as Answer[], dialogs: ["resume densify", "reset densify: DENSE", "densifyOptions"] },
    { action: "densify" as ToolbarAction, name: "densify, geo dense: the georeferenced cascade", segment: { ...geoDense, tilingInfo: { ...geoDense.tilingInfo, hasOrthophoto: true } }, answers: ["confirm"] as Answer[], dialogs: ["reset densify: DENSE_GEO ORTHOPHOTO_DATA", "densifyOptions"] },
    { action: "splatify" as ToolbarAction, name: "splatify, splatted", segment: chunk("sp", { reconstructionInfo: { isReconstructed: true }, splatInfo: { isSplatted: true } }), answers: ["confirm"] as Answer[], dialogs: ["reset splat: SPLAT", "splatOptions"] },
    { action: "splatify" as ToolbarAction, name: "splatify, not splatted", segment: sparse, answers: [] as Answer[], dialogs: ["splatOptions"] },
    { action: "georeference" as ToolbarAction, name: "georeference, never georeferenced with a dense cloud: the transition texts", segment: plainDense, answers: ["confirm"] as Answer[], dialogs: ["reset georeferenceTransition: DENSE", "georeference"] },
    { action: "georeference" as ToolbarAction, name: "georeference, already georeferenced: the rerun texts", segment: geoDense, answers: ["confirm"] as Answer[], dialogs: ["reset georeferenceRerun: SPARSE_GEO DENSE_GEO", "georeference"] },
    { action: "georeference" as ToolbarAction, name: "georeference, nothing derived: the dialog at once", segment: sparse, answers: [] as Answer[], dialogs: ["georeference"] },
  ])("$name", async ({ action, segment, answers, dialogs }) => {
    expect((await follow(segment, action, answers)).dialogs).toEqual(dialogs);
    expect(sent()).toEqual([]);
  });

  it.each([
    { name: "meshed: the mesh reset, then the launch", segment: chunk("m", { reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true, isMeshed: true } }), answers: ["confirm"] as Answer[], dialogs: ["reset meshify: MESH"] },
    { name: "interrupted and meshed, started fresh", segment: { ...chunk("m2", { georeferenceInfo: { isGeoreferenced: true, isDenseReconstructed: true, isMeshed: true } }), meshifyWorkflowStep: "meshTexturing" as const }, answers: ["fresh", "confirm"] as Answer[], dialogs: ["resume meshify", "reset meshify: MESH_GEO"] },
    { name: "not meshed: at once", segment: plainDense, answers: [] as Answer[], dialogs: [] },
  ])("meshify, $name", async ({ segment, answers, dialogs }) => {
    const result = await follow(segment, "meshify", answers);
    expect(result.dialogs).toEqual(dialogs);
    expect(sent()).toEqual([
      { name: "meshify_command", args: { projectChunk: result.record, targetAspect: "auto", skipDecimation: true, skipRefinement: false } },
    ]);
    expect(result.record.meshifyWorkflowStep).toBe(dialogs.length > 0 ? "none" : segment.meshifyWorkflowStep);
  });

  it("a georeference without derived products still gets the georeference reset", async () => {
    const withGsd = { ...sparse, georeferenceInfo: { ...sparse.georeferenceInfo, estimatedGsdList: [{ cameraId: 1, metersPerPixel: 0.02, p10MetersPerPixel: 0.01, p90MetersPerPixel: 0.03, observationCount: 5, imageCount: 3 }] } };
    const { record } = await follow(withGsd, "georeference");
    expect(record.georeferenceInfo.estimatedGsdList).toEqual([]);
  });
});
