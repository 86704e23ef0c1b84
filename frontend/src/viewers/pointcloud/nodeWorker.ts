// The node worker: fetches a node blob (and its class stream when asked),
// decodes them and hands the arrays back by transfer.
import { decodeClassStream, decodeNodeBlob } from "./formats";
import type { LoadedNode, WorkerAnswer, WorkerMessage } from "./nodePool";

type LoadMessage = Extract<WorkerMessage, { type: "load" }>;

async function classesOf(message: LoadMessage, response: Promise<Response> | null, pointCount: number) {
  if (!response || message.classVersion === null) return null;
  try {
    const answer = await response;
    if (!answer.ok) {
      console.warn(`Class stream ${message.key}: HTTP ${answer.status}`);
      return null;
    }
    return decodeClassStream(message.key, await answer.arrayBuffer(), pointCount, message.classVersion).slice();
  } catch (error) {
    if (error instanceof Error && error.name === "AbortError") throw error;
    if (error instanceof Error && error.message.startsWith(`Class stream ${message.key}`)) console.warn(error.message);
    else console.warn(`Class stream ${message.key} failed to load:`, error);
    return null;
  }
}

/** Loads one node; the answer to post and the buffers to transfer. */
export async function loadNode(message: LoadMessage, signal: AbortSignal, fetchFile: typeof fetch = fetch) {
  const { id, key } = message;
  try {
    const classResponse =
      message.classUrl && message.classVersion !== null ? fetchFile(message.classUrl, { cache: "no-store", signal }) : null;
    // An unused class request must not fail unobserved.
    classResponse?.catch(() => {});
    const response = await fetchFile(message.url, { signal });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const node = decodeNodeBlob(key, await response.arrayBuffer(), message.nodeMin, message.nodeSize);
    const classes = await classesOf(message, classResponse, node.pointCount);
    const loaded: LoadedNode = { key, ...node, classes, classVersion: classes ? message.classVersion : null };
    const transfer = [loaded.positions.buffer, loaded.colors.buffer, loaded.sourceIndices.buffer];
    if (classes) transfer.push(classes.buffer);
    return { answer: { type: "loaded", id, ...loaded } as WorkerAnswer, transfer: transfer as ArrayBuffer[] };
  } catch (error) {
    if (signal.aborted) return { answer: { type: "aborted", id, key } as WorkerAnswer, transfer: [] };
    const text = error instanceof Error ? error.message : String(error);
    return { answer: { type: "error", id, key, message: text } as WorkerAnswer, transfer: [] };
  }
}

// In a worker, answer the pool's messages.
const scope = globalThis as unknown as { onmessage: unknown; postMessage(m: unknown, t: ArrayBuffer[]): void };
const WorkerScope = (globalThis as { WorkerGlobalScope?: abstract new () => unknown }).WorkerGlobalScope;
if (WorkerScope && globalThis instanceof WorkerScope) {
  const controllers = new Map<number, AbortController>();
  scope.onmessage = async ({ data }: { data: WorkerMessage }) => {
    if (data.type === "abort") return controllers.get(data.id)?.abort();
    const controller = new AbortController();
    controllers.set(data.id, controller);
    const { answer, transfer } = await loadNode(data, controller.signal);
    controllers.delete(data.id);
    scope.postMessage(answer, transfer);
  };
}
