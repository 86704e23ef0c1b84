import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as A from "./actions";
import type { AppState } from "./actions";
import { defaultPipelineSchema, type LoadedProject } from "./schemas/app";
import type { ProjectChunk } from "./schemas/chunk";
import type { ApplicationViewerScreen, ResetAspect } from "./segments";
import { createApplicationStore } from "./store";
import { chunk, goldenChunkJson, listEntry } from "./testing/records";
import { ProjectChunk as ChunkSchema } from "./schemas/chunk";

const NOW = 1_800_000_000_000;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const apply = (state: AppState, change: Partial<AppState>): AppState => ({ ...state, ...change });


function withProject(chunks: ProjectChunk[], selected: string[] = [], screen: ApplicationViewerScreen = "EMPTY_SCREEN"): AppState {
  const project: LoadedProject = {
    projectName: "Project p",
    projectId: "p",
    projectRootPath: "/projects/p",
    projectCreateUnixTimestamp: 1,
    projectLastModifiedUnixTimestamp: 1,
    selectedChunkIdList: selected,
    chunkList: chunks,
    previousExportDestinations: {},
    chunkReconstructionInfo: {},
  };
  return { ...A.initialState(), projectList: [listEntry("p")], loadedProject: project, applicationViewerScreen: screen };
}

const sparse = (id: string) => chunk(id, { reconstructionInfo: { isReconstructed: true } });
const splatted = (id: string) => chunk(id, { reconstructionInfo: { isReconstructed: true }, splatInfo: { isSplatted: true } });
const geo = (id: string) =>
  chunk(id, { reconstructionInfo: { isReconstructed: true }, georeferenceInfo: { isGeoreferenced: true } });

describe("tags", () => {
  const base = { ...A.initialState(), projectList: [listEntry("a", ["roof"]), listEntry("b", ["roof", "site"])], knownTags: ["roof", "site"] };
  it.each([
    { name: "a typed tag is trimmed and lower-cased", run: (s: AppState) => A.addTagToProject(s, "a", "  North Wall "), tags: { a: ["roof", "north wall"], b: ["roof", "site"] }, known: ["roof", "site", "north wall"] },
    { name: "adding it again changes nothing", run: (s: AppState) => A.addTagToProject(s, "a", "ROOF"), tags: { a: ["roof"], b: ["roof", "site"] }, known: ["roof", "site"] },
    { name: "a blank tag is ignored", run: (s: AppState) => A.addTagToProject(s, "a", "   "), tags: { a: ["roof"], b: ["roof", "site"] }, known: ["roof", "site"] },
    { name: "removing from one project keeps the vocabulary", run: (s: AppState) => A.removeTagFromProject(s, "b", "Roof"), tags: { a: ["roof"], b: ["site"] }, known: ["roof", "site"] },
    { name: "removing a known tag removes it from all", run: (s: AppState) => A.removeKnownTag(s, "roof"), tags: { a: [], b: ["site"] }, known: ["site"] },
    { name: "a known tag is added once", run: (s: AppState) => A.addKnownTag(apply(s, A.addKnownTag(s, " New ")), "new"), tags: { a: ["roof"], b: ["roof", "site"] }, known: ["roof", "site", "new"] },
  ])("$name", ({ run, tags, known }) => {
    const state = apply(base, run(base));
    expect(Object.fromEntries(state.projectList.map((e) => [e.projectId, e.tags]))).toEqual(tags);
    expect(state.knownTags).toEqual(known);
    expect(base.projectList[0].tags).toEqual(["roof"]); // earlier snapshots stay
  });
});

describe("projects and presets", () => {
  it("adds a project with its private preset and tags", () => {
    const state = A.initialState();
    const preset = { ...defaultPipelineSchema(), meshify: { active: true } };
    const { change, id } = A.addProject(state, "Quarry", "/data/quarry", { tags: [" A", "a", "B"], pipelineSchema: preset });
    const next = apply(state, change);
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(next.projectList[0]).toMatchObject({
      projectId: id,
      tags: ["a", "b"],
      pipelineSchemaName: `project:${id}`,
      projectCreateUnixTimestamp: NOW,
      pipelineSpecific: { reconstruction: { targetInputPath: "/data/quarry" } },
      imported: false,
    });
    expect(next.knownTags).toEqual(["a", "b"]);
    expect(next.pipelineSchemas[`project:${id}`]).toBe(preset);

    const deleted = apply(next, A.deleteProject(next, id));
    expect(deleted.projectList).toEqual([]);
    expect(Object.keys(deleted.pipelineSchemas)).toEqual(["Default"]);
  });

  it("never removes Default, also not with a project named so", () => {
    const state = apply(A.initialState(), { projectList: [listEntry("Default")] });
    expect(Object.keys(apply(state, A.deleteProject(state, "Default")).pipelineSchemas)).toEqual(["Default"]);
    expect(Object.keys(A.setPipelineSchemas(state, {}).pipelineSchemas!)).toEqual(["Default"]);
    const stored = { ...defaultPipelineSchema(), output: { active: false } };
    const replaced = A.setPipelineSchemas(state, { Other: stored, Default: stored }).pipelineSchemas!;
    expect(Object.keys(replaced)).toEqual(["Default", "Other"]);
    expect(replaced.Default).toBe(stored);
  });

  it("adds an imported project once, with totals and an unknown preset as Default", () => {
    const project = withProject([chunk("s1"), chunk("s2")]).loadedProject;
    const state = A.initialState();
    const once = apply(state, A.addImportedProject(state, project, { pipelineSchemaName: "Gone", tags: ["X"] }));
    expect(once.projectList[0]).toMatchObject({ pipelineSchemaName: "Default", imported: true, totalImages: 6, tags: ["x"] });
    expect(A.addImportedProject(once, project)).toEqual({});
  });
});

