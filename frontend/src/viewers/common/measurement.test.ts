import { canFinish, canRunVolume, createMeasureStore, type MeasureCloud, type MeasureTool } from "./measurement";
import type { Vec3 } from "./geodesy";

// A back end whose read-backs answer when the test says so, in any order.
function harness({ streamed = false, failReadBack = false } = {}) {
  const answers: { index: number; resolve: () => void }[] = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    if (command === "pointcloud_measure_volume") return { cut: 1, fill: 2, net: -1, method: "highest point per cell" };
    const index = (args.sourceIndices as number[])[0];
    await new Promise<void>((resolve) => answers.push({ index, resolve }));
    if (failReadBack) throw new Error("read-back failed");
    return [{ position: [index, index * 10, index * 100] }];
  });
  const cloud: MeasureCloud = {
    plyPath: "/p/dense.ply",
    name: "Segment 1",
    streamed,
    renderedPosition: (i) => (i < 100 ? ([i, 0, 0] as Vec3) : null),
  };
  const store = createMeasureStore({
    cloud: (id) => (id === "s1" ? cloud : undefined),
    invoke: invoke as never,
    frame: () => "enu",
  });
  const click = (index: number) => store.getState().handleClick({ chunkId: "s1", sourceIndex: index });
  // Answers every read-back asked so far, last first, and waits for the chain.
  const settle = async () => {
    for (let round = 0; round < 20; round++) {
      await new Promise((r) => setTimeout(r, 0));
      for (const answer of answers.splice(0).reverse()) answer.resolve();
    }
  };
  const indices = () => store.getState().vertices.map((v) => v.sourceIndex);
  return { store, click, settle, indices, invoke };
}

describe("measurement tools", () => {
  it.each([
    { tool: "point", clicks: [1, 2], vertices: [2] },
    { tool: "height", clicks: [1, 2, 3], vertices: [3] },
    { tool: "height", clicks: [1, 2, 3, 4], vertices: [3, 4] },
    { tool: "distance", clicks: [1, 2, 3], vertices: [1, 2, 3] },
    { tool: "area", clicks: [5, 6, 7, 8], vertices: [5, 6, 7, 8] },
  ] as { tool: MeasureTool; clicks: number[]; vertices: number[] }[])(
    "$tool after clicks $clicks holds $vertices",
    async ({ tool, clicks, vertices }) => {
      const h = harness();
      h.store.getState().setActiveTool(tool);
      for (const index of clicks) void h.click(index);
      await h.settle();
      expect(h.indices()).toEqual(vertices);
      expect(h.store.getState().status).toEqual({ status: "idle" });
    },
  );

  it("reads back in click order whatever order the answers come in", async () => {
    const h = harness();
    h.store.getState().setActiveTool("distance");
    void h.click(3);
    void h.click(1);
    void h.click(2);
    expect(h.store.getState().status).toEqual({ status: "snapping" });
    await h.settle();
    expect(h.indices()).toEqual([3, 1, 2]);
    expect(h.store.getState().vertices[0]).toMatchObject({ position: [3, 30, 300], refined: true, chunkId: "s1" });
  });

  it("drops a read-back whose measurement was cleared meanwhile", async () => {
    const h = harness();
    h.store.getState().setActiveTool("distance");
    void h.click(1);
    h.store.getState().clear();
    void h.click(2);
    await h.settle();
    expect(h.indices()).toEqual([2]);
  });

  it("misses without a cloud or an index, and takes a vertex index when no source index is given", async () => {
    const h = harness();
    h.store.getState().setActiveTool("distance");
    await h.store.getState().handleClick({ chunkId: "other", sourceIndex: 1 });
    expect(h.store.getState().status).toEqual({ status: "miss" });
    await h.store.getState().handleClick({ chunkId: "s1", index: -1 });
    expect(h.store.getState().status).toEqual({ status: "miss" });
    void h.store.getState().handleClick({ chunkId: "s1", index: 7 });
    await h.settle();
    expect(h.indices()).toEqual([7]);
  });

  it("falls back to the rendered position on a resident cloud, and refuses on a streamed one", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const resident = harness({ failReadBack: true });
    resident.store.getState().setActiveTool("distance");
    void resident.click(4);
    void resident.click(400);
    await resident.settle();
    expect(resident.store.getState().vertices).toEqual([{ chunkId: "s1", sourceIndex: 4, position: [4, 0, 0], refined: false }]);
    expect(resident.store.getState().status).toEqual({ status: "error", message: "read-back failed" });

    const streamed = harness({ failReadBack: true, streamed: true });
    streamed.store.getState().setActiveTool("distance");
    void streamed.click(4);
    await streamed.settle();
    expect(streamed.indices()).toEqual([]);
    expect(streamed.store.getState().status).toEqual({ status: "error", message: "read-back failed" });
  });

  it("switches tools, finishes rings and undoes", async () => {
    const h = harness();
    const s = () => h.store.getState();
    s().setActiveTool("area");
    for (const index of [1, 2]) void h.click(index);
    await h.settle();
    expect(canFinish(s())).toBe(false);
    void h.click(3);
    await h.settle();
    expect(canFinish(s())).toBe(true);
    s().finishRing();
    expect(s().closed).toBe(true);
    await s().handleClick({ chunkId: "s1", sourceIndex: 9 });
    expect(h.indices()).toEqual([1, 2, 3]);
    s().undoVertex();
    expect(s().closed).toBe(false);
    expect(h.indices()).toEqual([1, 2]);
    s().toggleTool("area");
    expect(s().activeTool).toBeNull();
    expect(h.indices()).toEqual([]);
  });

  it("runs a volume only in the ENU frame with a ring, and clears the result when its inputs change", async () => {
    const h = harness();
    const s = () => h.store.getState();
    s().setActiveTool("volume");
    for (const index of [1, 2, 3]) void h.click(index);
    await h.settle();
    expect(canRunVolume(s(), "sfm")).toBe(false);
    const run = s().runVolume();
    expect(s().volumeState).toEqual({ state: "running", percent: null, progress: null });
    s().applyVolumeProgress({ points: 1, totalPoints: 3 });
    expect(s().volumeState).toMatchObject({ percent: 33 });
    await run;
    expect(h.invoke).toHaveBeenLastCalledWith("pointcloud_measure_volume", {
      plyPath: "/p/dense.ply",
      polygon: [
        [1, 10],
        [2, 20],
        [3, 30],
      ],
      baseMode: { mode: "bestFitPlane" },
      gsd: 0.1,
    });
    expect(s().volumeState).toMatchObject({ state: "done", chunkName: "Segment 1" });
    s().applyVolumeProgress({ points: 3, totalPoints: 3 });
    expect(s().volumeState.state).toBe("done");
    s().setGsd(0.5);
    expect(s().volumeState).toEqual({ state: "idle" });
  });
});
