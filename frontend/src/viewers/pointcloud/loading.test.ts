import { chunk } from "../../state/testing/records";
import { chunkIdOfLayer, classTotals, loadClouds, readCloudClassification, type LoadDeps } from "./loading";
import { SIDECAR_MAGIC } from "./formats";

const manifest = (version: number) => ({
  version,
  pointCount: 5,
  cubeMin: [0, 0, 0],
  cubeSize: 1,
  rootSpacing: 0.1,
  boundsMin: [0, 0, -2],
  boundsMax: [1, 1, 7],
  nodes: [{ k: "r", n: 5, c: 0 }],
});

// Files by URL ("asset:" + path) and a back end answering by command.
function backEnd(answers: Record<string, unknown>, files: Record<string, unknown> = {}) {
  vi.stubGlobal("fetch", async (url: string) => {
    const file = files[url.replace(/^asset:/, "")];
    if (file === undefined) return new Response(null, { status: 404 });
    return file instanceof ArrayBuffer ? new Response(file) : new Response(JSON.stringify(file));
  });
  const invoke = vi.fn(async (command: string) => {
    const answer = answers[command];
    if (answer instanceof Error) throw answer;
    return answer;
  });
  const deps: LoadDeps = {
    invoke: invoke as never,
    fileUrl: (path) => `asset:${path}`,
    parsePly: async () => ({ data: { length: 2, positions: new Float32Array(6), colors: new Uint8Array(8)}, zRange: [0, 1] }),
    current: () => true,
    onProgress: () => {},
  };
  return { deps, invoke };
}

const segment = () =>
  chunk("s1", { reconstructionInfo: { denseReconstructionPlyFilePath: "/p/dense.ply" } as never });
const ready = { state: "ready", indexPath: "/p/dense.pcidx/index.json", nodePathTemplate: "/n/{key}.bin", classPathTemplate: "/c/{key}.bin" };

describe("loading clouds", () => {
  afterEach(() => vi.unstubAllGlobals());
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it.each([
    { name: "2,000,000 points are read whole", answers: { pointcloud_metadata: { pointCount: 2_000_000 } }, kind: "resident" },
    { name: "unreadable metadata reads whole", answers: { pointcloud_metadata: new Error("not available") }, kind: "resident" },
    { name: "2,000,001 points stream", answers: { pointcloud_metadata: { pointCount: 2_000_001 }, pointcloud_index_status: ready }, kind: "lod" },
    { name: "a stale index prompts", answers: { pointcloud_metadata: { pointCount: 3e6 }, pointcloud_index_status: { state: "stale" } }, prompt: "stale" },
    { name: "a failed status prompts as missing", answers: { pointcloud_metadata: { pointCount: 3e6 }, pointcloud_index_status: new Error("x") }, prompt: "missing" },
    {
      name: "a version 1 manifest is unsupported",
      answers: { pointcloud_metadata: { pointCount: 3e6 }, pointcloud_index_status: { ...ready, indexPath: "/old.json" } },
      prompt: "unsupported",
    },
  ])("$name", async ({ answers, kind, prompt }) => {
    const { deps } = backEnd(answers, { "/p/dense.ply": new ArrayBuffer(4), [ready.indexPath]: manifest(2), "/old.json": manifest(1) });
    const result = (await loadClouds([segment()], false, true, deps))!;
    expect(result.loaded.map((c) => c.kind)).toEqual(kind ? [kind] : []);
    expect(result.indexPrompts.map((p) => p.state)).toEqual(prompt ? [prompt] : []);
    expect(result.progress).toEqual({ isLoading: false, loadedCount: kind ? 1 : 0, totalCount: 1, currentChunkName: null, failedCount: 0 });
    if (kind === "lod") expect(result.loaded[0]).toMatchObject({ pointCount: 5, zRange: [-2, 7], nodePathTemplate: "/n/{key}.bin" });
  });

  it("counts a cloud that cannot be read, skips a segment without a path, and publishes nothing when superseded", async () => {
    const { deps } = backEnd({ pointcloud_metadata: { pointCount: 10 } });
    const result = (await loadClouds([segment(), chunk("s2")], false, true, deps))!;
    expect(result.progress.failedCount).toBe(1);
    expect(await loadClouds([segment()], false, true, { ...deps, current: () => false })).toBeNull();
  });

  it("names segments by layer id", () => {
    expect(["pointcloud-dense-s1", "pointcloud-sparse-a-b", "pointcloud-x", "pointcloud-", "cameras-s1", "pointcloud-dense-"].map(chunkIdOfLayer)).toEqual([
      "s1",
      "a-b",
      "x",
      null,
      null,
      null,
    ]);
  });
});

describe("reading classifications", () => {
  afterEach(() => vi.unstubAllGlobals());
  const sidecar = (count: number, version: number) => {
    const view = new DataView(new ArrayBuffer(24 + count));
    view.setUint32(0, SIDECAR_MAGIC, true);
    view.setUint32(4, 1, true);
    view.setUint32(8, count, true);
    view.setUint32(16, version, true);
    return view.buffer;
  };
  const status = { state: "ready", classVersion: 3, counts: [{ code: 2, count: 2 }], streamsReady: true, sidecarPath: "/p/dense.class" };
  const resident = { kind: "resident", plyPath: "/p/dense.ply", pointCount: 2 } as never;

  it("attaches a resident cloud's sidecar, and leaves it unclassified when the sidecar changed", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const good = backEnd({ pointcloud_class_status: status }, { "/p/dense.class": sidecar(2, 3) });
    expect((await readCloudClassification(resident, good.deps))!.residentClasses).toHaveLength(2);
    const changed = backEnd({ pointcloud_class_status: status }, { "/p/dense.class": sidecar(2, 4) });
    expect(await readCloudClassification(resident, changed.deps)).toBeNull();
    expect(console.warn).toHaveBeenLastCalledWith("Classification of /p/dense.ply could not be read:", expect.any(Error));
    const invalid = backEnd({ pointcloud_class_status: { ...status, state: "invalid", reason: "" } });
    expect(await readCloudClassification(resident, invalid.deps)).toBeNull();
    expect(console.warn).toHaveBeenLastCalledWith("Ignoring the classification of /p/dense.ply: invalid");
  });

  it("builds a streamed cloud's class streams when they are not ready", async () => {
    const { deps, invoke } = backEnd({ pointcloud_class_status: { ...status, streamsReady: false }, pointcloud_class_build: null });
    const lod = { kind: "lod", plyPath: "/p/dense.ply", classPathTemplate: "/c/{key}.bin" } as never;
    expect(await readCloudClassification(lod, deps)).toBeNull();
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(["pointcloud_class_status", "pointcloud_class_build", "pointcloud_class_status"]);
  });

  it("sums class counts by ascending code", () => {
    const a = { counts: [{ code: 6, count: 1 }, { code: 2, count: 3 }] } as never;
    const b = { counts: [{ code: 2, count: 4 }] } as never;
    expect(classTotals([a, b])).toEqual([{ code: 2, count: 7 }, { code: 6, count: 1 }]);
  });
});
