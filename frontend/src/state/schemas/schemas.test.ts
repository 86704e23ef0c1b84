import { describe, expect, it } from "vitest";
import { goldenChunkJson, importedChunkJson } from "../testing/records";
import { AppSettings, LoadedProject, PipelineSchemas, ProjectListEntry } from "./app";
import { ProjectChunk } from "./chunk";

const clone = <T>(value: T): T => structuredClone(value);
type Json = Record<string, Record<string, unknown>>;

describe("ProjectChunk", () => {
  it("keeps every key and value of the back end's records, in their order", () => {
    for (const record of [goldenChunkJson(), importedChunkJson()]) {
      expect(ProjectChunk.parse(clone(record))).toEqual(record);
      expect(JSON.stringify(ProjectChunk.parse(record))).toBe(JSON.stringify(record));
    }
  });

  it("drops unknown keys", () => {
    const record = { ...goldenChunkJson(), futureKey: 1 };
    expect(ProjectChunk.parse(record)).not.toHaveProperty("futureKey");
  });

  // Records of older versions, and records that must be refused.
  const cases: { name: string; change: (record: Json) => void; check?: (chunk: ProjectChunk) => void }[] = [
    {
      name: "a segment without splatView",
      change: (r) => void delete r.splatInfo.splatView,
      check: (c) =>
        expect(c.splatInfo.splatView).toStrictEqual({
          viewPath: "",
          viewStale: false,
          blocksDir: "",
          blockCount: 0,
          lodLevels: 0,
          partition: null,
          tiles: [],
          pendingStreamUpdate: [],
        }),
    },
    {
      name: "a segment without groundControlInfo",
      change: (r) => void delete r.georeferenceInfo.groundControlInfo,
      check: (c) =>
        expect(c.georeferenceInfo.groundControlInfo).toStrictEqual({
          gcpList: [],
          lastTriangulationReportList: [],
          lastErrorReportList: [],
          lastTriangulationReportFilePath: "",
          lastErrorReportFilePath: "",
          lastSolveRmseMeters: 0,
          lastSolveRmsePixels: 0,
          visibilityList: [],
          lastVisibilityReportFilePath: "",
          triangulationStale: false,
          visibilityStale: false,
          errorEstimationStale: false,
          originalCrs: null,
        }),
    },
    {
      name: "a segment without hasHillshade and the other raster additions",
      change: (r) => {
        for (const key of ["hasHillshade", "hillshadeFilePath", "hasContours", "contoursFilePath", "contourInterval"]) {
          delete r.tilingInfo[key];
        }
      },
      check: (c) =>
        expect(c.tilingInfo).toMatchObject({
          hasHillshade: false,
          hillshadeFilePath: "",
          hasContours: false,
          contoursFilePath: "",
          contourInterval: 0,
        }),
    },
    {
      name: "a segment without imageOriginMake",
      change: (r) => void delete (r as Record<string, unknown>).imageOriginMake,
      check: (c) => expect(c.imageOriginMake).toBe("genericFrameCamera"),
    },
    {
      name: "a segment without chunkPath",
      change: (r) => void delete (r as Record<string, unknown>).chunkPath,
    },
    {
      name: "an unknown camera model",
      change: (r) => void ((r.cameraList as unknown as Record<string, unknown>[])[0].model = "pinholeDeluxe"),
    },
    {
      name: "an unknown workflow step",
      change: (r) => void ((r as Record<string, unknown>).meshifyWorkflowStep = "sculpting"),
    },
    {
      name: "a ground-control record without gcpList",
      change: (r) => void delete (r.georeferenceInfo.groundControlInfo as Record<string, unknown>).gcpList,
    },
  ];
  it.each(cases)("reads $name", ({ change, check }) => {
    const record = clone(goldenChunkJson()) as Json;
    change(record);
    const parsed = ProjectChunk.safeParse(record);
    expect(parsed.success).toBe(check !== undefined);
    if (check && parsed.success) check(parsed.data);
  });
});

describe("application records", () => {
  const settings = { startFullscreen: false, useMultipleGpus: true };
  it.each([
    { name: "settings without useMultipleGpus", schema: AppSettings, value: { startFullscreen: true }, ok: false },
    { name: "settings without startFullscreen", schema: AppSettings, value: { useMultipleGpus: true }, ok: false },
    {
      name: "settings with the language xx",
      schema: AppSettings,
      value: { ...settings, language: "xx", osNotifications: true },
      ok: true,
      expected: { language: "system", osNotifications: true, useMultipleGpus: true, betaEnrollment: false },
    },
    { name: "settings with the language de", schema: AppSettings, value: { ...settings, language: "de" }, ok: true, expected: { language: "de" } },
    {
      name: "a list entry without tags or pipelineSchemaName",
      schema: ProjectListEntry,
      value: {
        projectLoaded: false,
        projectName: "Quarry",
        projectId: "p1",
        projectRootPath: "/p",
        projectCreateUnixTimestamp: 1,
        projectLastModifiedUnixTimestamp: 2,
      },
      ok: true,
      expected: {
        tags: [],
        pipelineSchemaName: "Default",
        pipelineSpecific: {
          reconstruction: { targetInputPath: "" },
          georeference: { targetInputPath: "" },
          output: { targetOutputPath: "" },
        },
        imported: false,
      },
    },
    { name: "a list entry without projectId", schema: ProjectListEntry, value: { projectName: "Quarry" }, ok: false },
    { name: "a preset without a densify group", schema: PipelineSchemas, value: { Mine: { meshify: { active: true } } }, ok: false },
  ])("reads $name", ({ schema, value, ok, expected }) => {
    const parsed = (schema as typeof AppSettings).safeParse(value);
    expect(parsed.success).toBe(ok);
    if (expected) expect(parsed.data).toMatchObject(expected);
  });

  it("refuses a stored project with a segment without chunkPath", () => {
    const segment = clone(goldenChunkJson());
    delete segment.chunkPath;
    const project = {
      projectName: "Quarry",
      projectId: "p1",
      projectRootPath: "/p",
      projectCreateUnixTimestamp: 1,
      projectLastModifiedUnixTimestamp: 2,
      selectedChunkIdList: [],
      chunkList: [segment],
      previousExportDestinations: {},
      chunkReconstructionInfo: {},
    };
    expect(LoadedProject.safeParse(project).success).toBe(false);
    expect(LoadedProject.safeParse({ ...project, chunkList: [goldenChunkJson()] }).success).toBe(true);
  });
});
