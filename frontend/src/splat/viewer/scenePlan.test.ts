import { describe, expect, test } from "vitest";
import { chunk } from "../../state/testing/records";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { type PlanInput, failedViewKey, lodDistances, lodUnit, scenePlan, splitKey, type SplatTile } from "./scenePlan";

const core = (u0: number | null, u1: number | null) => ({ u: [u0, u1], v: [null, null] });
const tile = (index: number, scale = 0, lodStale = false): SplatTile => ({
  index, ply: `/p/tiles/${index}.ply`, core: core(index, index + 1), splatCount: 10, lodStale, scale,
});
const partition = { axes: [[1, 0, 0], [0, 1, 0]], up: [0, 0, 1] };

const small = (id: string, view: Record<string, unknown> = {}) =>
  chunk(id, { splatInfo: { isSplatted: true, finalFilteredPlySplat: `/p/${id}.ply`, splatView: { viewPath: `/p/${id}.sog`, ...view } } } as never);
const large = (id: string, view: Record<string, unknown> = {}) =>
  chunk(id, {
    splatInfo: {
      isSplatted: true,
      finalFilteredPlySplat: "",
      splatView: { viewPath: `/p/${id}/lod-meta.json`, partition, tiles: [tile(0, 4), tile(1, 8, true), tile(2, 0)], ...view },
    },
  } as never);

function input(chunks: ProjectChunk[], change: Partial<PlanInput> = {}): PlanInput {
  return {
    chunks,
    selected: chunks.map((c) => c.chunkId),
    revision: 3,
    liveSplatPreviewEnabled: false,
    livePreviewSplat: null,
    liveTrainingSplat: null,
    failedViews: new Set(),
    editing: new Set(),
    openTiles: new Map(),
    hoveredTile: null,
    ...change,
  };
}
const summary = (change: PlanInput) => {
  const plan = scenePlan(change);
  return {
    splats: plan.splats.map((s) => `${s.key}:${s.filePath}:${s.placementKey}`),
    views: plan.views.map((v) => `${v.key}:${v.filePath}:${v.streamed ? "stream" : "sog"}`),
  };
};

describe("scene plan", () => {
  const a = small("a");
  const cases: { name: string; input: PlanInput; splats: string[]; views: string[] }[] = [
    {
      name: "training with the live switch shows the training PLY",
      input: input([a], { liveSplatPreviewEnabled: true, liveTrainingSplat: { filePath: "/t.ply" }, livePreviewSplat: { filePath: "/pre.ply" } }),
      splats: ["__training__:/t.ply:__training__"],
      views: [],
    },
    {
      name: "training without the switch shows the preview",
      input: input([a], { liveTrainingSplat: { filePath: "/t.ply" }, livePreviewSplat: { filePath: "/pre.ply" } }),
      splats: ["__training__:/pre.ply:__training__"],
      views: [],
    },
    { name: "a fresh compressed view", input: input([a]), splats: [], views: ["a:/p/a.sog:sog"] },
    { name: "a stale view falls back", input: input([small("a", { viewStale: true })]), splats: ["a:/p/a.ply:a"], views: [] },
    {
      name: "a failed view at this revision falls back",
      input: input([a], { failedViews: new Set([failedViewKey("/p/a.sog", 3)]) }),
      splats: ["a:/p/a.ply:a"],
      views: [],
    },
    {
      name: "a failure at an older revision is retried",
      input: input([a], { failedViews: new Set([failedViewKey("/p/a.sog", 2)]) }),
      splats: [],
      views: ["a:/p/a.sog:sog"],
    },
    { name: "edit mode falls back", input: input([a], { editing: new Set(["a"]) }), splats: ["a:/p/a.ply:a"], views: [] },
    {
      name: "an unselected or unsplatted segment shows nothing",
      input: input([a, chunk("b")], { selected: ["b"] }),
      splats: [],
      views: [],
    },
    { name: "a large variant shows its stream", input: input([large("L")]), splats: [], views: ["L:/p/L/lod-meta.json:stream"] },
    {
      name: "an open tile is a splat under the segment's placement key",
      input: input([large("L")], { openTiles: new Map([["L", new Set([1])]]) }),
      splats: ["L#tile-1:/p/tiles/1.ply:L"],
      views: ["L:/p/L/lod-meta.json:stream"],
    },
    {
      name: "a pending stream update removes the stream",
      input: input([large("L", { pendingStreamUpdate: [{ block: 1, level: 0 }] })], { openTiles: new Map([["L", new Set([0])]]) }),
      splats: ["L#tile-0:/p/tiles/0.ply:L"],
      views: [],
    },
    {
      name: "a failed stream shows only the tiles",
      input: input([large("L")], { failedViews: new Set([failedViewKey("/p/L/lod-meta.json", 3)]) }),
      splats: [],
      views: [],
    },
    {
      name: "geo and model-frame splats: the geo one",
      input: input([
        chunk("g", {
          splatInfo: { isSplatted: true, isGeoSplatted: true, finalFilteredPlySplat: "/p/model.ply", finalFilteredEnuPlySplat: "/p/enu.ply" },
        } as never),
      ]),
      splats: ["g:/p/enu.ply:g"],
      views: [],
    },
  ];
  test.each(cases)("$name", ({ input: given, splats, views }) => {
    expect(summary(given)).toEqual({ splats, views });
  });

  test("a stream's hidden cores, overlay and unit", () => {
    const plan = scenePlan(input([large("L")], { openTiles: new Map([["L", new Set([1])]]), hoveredTile: { chunkId: "L", index: 2 } }));
    const [view] = plan.views;
    expect(view.hiddenCores).toEqual([core(1, 2)]);
    expect(view.partition).toEqual(partition);
    expect(view.revision).toBe(3);
    expect(view.overlay.map((o) => [o.index, o.open, o.stale, o.hovered])).toEqual([
      [0, false, false, false],
      [1, true, true, false],
      [2, false, false, true],
    ]);
    expect(view.lodUnit).toBe(6);
    expect(lodDistances(view.lodUnit!)).toEqual([6, 18]);
  });
});

