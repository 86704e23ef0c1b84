import { ArraySlabBuffers, NodeSlab, type SlabNode } from "./nodeSlab";
import { PointBudget, slabCapacityFor } from "./pointBudget";
import { NodePool, type NodeWorker, type WorkerAnswer, type WorkerMessage } from "./nodePool";
import { loadNode } from "./nodeWorker";
import { ClassRefresh, type ClassSource } from "./classRefresh";
import { NODE_MAGIC, CLASS_MAGIC } from "./formats";

const node = (key: string, count: number, colour = 200, classes: number | null = null): SlabNode => ({
  key,
  pointCount: count,
  positions: new Float32Array(count * 3).fill(1),
  colors: new Uint8Array(count * 4).fill(colour),
  sourceIndices: Uint32Array.from({ length: count }, (_, i) => 1000 + i),
  classes: classes === null ? null : new Uint8Array(count).fill(classes),
});

// A one-point class stream of class 2.
function classes(version: number) {
  const view = new DataView(new ArrayBuffer(17));
  view.setUint32(0, CLASS_MAGIC, true);
  view.setUint16(4, 1, true);
  view.setUint32(8, 1, true);
  view.setUint32(12, version, true);
  view.setUint8(16, 2);
  return view.buffer;
}
const files = (entries: Record<string, ArrayBuffer | number>) =>
  (async (url: string) => {
    const entry = entries[url];
    return typeof entry === "number" ? new Response(null, { status: entry }) : new Response(entry);
  }) as unknown as typeof fetch;

function slab(capacity: number) {
  const buffers = new ArraySlabBuffers(capacity);
  return { slab: new NodeSlab(capacity, buffers), buffers };
}

describe("the node slab", () => {
  // Each step: an operation and the free ranges and high-water mark after it.
  it("allocates by first fit, then bump, merges freed ranges and lowers the high-water mark", () => {
    const { slab: s } = slab(100);
    const steps: [() => unknown, [number, number][], number][] = [
      [() => ["a", "b", "c", "d"].forEach((k) => s.insert(node(k, 10), 1)), [], 40],
      [() => s.remove("b"), [[10, 10]], 40],
      [() => s.insert(node("e", 4), 1), [[14, 6]], 40], // first fit shrinks from its start
      [() => s.insert(node("f", 6), 1), [], 40], // exact fit removed
      [() => s.insert(node("g", 30), 1), [], 70], // bump
      [() => s.remove("a"), [[0, 10]], 70],
      [() => s.remove("c"), [[0, 10], [20, 10]], 70],
      [() => (s.remove("e"), s.remove("f")), [[0, 30]], 70], // merged with both neighbours
      [() => s.remove("g"), [[0, 30]], 40], // the tail range lowers the mark
      [() => s.remove("d"), [], 0],
    ];
    for (const [operation, ranges, mark] of steps) {
      operation();
      expect(s.freeRanges.map((r) => [r.start, r.count])).toEqual(ranges);
      expect(s.highWaterMark).toBe(mark);
    }
    expect(s.residentPoints).toBe(0);
  });

  it("zeroes a removed node's colours and overwrites them on the next insert", () => {
    const { slab: s, buffers } = slab(10);
    s.insert(node("a", 4), 1);
    s.insert(node("b", 4, 100, 6), 1);
    s.remove("a");
    expect([...buffers.colors.subarray(0, 16)].every((c) => c === 0)).toBe(true);
    expect(buffers.colors[16]).toBe(100);
    expect([...buffers.classes.subarray(0, 8)]).toEqual([0, 0, 0, 0, 6, 6, 6, 6]);
    s.insert(node("c", 4, 50), 2);
    expect(buffers.colors[0]).toBe(50);
    expect(s.sourceIndexAt(4)).toBe(1000);
    expect(s.sourceIndexAt(8)).toBeNull();
  });

  it("refuses empty nodes and nodes without room, and marks a resident node seen again", () => {
    const { slab: s } = slab(10);
    expect(s.insert(node("a", 0), 1)).toBe(false);
    expect(s.insert(node("a", 11), 1)).toBe(false);
    expect(s.insert(node("b", 10), 1)).toBe(true);
    expect(s.insert(node("b", 10), 7)).toBe(true);
    expect(s.lastSeen.get("b")).toBe(7);
    expect(s.residentPoints).toBe(10);
  });

  it("evicts the least recently seen unprotected nodes until the count fits", () => {
    const { slab: s } = slab(30);
    s.insert(node("old", 10), 1);
    s.insert(node("kept", 10), 0);
    s.insert(node("new", 10), 5);
    expect(s.evictUntilFits(15, new Set(["kept"]))).toBe(false); // two apart: never 15 in a row
    expect([...s.slots.keys()]).toEqual(["kept"]);
    s.insert(node("x", 10), 9);
    s.evictUnseenSince(9);
    expect([...s.slots.keys()]).toEqual(["x"]);
  });

  it("writes classes only over a resident node of that length", () => {
    const { slab: s, buffers } = slab(10);
    s.insert(node("a", 3, 200, 2), 1);
    expect(s.writeClasses("a", new Uint8Array(2))).toBe(false);
    expect(s.writeClasses("b", new Uint8Array(3))).toBe(false);
    expect(s.writeClasses("a", Uint8Array.of(6, 6, 6))).toBe(true);
    expect([...buffers.classes.subarray(0, 3)]).toEqual([6, 6, 6]);
    expect(s.writeClasses("a", null)).toBe(true);
    expect([...buffers.classes.subarray(0, 3)]).toEqual([0, 0, 0]);
  });
});

