import { describe, expect, test, vi } from "vitest";
import { SceneSync, type SyncTarget } from "./sceneSync";
import type { ScenePlan, ViewItem } from "./scenePlan";

function fakeTarget(failing: Set<string> = new Set()) {
  const calls: string[] = [];
  const loaded = new Set<string>();
  let release: (() => void) | null = null;
  const target: SyncTarget & { hold: boolean } = {
    hold: false,
    loadSplat: async (path, key, _p, placement) => {
      calls.push(`loadSplat ${key} ${path} ${placement}`);
      if (target.hold) await new Promise<void>((resolve) => (release = resolve));
      loaded.add(key);
    },
    removeSplat: (key) => {
      calls.push(`removeSplat ${key}`);
      loaded.delete(key);
    },
    getLoadedSplatKeys: () => [...loaded],
    loadView: async (key, path, { revision, streamed }) => {
      calls.push(`loadView ${key} ${path} ${revision} ${streamed}`);
      if (failing.has(path)) throw new Error("gone");
    },
    removeView: (key) => calls.push(`removeView ${key}`),
    setViewHiddenCores: (key, _p, cores) => calls.push(`hidden ${key} ${cores.length}`),
    setViewCoreOverlay: (key, _p, overlay) => calls.push(`overlay ${key} ${overlay.length}`),
    setViewLodUnit: (key, unit) => calls.push(`lod ${key} ${unit}`),
    clearPlacement: (key) => calls.push(`clearPlacement ${key}`),
    frameOverview: () => {
      calls.push("frame");
      return true;
    },
    setCameraPoses: (sets) => calls.push(`cameras ${sets.map((c) => `${c.placementKey}:${c.poses.length}`).join(",")}`),
  };
  return { target, calls, release: () => release?.() };
}

const view = (change: Partial<ViewItem> = {}): ViewItem => ({
  key: "L", filePath: "/L/lod-meta.json", streamed: true, placementKey: "L", revision: 1,
  partition: null, hiddenCores: [], overlay: [], lodUnit: 6, ...change,
});
const plan = (views: ViewItem[], splats: ScenePlan["splats"] = [], cameras: ScenePlan["cameras"] = []): ScenePlan => ({ views, splats, cameras });
const core = { u: [0, 1], v: [null, null] };

describe("scene sync", () => {
  test("loads, updates only what changed, frames once, removes and forgets placements", async () => {
    const { target, calls } = fakeTarget();
    const sync = new SceneSync(target, { warn: vi.fn(), onFallback: vi.fn() });
    await sync.sync(plan([view()]));
    expect(calls.splice(0)).toEqual(["loadView L /L/lod-meta.json 1 true", "hidden L 0", "overlay L 0", "lod L 6", "frame"]);
    await sync.sync(plan([view({ hiddenCores: [core] })], [{ key: "L#tile-0", filePath: "/t0.ply", placementKey: "L" }]));
    expect(calls.splice(0)).toEqual(["hidden L 1", "loadSplat L#tile-0 /t0.ply L"]);
    await sync.sync(plan([view({ hiddenCores: [core], revision: 2 })], [{ key: "L#tile-0", filePath: "/t0.ply", placementKey: "L" }]));
    expect(calls.splice(0)).toEqual(["loadView L /L/lod-meta.json 2 true", "hidden L 1", "overlay L 0", "lod L 6"]);
    await sync.sync(plan([]));
    expect(calls.splice(0)).toEqual(["removeView L", "removeSplat L#tile-0", "clearPlacement L"]);
  });

  test.each([
    { streamed: true, warning: "viewer.streamFailed" },
    { streamed: false, warning: "viewer.compressedFailed" },
  ])("a failed view (streamed $streamed) is remembered at its revision and reported", async ({ streamed, warning }) => {
    const { target } = fakeTarget(new Set(["/L/lod-meta.json"]));
    const warn = vi.fn();
    const onFallback = vi.fn();
    const error = vi.fn();
    const sync = new SceneSync(target, { warn, onFallback, error });
    await sync.sync(plan([view({ streamed })]));
    expect(warn).toHaveBeenCalledWith(warning);
    expect(error).toHaveBeenCalledWith("Failed to load the splat view /L/lod-meta.json:", expect.any(Error));
    expect([...sync.failedViews]).toEqual(["/L/lod-meta.json@1"]);
    expect(onFallback).toHaveBeenCalledOnce();
  });

  test("syncs run one after another in the order asked", async () => {
    const { target, calls, release } = fakeTarget();
    const sync = new SceneSync(target, { warn: vi.fn(), onFallback: vi.fn() });
    target.hold = true;
    const first = sync.sync(plan([], [{ key: "a", filePath: "/a.ply", placementKey: "a" }]));
    const second = sync.sync(plan([]));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls).toEqual(["loadSplat a /a.ply a"]);
    release();
    await Promise.all([first, second]);
    expect(calls).toEqual(["loadSplat a /a.ply a", "frame", "removeSplat a", "clearPlacement a"]);
  });

  test("camera poses are handed over when they change, and taken away with their segment", async () => {
    const { target, calls } = fakeTarget();
    const sync = new SceneSync(target, { warn: vi.fn(), onFallback: vi.fn() });
    const pose = { imageName: "a.jpg", position: [1, 2, 3] as [number, number, number], quaternion: [1, 0, 0, 0] as [number, number, number, number], time: null };
    const cameras = [{ placementKey: "L", poses: [pose], size: 0.25 }];
    await sync.sync(plan([view()], [], cameras));
    expect(calls.splice(0)).toContain("cameras L:1");
    await sync.sync(plan([view()], [], cameras.map((c) => ({ ...c }))));
    expect(calls.splice(0)).toEqual([]);
    await sync.sync(plan([]));
    expect(calls.splice(0)).toContain("cameras ");
  });
});
