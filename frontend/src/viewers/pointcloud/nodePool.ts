// The pool of node workers shared by every streamed cloud of the
// application: at most four loads at once, each on its own module worker,
// always starting the queued request of the highest priority (the earliest
// queued on a tie).
import type { Vec3 } from "../common/geodesy";
import type { SlabNode } from "./nodeSlab";

export interface NodeRequest {
  key: string;
  url: string;
  nodeMin: Vec3;
  nodeSize: number;
  priority: number;
  classUrl: string | null;
  classVersion: number | null;
}

/** A decoded node with the class version its classes belong to (null without classes). */
export interface LoadedNode extends SlabNode {
  classVersion: number | null;
}

export type WorkerAnswer =
  | ({ type: "loaded"; id: number } & LoadedNode)
  | { type: "aborted"; id: number; key: string }
  | { type: "error"; id: number; key: string; message: string };

export type WorkerMessage =
  | ({ type: "load"; id: number } & Omit<NodeRequest, "priority">)
  | { type: "abort"; id: number };

/** What the pool needs of a worker. */
export interface NodeWorker {
  postMessage(message: WorkerMessage): void;
  terminate(): void;
  onmessage: ((event: { data: WorkerAnswer }) => void) | null;
  onerror: ((event: { message?: string }) => void) | null;
}

export interface NodeHandle {
  promise: Promise<LoadedNode>;
  setPriority(priority: number): void;
  cancel(): void;
}

export const MAX_NODE_LOADS = 4;

export function cancelled(key: string): Error {
  const error = new Error(`Node ${key} load cancelled`);
  error.name = "AbortError";
  return error;
}

export const isCancellation = (error: unknown) => error instanceof Error && error.name === "AbortError";

interface Job {
  id: number;
  request: NodeRequest;
  resolve(node: LoadedNode): void;
  reject(error: Error): void;
  worker: NodeWorker | null;
  cancelled: boolean;
}

export class NodePool {
  private queue: Job[] = [];
  private running = new Map<number, Job>();
  private idle: NodeWorker[] = [];
  private all: NodeWorker[] = [];
  private nextId = 1;

  constructor(private readonly makeWorker: () => NodeWorker) {}

  load(request: NodeRequest): NodeHandle {
    let job!: Job;
    const promise = new Promise<LoadedNode>((resolve, reject) => {
      job = { id: this.nextId++, request: { ...request }, resolve, reject, worker: null, cancelled: false };
    });
    this.queue.push(job);
    this.pump();
    return {
      promise,
      setPriority: (priority) => {
        job.request.priority = priority;
      },
      cancel: () => this.cancel(job),
    };
  }

  private cancel(job: Job) {
    const queued = this.queue.indexOf(job);
    if (queued >= 0) {
      this.queue.splice(queued, 1);
      job.reject(cancelled(job.request.key));
    } else if (this.running.has(job.id) && !job.cancelled) {
      job.cancelled = true;
      job.worker!.postMessage({ type: "abort", id: job.id });
    }
  }

  private takeWorker(): NodeWorker {
    const reused = this.idle.pop();
    if (reused) return reused;
    const worker = this.makeWorker();
    worker.onmessage = ({ data }) => this.answer(worker, data);
    worker.onerror = (event) => console.error("Point cloud node worker failed:", event.message);
    this.all.push(worker);
    return worker;
  }

  private pump() {
    while (this.running.size < MAX_NODE_LOADS && this.queue.length > 0) {
      let best = 0;
      for (let i = 1; i < this.queue.length; i++) if (this.queue[i].request.priority > this.queue[best].request.priority) best = i;
      const [job] = this.queue.splice(best, 1);
      job.worker = this.takeWorker();
      this.running.set(job.id, job);
      const { priority: _priority, ...rest } = job.request;
      job.worker.postMessage({ type: "load", id: job.id, ...rest });
    }
  }

  private answer(worker: NodeWorker, data: WorkerAnswer) {
    const job = this.running.get(data.id);
    if (job) {
      this.running.delete(data.id);
      if (data.type === "loaded") {
        if (job.cancelled) job.reject(cancelled(job.request.key));
        else {
          const { type: _type, id: _id, ...node } = data;
          job.resolve(node);
        }
      } else if (data.type === "aborted") job.reject(cancelled(job.request.key));
      else job.reject(new Error(`Node ${job.request.key}: ${data.message}`));
    }
    this.idle.push(worker);
    this.pump();
  }

  /** Fails every queued and running request as cancelled and ends the workers. */
  destroy() {
    for (const job of [...this.queue, ...this.running.values()]) job.reject(cancelled(job.request.key));
    this.queue = [];
    this.running.clear();
    for (const worker of this.all) worker.terminate();
    this.all = [];
    this.idle = [];
  }
}

let shared: NodePool | null = null;

/** The application's node pool, made on first use. */
export function nodePool(): NodePool {
  shared ??= new NodePool(
    () => new Worker(new URL("./nodeWorker.ts", import.meta.url), { type: "module" }) as unknown as NodeWorker,
  );
  return shared;
}