describe("export destinations", () => {
  it.each([
    { name: "the sixth drops the oldest", listed: ["/1", "/2", "/3", "/4", "/5"], add: "/6", expected: ["/6", "/1", "/2", "/3", "/4"] },
    { name: "a listed folder keeps the order", listed: ["/1", "/2", "/3"], add: "/2", expected: ["/1", "/2", "/3"] },
    { name: "the first one", listed: undefined, add: "/1", expected: ["/1"] },
  ])("$name", ({ listed, add, expected }) => {
    const state = withProject([chunk("s")]);
    if (listed) state.loadedProject.previousExportDestinations = { s: listed };
    const next = apply(state, A.addExportDestination(state, "s", add));
    expect(next.loadedProject.previousExportDestinations.s).toEqual(expected);
  });
});

describe("selection and screens", () => {
  const cases: {
    name: string;
    state: AppState;
    run: (s: AppState) => Partial<AppState>;
    selected: string[];
    screen: ApplicationViewerScreen;
  }[] = [
    {
      name: "opening a project shows the selection's default screen",
      state: withProject([]),
      run: (s) => A.setLoadedProject(s, { ...withProject([splatted("a")], ["a"]).loadedProject }, null),
      selected: ["a"],
      screen: "SPLATTED_SCREEN",
    },
    {
      name: "opening a project with a missing selected segment clears the selection",
      state: withProject([]),
      run: (s) => A.setLoadedProject(s, withProject([splatted("a")], ["gone"]).loadedProject, null),
      selected: [],
      screen: "EMPTY_SCREEN",
    },
    {
      name: "removing the only selected segment on a product screen",
      state: withProject([sparse("a"), sparse("b")], ["a"], "VO_SCREEN"),
      run: (s) => A.removeProjectChunk(s, "a"),
      selected: [],
      screen: "EMPTY_SCREEN",
    },
    {
      name: "selecting a second segment with the product adds it",
      state: withProject([sparse("a"), sparse("b")], ["a"], "VO_SCREEN"),
      run: (s) => A.setProjectChunkSelected(s, "b", true),
      selected: ["a", "b"],
      screen: "VO_SCREEN",
    },
    {
      name: "selecting one without the product shows its own screen",
      state: withProject([splatted("a"), geo("b")], ["a"], "SPLATTED_SCREEN"),
      run: (s) => A.setProjectChunkSelected(s, "b", true),
      selected: ["b"],
      screen: "GEOREFERENCED_SCREEN",
    },
    {
      name: "selecting a segment without products",
      state: withProject([sparse("a"), chunk("b")], ["a"], "VO_SCREEN"),
      run: (s) => A.setProjectChunkSelected(s, "b", true),
      selected: ["b"],
      screen: "EMPTY_SCREEN",
    },
    {
      name: "unselecting falls back to no product",
      state: withProject([sparse("a")], ["a"], "VO_SCREEN"),
      run: (s) => A.setProjectChunkSelected(s, "a", false),
      selected: [],
      screen: "EMPTY_SCREEN",
    },
    {
      name: "a view keeps the segments that have its product",
      state: withProject([splatted("a"), sparse("b"), splatted("c")], ["a", "b"], "VO_SCREEN"),
      run: (s) => A.setProjectChunkView(s, "SPLATTED_SCREEN", "c"),
      selected: ["a", "c"],
      screen: "SPLATTED_SCREEN",
    },
    {
      name: "a view nobody has changes nothing",
      state: withProject([sparse("a")], ["a"], "VO_SCREEN"),
      run: (s) => A.setProjectChunkView(s, "ORTHOMOSAIC_SCREEN", "a"),
      selected: ["a"],
      screen: "VO_SCREEN",
    },
    {
      name: "a new segment is selected alone, the screen stays",
      state: withProject([sparse("a")], ["a"], "VO_SCREEN"),
      run: (s) => A.addProjectChunk(s, chunk("b")),
      selected: ["b"],
      screen: "VO_SCREEN",
    },
    {
      name: "dense results move a sparse screen to its dense form",
      state: withProject([geo("a")], ["a"], "GEOREFERENCED_SCREEN"),
      run: (s) => A.updateProjectChunkDenseInfo(s, geo("a")),
      selected: ["a"],
      screen: "GEOREFERENCED_SCREEN_DENSE",
    },
    {
      name: "mesh results move a dense screen to the mesh",
      state: withProject([sparse("a")], ["a"], "VO_SCREEN_DENSE"),
      run: (s) => A.updateProjectChunkMeshInfo(s, sparse("a")),
      selected: ["a"],
      screen: "VO_MESH_SCREEN",
    },
    {
      name: "mesh results leave the splat screen",
      state: withProject([splatted("a")], ["a"], "SPLATTED_SCREEN"),
      run: (s) => A.updateProjectChunkMeshInfo(s, splatted("a")),
      selected: ["a"],
      screen: "SPLATTED_SCREEN",
    },
  ];
  it.each(cases)("$name", ({ state, run, selected, screen }) => {
    const next = apply(state, run(state));
    expect(next.loadedProject.selectedChunkIdList).toEqual(selected);
    expect(next.applicationViewerScreen).toBe(screen);
  });

  it("aggregates the open project's entry", () => {
    const state = withProject([]);
    const next = apply(state, A.addProjectChunk(state, chunk("a")));
    expect(next.projectList[0]).toMatchObject({ totalImages: 3, totalSizeBytes: 0, projectLastModifiedUnixTimestamp: NOW });
    expect(next.projectList[0].imageOriginDeviceTypes).toEqual([chunk("a").imageExtractedInformationList[0].cameraMakeModel].filter((t) => t !== ""));
  });

  it("appends a reconstruction result with an unknown id", () => {
    const state = apply(withProject([chunk("a")], ["a"]), A.launchReconstructionProjectChunk(withProject([chunk("a")]), "a"));
    expect(state.loadedProject.chunkReconstructionInfo.a.totalImages).toBe(0);
    const next = apply(state, A.addReconstructionToProjectChunk(state, [sparse("a"), sparse("new")]));
    expect(next.loadedProject.chunkList.map((c) => [c.chunkId, c.reconstructionInfo.isReconstructed])).toEqual([
      ["a", true],
      ["new", true],
    ]);
    expect(next).toMatchObject({ reconstructionRunningChunkId: null, projectWideBusyLock: false, applicationViewerScreen: "VO_SCREEN" });
  });
});

