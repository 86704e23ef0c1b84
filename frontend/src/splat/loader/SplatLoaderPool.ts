// A pool of splat loader workers: at most `size` loads at once (two by
// default), later loads queue in order, idle workers are reused and new
// ones are created on demand. A worker that cannot open the file's URL
// answers "fallback"; the load is then retried with the bytes read on the
// main thread, and, once that happened, later loads read bytes first.
import type { LoadPhase, ParsedSplat } from "./plyReader";
import type { FromWorker, LoadOptions, LoadSource, ToWorker } from "./protocol";

export interface WorkerLike {
  postMessage(message: ToWorker, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent<FromWorker>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  terminate(): void;
}

export interface PoolLoadOptions extends LoadOptions {
  onProgress?: (phase: LoadPhase, loaded: number, total: number) => void;
}

export interface PoolDeps {
  createWorker: () => WorkerLike;
  urlOf: (path: string) => string;
  readBytes: (path: string) => Promise<ArrayBuffer>;
  log?: (line: string) => void;
  size?: number;
}

// Whether workers can stream files through the asset URL, for the whole
// application: unknown until a worker answers.
type Streaming = "unknown" | "yes" | "no";
let streaming: Streaming = "unknown";
export const workerStreaming = () => streaming;
export function resetWorkerStreaming(): void {
  streaming = "unknown";
}

interface Job {
  id: number;
  path: string | null;
  source: LoadSource | null;
  options: PoolLoadOptions;
  resolve: (data: ParsedSplat) => void;
  reject: (error: Error) => void;
}

export class SplatLoaderPool {
  private readonly idle: WorkerLike[] = [];
  private readonly busy = new Map<WorkerLike, Job>();
  private readonly queue: Job[] = [];
  private nextId = 1;
  private destroyed = false;
  private readonly size: number;

  constructor(private readonly deps: PoolDeps) {
    this.size = deps.size ?? 2;
  }

  load(path: string, format: "ply", options: PoolLoadOptions = {}): Promise<ParsedSplat> {
    return this.enqueue(path, null, format, options);
  }

  loadBytes(buffer: ArrayBuffer, format: "ply", options: PoolLoadOptions = {}): Promise<ParsedSplat> {
    return this.enqueue(null, { kind: "bytes", buffer }, format, options);
  }

  destroy(): void {
    this.destroyed = true;
    const error = new Error("Splat loader destroyed");
    for (const job of this.queue.splice(0)) job.reject(error);
    for (const [worker, job] of this.busy) {
      job.reject(error);
      worker.terminate();
    }
    this.busy.clear();
    for (const worker of this.idle.splice(0)) worker.terminate();
  }

  private enqueue(path: string | null, source: LoadSource | null, _format: "ply", options: PoolLoadOptions) {
    return new Promise<ParsedSplat>((resolve, reject) => {
      if (this.destroyed) {
        reject(new Error("Splat loader destroyed"));
        return;
      }
      this.queue.push({ id: this.nextId++, path, source, options, resolve, reject });
      this.pump();
    });
  }

  private pump(): void {
    while (!this.destroyed && this.queue.length > 0 && this.busy.size < this.size) {
      const job = this.queue.shift()!;
      const worker = this.idle.pop() ?? this.spawn();
      this.busy.set(worker, job);
      void this.start(worker, job);
    }
  }

  private spawn(): WorkerLike {
    const worker = this.deps.createWorker();
    worker.onmessage = (event) => this.answer(worker, event.data);
    worker.onerror = (event) => {
      event.preventDefault?.();
      const job = this.busy.get(worker);
      this.busy.delete(worker);
      worker.terminate();
      job?.reject(new Error(event.message || "splat loader worker failed"));
      this.pump();
    };
    return worker;
  }

  private async start(worker: WorkerLike, job: Job): Promise<void> {
    let source = job.source;
    if (!source && job.path !== null) {
      if (streaming === "no") {
        try {
          source = { kind: "bytes", buffer: await this.deps.readBytes(job.path) };
        } catch (error) {
          this.finish(worker, job, () => job.reject(new Error(`Failed to read splat source: ${text(error)}`)));
          return;
        }
      } else {
        source = { kind: "url", url: this.deps.urlOf(job.path) };
      }
    }
    if (this.busy.get(worker) !== job) return;
    const transfer = source!.kind === "bytes" ? [source!.buffer] : [];
    worker.postMessage({ type: "load", id: job.id, format: "ply", source: source!, options: { skipReorder: job.options.skipReorder } }, transfer);
  }

  private answer(worker: WorkerLike, message: FromWorker): void {
    const job = this.busy.get(worker);
    if (!job || job.id !== message.id) return;
    if (message.type !== "fallback" && streaming === "unknown") streaming = "yes";
    switch (message.type) {
      case "progress":
        job.options.onProgress?.(message.phase, message.loaded, message.total);
        return;
      case "done":
        this.finish(worker, job, () => job.resolve(message.data));
        return;
      case "error":
        this.finish(worker, job, () => job.reject(new Error(message.message)));
        return;
      case "fallback":
        if (streaming !== "no") {
          streaming = "no";
          this.deps.log?.(
            `[SplatLoader] asset-protocol streaming unavailable in worker (${message.reason}); reading on the main thread instead`,
          );
        }
        if (job.path === null) {
          this.finish(worker, job, () => job.reject(new Error(`Failed to read splat source: ${message.reason}`)));
          return;
        }
        void this.start(worker, job);
        return;
    }
  }

  private finish(worker: WorkerLike, job: Job, settle: () => void): void {
    if (this.busy.get(worker) !== job) return;
    this.busy.delete(worker);
    if (this.destroyed) worker.terminate();
    else this.idle.push(worker);
    settle();
    this.pump();
  }
}

const text = (error: unknown) => (error instanceof Error ? error.message : String(error));