describe("camera poses in the plan", () => {
  const voPose = (imageName: string, cameraCenter: number[]) => ({ imageId: 1, imageName, cameraId: 1, quaternion: [1, 0, 0, 0], cameraCenter });
  const geoPose = (filename: string, finalGeoPositionEnu: number[], finalQuaternion: number[]) => ({ filename, finalGeoPositionEnu, finalQuaternion, adjustedTimestamp: null });
  const posed = (id: string, splatInfo: Record<string, unknown>) =>
    chunk(id, {
      splatInfo,
      reconstructionInfo: { visualOdometryImagePoseList: [voPose("b.jpg", [0, 0, 8]), voPose("a.jpg", [0, 0, 0])] },
      georeferenceInfo: { georeferencedImagePoseList: [geoPose("a.jpg", [5, 5, 5], [1, 0, 0, 0]), geoPose("b.jpg", [9, 9, 9], [0, 0, 0, 0])] },
    } as never);
  test.each([
    { name: "a model-frame splat: the reconstruction's poses in capture order", chunks: [posed("m", { isSplatted: true, finalFilteredPlySplat: "/m.ply" })], cameras: ["m:a.jpg,b.jpg:0.1"] },
    {
      name: "a geo splat: the georeferenced poses that have a rotation",
      chunks: [posed("g", { isSplatted: true, isGeoSplatted: true, finalFilteredEnuPlySplat: "/g.ply" })],
      cameras: ["g:a.jpg:0.25"],
    },
    { name: "no splat, no poses", chunks: [posed("n", {})], cameras: [] },
    { name: "a segment without poses", chunks: [small("a")], cameras: [] },
  ])("$name", ({ chunks, cameras }) => {
    const plan = scenePlan(input(chunks));
    expect(plan.cameras.map((c) => `${c.placementKey}:${c.poses.map((p) => p.imageName).join(",")}:${c.size}`)).toEqual(cameras);
  });
  test("no poses while a splat trains", () => {
    const plan = scenePlan(input([posed("m", { isSplatted: true, finalFilteredPlySplat: "/m.ply" })], { livePreviewSplat: { filePath: "/pre.ply" } }));
    expect(plan.cameras).toEqual([]);
  });
});

test.each([
  { scales: [4, 8, 0], unit: 6 },
  { scales: [5, 1, 3], unit: 3 },
  { scales: [0, 0], unit: null },
  { scales: [], unit: null },
])("lodUnit of $scales is $unit", ({ scales, unit }) => {
  expect(lodUnit(scales.map((s, i) => tile(i, s)))).toBe(unit);
});

test.each([
  { key: "a#tile-3", chunkId: "a", tile: 3 },
  { key: "a#tile-x", chunkId: "a#tile-x", tile: null },
  { key: "a#tile-1#tile-2", chunkId: "a#tile-1", tile: 2 },
  { key: "__training__", chunkId: "__training__", tile: null },
])("key $key", ({ key, chunkId, tile: index }) => {
  expect(splitKey(key)).toEqual({ chunkId, tile: index });
});