describe("resets", () => {
  const golden = () => ChunkSchema.parse(goldenChunkJson());
  const cases: { aspects: ResetAspect[]; check: (before: ProjectChunk, after: ProjectChunk) => void }[] = [
    {
      aspects: ["SPARSE"],
      check: (b, a) => {
        expect(a.reconstructionInfo).toMatchObject({ isReconstructed: false, dbPath: "", sparseDirPath: "", visualOdometryImagePoseList: [] });
        expect(a.reconstructionInfo.reconstructionStepTimings).toEqual({
          featureExtractionSeconds: null,
          featureMatchingSeconds: null,
          sparseReconstructionSeconds: null,
          densificationSeconds: b.reconstructionInfo.reconstructionStepTimings?.densificationSeconds ?? null,
        });
        expect(a.reconstructionWorkflowStep).toBe("none");
      },
    },
    {
      aspects: ["SPARSE_GEO"],
      check: (b, a) => {
        const gc = a.georeferenceInfo.groundControlInfo;
        expect(a.georeferenceInfo).toMatchObject({ isGeoreferenced: false, enuGeoOrigin: [0, 0, 0], estimatedGsdList: [], georeferencedImagePoseList: [] });
        expect(gc.gcpList.map((p) => p.status)).toEqual(b.georeferenceInfo.groundControlInfo.gcpList.map((p) => (p.status === "used" ? "pending" : p.status)));
        expect(gc).toMatchObject({ lastErrorReportList: [], lastSolveRmseMeters: 0, triangulationStale: true, visibilityStale: true, errorEstimationStale: true });
      },
    },
    {
      aspects: ["DENSE", "DENSE_GEO"],
      check: (_, a) => {
        expect(a.reconstructionInfo).toMatchObject({ isDenseReconstructed: false, denseDirPath: "" });
        expect(a.georeferenceInfo).toMatchObject({ isDenseReconstructed: false, denseEnuDirPath: "" });
        expect(a.reconstructionInfo.reconstructionStepTimings?.densificationSeconds).toBeNull();
        expect(a.densifyWorkflowStep).toBe("none");
      },
    },
    {
      aspects: ["MESH_GEO"],
      check: (b, a) => {
        expect(a.georeferenceInfo).toMatchObject({ isMeshed: false, isDecimated: false, meshEnuDirPath: "", meshDecimatedLightEnuObjFilePath: "" });
        expect(a.reconstructionInfo.meshDirPath).toBe(b.reconstructionInfo.meshDirPath);
        expect(Object.values(a.reconstructionInfo.meshifyStepTimings ?? {})).toEqual([null, null, null, null, null]);
        expect(a.meshifyWorkflowStep).toBe("none");
      },
    },
    {
      aspects: ["SPLAT"],
      check: (b, a) => {
        expect(a.splatInfo).toMatchObject({ isSplatted: false, lodLevels: 0, currentTrainingIter: 0, generatedLodPlySplats: [] });
        expect(a.splatInfo.splatView.tiles).toEqual([]);
        expect(a.splatInfo.splatEnuView).toEqual(b.splatInfo.splatEnuView);
      },
    },
    {
      aspects: ["RASTER_DATA"],
      check: (b, a) => {
        expect(a.tilingInfo).toMatchObject({ hasDigitalSurfaceModel: false, hasHillshade: false, contourInterval: 0, hillshadeFilePath: "" });
        expect(a.tilingInfo.hasOrthophoto).toBe(b.tilingInfo.hasOrthophoto);
        expect(a.orthophotoWorkflowStep).toBe("none");
      },
    },
    {
      aspects: ["ORTHOPHOTO_DATA"],
      check: (_, a) => expect(a.tilingInfo).toMatchObject({ hasOrthophoto: false, hasCesiumTiles: false, orthophotoGsd: 0, cesiumTilesDirPath: "" }),
    },
  ];
  it.each(cases)("resets $aspects", ({ aspects, check }) => {
    const before = golden();
    const state = withProject([before], [before.chunkId], "GEOREFERENCED_SCREEN");
    state.loadedProject.chunkReconstructionInfo = A.launchReconstructionProjectChunk(state, before.chunkId).loadedProject!.chunkReconstructionInfo;
    const next = apply(state, A.applyResetAspectsToProjectChunk(state, before.chunkId, aspects));
    check(before, next.loadedProject.chunkList[0]);
    expect(before).toEqual(golden()); // the old record is unchanged
    expect(before.chunkId in next.loadedProject.chunkReconstructionInfo).toBe(!aspects.includes("SPARSE"));
  });

  it("leaves ground control alone on a segment never georeferenced", () => {
    const before = golden();
    before.georeferenceInfo.isGeoreferenced = false;
    const after = A.applyResetAspectsToProjectChunk(withProject([before]), before.chunkId, ["SPARSE_GEO"]).loadedProject!.chunkList[0];
    expect(after.georeferenceInfo.groundControlInfo).toEqual(before.georeferenceInfo.groundControlInfo);
  });

  it("changes nothing for an empty list", () => {
    const state = withProject([golden()]);
    expect(A.applyResetAspectsToProjectChunk(state, golden().chunkId, [])).toEqual({});
  });
});

