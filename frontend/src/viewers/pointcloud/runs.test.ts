import { buildIndexes, CANCELLED_MARKER, classifyGround, IDLE_CLASSIFIER, IDLE_INDEX_BUILD, type ClassifyDeps, type IndexBuildState } from "./runs";

const targets = [
  { chunkName: "A", plyPath: "/a.ply", enuOrigin: [47, 8, 400] as [number, number, number] },
  { chunkName: "B", plyPath: "/b.ply", enuOrigin: null },
];

describe("index builds", () => {
  it.each([
    { name: "all built", fail: null, outcome: "built", calls: 2, last: IDLE_INDEX_BUILD },
    { name: "the second failed", fail: "disk full", outcome: "failed", calls: 2, last: { ...IDLE_INDEX_BUILD, chunkName: "B", error: "disk full" } },
    { name: "the second cancelled", fail: CANCELLED_MARKER, outcome: "cancelled", calls: 2, last: IDLE_INDEX_BUILD },
  ])("$name", async ({ fail, outcome, calls, last }) => {
    const states: IndexBuildState[] = [];
    const invoked: unknown[] = [];
    const result = await buildIndexes(targets, {
      invoke: async (command, args) => {
        invoked.push([command, args]);
        if (fail && invoked.length === 2) throw fail;
        return {};
      },
      onState: (state) => states.push(state),
    });
    expect(result).toBe(outcome);
    expect(invoked).toHaveLength(calls);
    expect(invoked[0]).toEqual(["pointcloud_index_build", { plyPath: "/a.ply", enuOrigin: [47, 8, 400] }]);
    expect(states[0]).toMatchObject({ busy: true, chunkName: "A", stage: { key: "pointcloud:index.stageStarting" } });
    expect(states.at(-1)).toEqual(last);
  });
});

describe("ground classification", () => {
  const run = async (options: { busy?: boolean; fail?: unknown; clouds?: number } = {}) => {
    const log: unknown[] = [];
    const deps: ClassifyDeps = {
      invoke: async (command, args) => {
        log.push(["invoke", command, args]);
        if (options.fail !== undefined && log.filter((e) => (e as unknown[])[0] === "invoke").length === 2) throw options.fail;
        return null;
      },
      isBusy: () => options.busy ?? false,
      lock: () => log.push("lock"),
      unlock: () => log.push("unlock"),
      showMessage: (key, text) => log.push(["message", key, text]),
      removeMessage: (key) => log.push(["remove", key]),
      notifyError: (failure) => log.push(["error", failure]),
      onState: (state) => log.push(["state", state.busy, state.current, state.total]),
    };
    const clouds = [
      { chunkName: "A", plyPath: "/a.ply" },
      { chunkName: "B", plyPath: "/b.ply" },
    ].slice(0, options.clouds ?? 2);
    const result = await classifyGround(clouds, "Classification is running…", deps);
    return { result, log };
  };
  const end = [["state", false, IDLE_CLASSIFIER.current, 0], ["remove", "BUSY_CLASSIFYING_POINTCLOUD_KEY"], "unlock"];

  it("classifies every cloud in turn under the lock and releases it", async () => {
    const { result, log } = await run();
    expect(result).toBe(2);
    expect(log).toEqual([
      "lock",
      ["message", "BUSY_CLASSIFYING_POINTCLOUD_KEY", "Classification is running…"],
      ["state", true, 1, 2],
      ["invoke", "pointcloud_classify_ground", { plyPath: "/a.ply" }],
      ["state", true, 2, 2],
      ["invoke", "pointcloud_classify_ground", { plyPath: "/b.ply" }],
      ...end,
    ]);
  });

  it("is refused while the project is busy or without a cloud", async () => {
    expect(await run({ busy: true })).toEqual({ result: null, log: [] });
    expect(await run({ clouds: 0 })).toEqual({ result: null, log: [] });
  });

  it.each([
    { name: "a plain failure is reported with its message and logged", fail: "engine crashed", error: [["error", { message: "engine crashed" }]], logged: true },
    {
      name: "a user-facing error record is reported as the record",
      fail: JSON.stringify({ errorCode: "E42", userFriendlyMessage: "No points", userFriendlyContext: "Classifying" }),
      error: [["error", { record: expect.objectContaining({ errorCode: "E42", userFriendlyMessage: "No points", userFriendlyContext: "Classifying" }) }]],
      logged: false,
    },
    { name: "a cancellation shows nothing", fail: CANCELLED_MARKER, error: [], logged: false },
  ])("$name and releases the lock", async ({ fail, error, logged }) => {
    const console_ = vi.spyOn(console, "error").mockImplementation(() => {});
    const { result, log } = await run({ fail });
    expect(result).toBe(1);
    expect(log.slice(6)).toEqual([...error, ...end]);
    expect(console_.mock.calls.length > 0).toBe(logged);
    console_.mockRestore();
  });
});
