import { beforeEach, describe, expect, test, vi } from "vitest";
import { plyBytes } from "../testing/plyFixture";
import { runLoad } from "./loadJob";
import type { FromWorker, ToWorker } from "./protocol";
import { SplatLoaderPool, type WorkerLike, resetWorkerStreaming } from "./SplatLoaderPool";

class FakeWorker implements WorkerLike {
  sent: ToWorker[] = [];
  onmessage: ((event: MessageEvent<FromWorker>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  terminated = false;
  postMessage(message: ToWorker) {
    this.sent.push(message);
  }
  terminate() {
    this.terminated = true;
  }
  answer(message: FromWorker) {
    this.onmessage?.({ data: message } as MessageEvent<FromWorker>);
  }
  fail(message: string) {
    this.onerror?.({ message, preventDefault() {} } as ErrorEvent);
  }
  get last() {
    return this.sent.at(-1) as Extract<ToWorker, { type: "load" }>;
  }
}

const parsed = { count: 0, props: {}, shBands: 0 };
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function pool() {
  const workers: FakeWorker[] = [];
  const log = vi.fn();
  const readBytes = vi.fn(async () => new ArrayBuffer(4));
  const loader = new SplatLoaderPool({
    createWorker: () => {
      const worker = new FakeWorker();
      workers.push(worker);
      return worker;
    },
    urlOf: (path) => `asset://${path}`,
    readBytes,
    log,
  });
  return { loader, workers, log, readBytes };
}

beforeEach(resetWorkerStreaming);

describe("SplatLoaderPool", () => {
  test("two loads at once; the next one queues and reuses the idle worker", async () => {
    const { loader, workers } = pool();
    const progress = vi.fn();
    const a = loader.load("/a.ply", "ply", { onProgress: progress });
    const b = loader.load("/b.ply", "ply", { skipReorder: true });
    const c = loader.load("/c.ply", "ply");
    await settle();
    expect(workers).toHaveLength(2);
    expect(workers.map((w) => w.last.source)).toEqual([{ kind: "url", url: "asset:///a.ply" }, { kind: "url", url: "asset:///b.ply" }]);
    expect(workers[1].last.options).toEqual({ skipReorder: true });
    workers[0].answer({ type: "progress", id: workers[0].last.id, phase: "parse", loaded: 1, total: 2 });
    expect(progress).toHaveBeenCalledWith("parse", 1, 2);
    workers[0].answer({ type: "done", id: workers[0].last.id, data: parsed });
    await expect(a).resolves.toBe(parsed);
    await settle();
    expect(workers).toHaveLength(2);
    expect(workers[0].last.source).toEqual({ kind: "url", url: "asset:///c.ply" });
    workers[1].answer({ type: "error", id: workers[1].last.id, message: "Truncated PLY: file ended inside the header" });
    await expect(b).rejects.toThrow("Truncated PLY: file ended inside the header");
    workers[0].answer({ type: "done", id: workers[0].last.id, data: parsed });
    await expect(c).resolves.toBe(parsed);
  });

  test("a fallback reads the bytes on the main thread, logs once and later loads read bytes first", async () => {
    const { loader, workers, log, readBytes } = pool();
    const a = loader.load("/a.ply", "ply");
    const b = loader.load("/b.ply", "ply");
    await settle();
    for (const worker of workers) worker.answer({ type: "fallback", id: worker.last.id, reason: "blocked" });
    await settle();
    expect(log.mock.calls).toEqual([
      ["[SplatLoader] asset-protocol streaming unavailable in worker (blocked); reading on the main thread instead"],
    ]);
    expect(readBytes.mock.calls).toEqual([["/a.ply"], ["/b.ply"]]);
    expect(workers.map((w) => w.last.source.kind)).toEqual(["bytes", "bytes"]);
    for (const worker of workers) worker.answer({ type: "done", id: worker.last.id, data: parsed });
    await Promise.all([a, b]);
    const c = loader.load("/c.ply", "ply");
    await settle();
    const reused = workers.find((w) => w.sent.length === 3)!;
    expect(reused.last.source.kind).toBe("bytes");
    expect(readBytes).toHaveBeenCalledTimes(3);
    expect(workers).toHaveLength(2);
    reused.answer({ type: "done", id: reused.last.id, data: parsed });
    await c;
  });

  test("a fallback without a path fails", async () => {
    const { loader, workers } = pool();
    const a = loader.loadBytes(new ArrayBuffer(8), "ply");
    await settle();
    workers[0].answer({ type: "fallback", id: workers[0].last.id, reason: "no" });
    await expect(a).rejects.toThrow("Failed to read splat source: no");
  });

  test.each([
    ["boom", "boom"],
    ["", "splat loader worker failed"],
  ])("a worker error (%j) fails its load and discards the worker", async (message, expected) => {
    const { loader, workers } = pool();
    const a = loader.load("/a.ply", "ply");
    await settle();
    workers[0].fail(message);
    await expect(a).rejects.toThrow(expected);
    expect(workers[0].terminated).toBe(true);
    void loader.load("/b.ply", "ply");
    await settle();
    expect(workers).toHaveLength(2);
  });

  test("destroy fails every load", async () => {
    const { loader, workers } = pool();
    const loads = [loader.load("/a.ply", "ply"), loader.load("/b.ply", "ply"), loader.load("/c.ply", "ply")];
    await settle();
    loader.destroy();
    for (const load of loads) await expect(load).rejects.toThrow("Splat loader destroyed");
    expect(workers.every((w) => w.terminated)).toBe(true);
  });
});

describe("a worker's load", () => {
  const bytes = plyBytes([{ name: "x", values: [1, 2] }]);
  const message = (source: Extract<ToWorker, { type: "load" }>["source"]) => ({ type: "load" as const, id: 3, format: "ply" as const, source, options: {} });

  test.each([
    {
      name: "bytes",
      fetcher: undefined,
      source: { kind: "bytes" as const, buffer: bytes.slice().buffer },
      last: { type: "done", id: 3 },
    },
    {
      name: "URL streamed",
      fetcher: async () => new Response(bytes.slice(), { headers: { "content-length": String(bytes.length) } }),
      source: { kind: "url" as const, url: "asset://a.ply" },
      last: { type: "done", id: 3 },
    },
    {
      name: "HTTP error",
      fetcher: async () => new Response("", { status: 404 }),
      source: { kind: "url" as const, url: "asset://a.ply" },
      last: { type: "error", id: 3, message: "Failed to read asset://a.ply: HTTP 404" },
    },
    {
      name: "URL that cannot be opened",
      fetcher: async () => {
        throw new TypeError("Failed to fetch");
      },
      source: { kind: "url" as const, url: "asset://a.ply" },
      last: { type: "fallback", id: 3, reason: "Failed to fetch" },
    },
  ])("$name", async ({ fetcher, source, last }) => {
    if (fetcher) vi.stubGlobal("fetch", fetcher);
    const answers: FromWorker[] = [];
    await runLoad(message(source), () => false, (answer) => answers.push(answer));
    vi.unstubAllGlobals();
    expect(answers.at(-1)).toMatchObject(last);
    if (last.type === "done") {
      const done = answers.at(-1) as Extract<FromWorker, { type: "done" }>;
      expect(Array.from(done.data.props.x)).toEqual([1, 2]);
    }
  });

  test("a cancelled load answers nothing", async () => {
    const answers: FromWorker[] = [];
    await runLoad(message({ kind: "bytes", buffer: bytes.slice().buffer }), () => true, (answer) => answers.push(answer));
    expect(answers).toEqual([]);
  });
});