describe("the point budget", () => {
  it("ignores the first tick and gaps above 250 ms, and moves at most 10 % a frame", () => {
    const b = new PointBudget(6_000_000);
    const rows: [now: number, budget: number][] = [
      [0, 2_000_000],
      [300, 2_000_000], // a gap of 300 ms: ignored
      [301, 2_200_000], // 1 ms: smoothed to 29.8 ms, capped at +10 %
      [551, 1_980_000], // 250 ms: smoothed to 51.8 ms, capped at −10 %
    ];
    for (const [now, budget] of rows) {
      b.tick(now);
      expect(b.budget).toBeCloseTo(budget, 3);
    }
    expect(b.frame).toBe(4);
    b.setUserCap(1_000_000);
    expect(b.budget).toBe(1_000_000);
    b.setUserCap(100_000);
    expect(b.budget).toBe(100_000);
  });

  it("shares the budget by demand, never below 250,000", () => {
    const b = new PointBudget(6_000_000);
    expect(b.shareFor("a")).toBe(2_000_000);
    b.reportDemand("a", 3_000_000);
    expect(b.shareFor("b")).toBe(1_000_000);
    b.reportDemand("b", 1_000_000);
    expect([b.shareFor("a"), b.shareFor("b")]).toEqual([1_500_000, 500_000]);
    b.reportDemand("b", 1);
    expect(b.shareFor("b")).toBe(250_000);
    b.forget("a");
    b.forget("b");
    expect(b.shareFor("b")).toBe(2_000_000);
  });

  it.each([
    [6_000_000, 0, 250_000],
    [6_000_000, 4, 1_500_000],
    [1_000_001, 2, 500_001],
    [500_000, 3, 250_000],
  ])("gives a budget of %s over %s streamed clouds slabs of %s", (budget, clouds, capacity) => {
    expect(slabCapacityFor(budget, clouds)).toBe(capacity);
  });
});

// Workers that remember their messages and answer when the test says so.
function fakeWorkers() {
  const workers: (NodeWorker & { messages: WorkerMessage[]; answer(data: WorkerAnswer): void })[] = [];
  const make = () => {
    const worker = {
      messages: [] as WorkerMessage[],
      onmessage: null as NodeWorker["onmessage"],
      onerror: null,
      postMessage(message: WorkerMessage) {
        this.messages.push(message);
      },
      terminate: vi.fn(),
      answer(data: WorkerAnswer) {
        this.onmessage!({ data });
      },
    };
    workers.push(worker);
    return worker;
  };
  return { workers, make };
}

const request = (key: string, priority: number) => ({
  key,
  url: `/n/${key}.bin`,
  nodeMin: [0, 0, 0] as [number, number, number],
  nodeSize: 1,
  priority,
  classUrl: null,
  classVersion: null,
});
const loaded = (id: number, key: string): WorkerAnswer => ({
  type: "loaded",
  id,
  key,
  pointCount: 0,
  positions: new Float32Array(),
  colors: new Uint8Array(),
  sourceIndices: new Uint32Array(),
  classes: null,
  classVersion: null,
});

