// Whole-cloud PLY parsing on a module worker (relative URL, so it works
// below the bridge's "/<token>/" as in the window).
import type { CloudData } from "./loading";

type Answer = { id: number; result?: { data: CloudData; zRange: [number, number] | null }; error?: string };

let worker: Worker | null = null;
let nextId = 1;
const waiting = new Map<number, (answer: Answer) => void>();

export function parsePly(bytes: ArrayBuffer): Promise<{ data: CloudData; zRange: [number, number] | null }> {
  if (!worker) {
    worker = new Worker(new URL("./plyWorker.ts", import.meta.url), { type: "module", name: "ply-worker" });
    worker.onmessage = ({ data }: MessageEvent<Answer>) => {
      waiting.get(data.id)?.(data);
      waiting.delete(data.id);
    };
    // A worker that cannot start fails every parse it was given.
    worker.onerror = (event) => {
      for (const settle of waiting.values()) settle({ id: 0, error: `The PLY worker failed: ${event.message}` });
      waiting.clear();
      worker = null;
    };
  }
  const id = nextId++;
  return new Promise((resolve, reject) => {
    waiting.set(id, (answer) => (answer.result ? resolve(answer.result) : reject(new Error(answer.error))));
    worker!.postMessage({ id, bytes }, [bytes]);
  });
}