describe("the store", () => {
  it("applies actions and keeps earlier snapshots", () => {
    const store = createApplicationStore();
    const before = store.getState();
    const id = store.getState().addProject("Quarry", "/q");
    store.getState().launchExport();
    expect(store.getState()).toMatchObject({ projectWideBusyLock: true, busyDoingExport: true, exportProgress: { stageKey: "export.starting", percent: 0 } });
    store.getState().setExportProgress("export.writing", 40, "las");
    store.getState().setExportProgressDetail("points 50%");
    expect(store.getState().exportProgress).toEqual({ stageKey: "export.writing", percent: 40, format: "las", detail: "points 50%" });
    store.getState().unlockProjectBusylock();
    expect(store.getState()).toMatchObject({ projectWideBusyLock: false, busyDoingExport: false, exportProgress: null });
    store.getState().setProjectChunkSelected("none", true);
    expect(store.getState().projectList.map((e) => e.projectId)).toEqual([id]);
    expect(before.projectList).toEqual([]);
    store.getState().setStartupDataLoaded();
    expect(store.getState().applicationViewerScreen).toBe("PROJECT_ADMINISTRATION_SCREEN");
    store.getState().unloadProject();
    expect(store.getState()).toMatchObject({ loadedProjectStore: null, loadedProject: { projectId: "" } });
  });
});