describe("the node pool", () => {
  it("runs four at once and starts the highest priority next, the first queued on a tie", async () => {
    const { workers, make } = fakeWorkers();
    const pool = new NodePool(make);
    const handles = ["a", "b", "c", "d"].map((k) => pool.load(request(k, 1)));
    const low = pool.load(request("low", 1));
    const tieFirst = pool.load(request("tie1", 5));
    pool.load(request("tie2", 5));
    low.setPriority(9);
    expect(workers).toHaveLength(4);
    workers[0].answer(loaded(1, "a"));
    await expect(handles[0].promise).resolves.toMatchObject({ key: "a" });
    expect(workers[0].messages.at(-1)).toMatchObject({ type: "load", key: "low" });
    workers[1].answer({ type: "error", id: 2, key: "b", message: "HTTP 404" });
    await expect(handles[1].promise).rejects.toThrow("Node b: HTTP 404");
    expect(workers[1].messages.at(-1)).toMatchObject({ key: "tie1" });
    expect(workers).toHaveLength(4);
    void tieFirst;
  });

  it("cancels queued and running requests as AbortError", async () => {
    const { workers, make } = fakeWorkers();
    const pool = new NodePool(make);
    const running = ["r0", "r1", "r2", "r3"].map((k) => pool.load(request(k, 1)));
    const queued = pool.load(request("r4", 1));
    queued.cancel();
    await expect(queued.promise).rejects.toMatchObject({ name: "AbortError", message: "Node r4 load cancelled" });
    running[0].cancel();
    expect(workers[0].messages.at(-1)).toEqual({ type: "abort", id: 1 });
    workers[0].answer(loaded(1, "r0")); // loaded after the cancel still counts as cancelled
    await expect(running[0].promise).rejects.toMatchObject({ name: "AbortError", message: "Node r0 load cancelled" });
    pool.destroy();
    await Promise.allSettled(running.map((h) => h.promise));
    await expect(running[1].promise).rejects.toMatchObject({ name: "AbortError" });
    expect(workers[0].terminate).toHaveBeenCalled();
  });
});

describe("the node worker", () => {
  function blob(count: number) {
    const view = new DataView(new ArrayBuffer(16 + 8 + 4 + 4));
    view.setUint32(0, NODE_MAGIC, true);
    view.setUint16(4, 1, true);
    view.setUint32(8, count, true);
    return view.buffer;
  }
  const message = { type: "load" as const, id: 3, key: "r", url: "/n", nodeMin: [0, 0, 0] as [number, number, number], nodeSize: 1 };

  it.each([
    { name: "with classes", classVersion: 4, stream: classes(4), delivered: 4 },
    { name: "with a stale class stream", classVersion: 5, stream: classes(4), delivered: null },
    { name: "with a missing class stream", classVersion: 4, stream: 404, delivered: null },
  ])("delivers a node $name", async ({ classVersion, stream, delivered }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { answer } = await loadNode({ ...message, classUrl: "/c", classVersion }, new AbortController().signal, files({ "/n": blob(1), "/c": stream }));
    expect(answer).toMatchObject({ type: "loaded", id: 3, pointCount: 1, classVersion: delivered });
  });

  it("answers an HTTP failure and an abort", async () => {
    const failed = await loadNode({ ...message, classUrl: null, classVersion: null }, new AbortController().signal, files({ "/n": 500 }));
    expect(failed.answer).toEqual({ type: "error", id: 3, key: "r", message: "HTTP 500" });
    const controller = new AbortController();
    controller.abort();
    const aborting = (async () => {
      throw new DOMException("aborted", "AbortError");
    }) as unknown as typeof fetch;
    const aborted = await loadNode({ ...message, classUrl: null, classVersion: null }, controller.signal, aborting);
    expect(aborted.answer).toEqual({ type: "aborted", id: 3, key: "r" });
  });
});

describe("the class refresh of a streamed cloud", () => {
  // Each case: the class version a node entered the slab with, the cloud's
  // version when the stream answers, and the class the node then holds.
  it.each([
    { name: "reads the classes of a node loaded before the version was known", loaded: null, answered: 4, held: 2 },
    { name: "leaves a node loaded with the current version alone", loaded: 4, answered: 4, held: 0 },
    { name: "drops an answer once the version has changed again", loaded: null, answered: 5, held: 0 },
    { name: "drops an answer once the cloud is gone", loaded: null, answered: "gone", held: 0 },
  ] as const)("$name", async ({ loaded, answered, held }) => {
    const { slab: s, buffers } = slab(4);
    // The version arrives after the node was asked for without one.
    let source: ClassSource | null = { classVersion: null, classPathTemplate: "/c/{key}", toUrl: (path) => path };
    const fetchFile = vi.fn(files({ "/c/r": classes(4) }));
    const redraw = vi.fn();
    const refresh = new ClassRefresh(s, () => source, redraw, fetchFile);
    source = { ...source, classVersion: 4 };
    s.insert(node("r", 1), 1);
    refresh.inserted("r", loaded);
    source = answered === "gone" ? null : { ...source, classVersion: answered };
    await vi.waitFor(() => expect(fetchFile.mock.settledResults).toHaveLength(loaded === 4 ? 0 : 1));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(buffers.classes[0]).toBe(held);
    expect(redraw).toHaveBeenCalledTimes(held ? 1 : 0);
  });

  it("zeroes the resident classes when the version goes away", () => {
    const { slab: s, buffers } = slab(4);
    s.insert(node("r", 2, 200, 6), 1);
    const redraw = vi.fn();
    new ClassRefresh(s, () => ({ classVersion: null, classPathTemplate: null, toUrl: (path) => path }), redraw).refresh();
    expect([...buffers.classes.subarray(0, 2)]).toEqual([0, 0]);
    expect(redraw).toHaveBeenCalled();
  });
});
