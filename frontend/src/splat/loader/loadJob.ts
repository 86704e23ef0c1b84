// One load of a splat loader worker, apart from the worker's global scope
// so that Node runs it: reads the source in slices through the PLY reader
// and answers through `post`. A cancelled load answers nothing.
import { PlyReader } from "./plyReader";
import type { FromWorker, ToWorker } from "./protocol";

export const BYTE_SLICE = 16 * 1024 * 1024;

export class OpenError extends Error {}

async function* urlSlices(url: string, onSize: (size: number) => void): AsyncGenerator<Uint8Array> {
  let response: Response;
  try {
    response = await fetch(url);
  } catch (cause) {
    throw new OpenError(cause instanceof Error ? cause.message : String(cause));
  }
  if (!response.ok) throw new Error(`Failed to read ${url}: HTTP ${response.status}`);
  onSize(Number(response.headers.get("content-length") ?? 0) || 0);
  if (!response.body) {
    yield new Uint8Array(await response.arrayBuffer());
    return;
  }
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return;
    yield value;
  }
}

function* byteSlices(buffer: ArrayBuffer): Generator<Uint8Array> {
  const bytes = new Uint8Array(buffer);
  for (let at = 0; at < bytes.length; at += BYTE_SLICE) yield bytes.subarray(at, at + BYTE_SLICE);
}

export async function runLoad(
  message: Extract<ToWorker, { type: "load" }>,
  cancelled: () => boolean,
  post: (answer: FromWorker, transfer?: Transferable[]) => void,
): Promise<void> {
  const { id, source, options } = message;
  let total = source.kind === "bytes" ? source.buffer.byteLength : 0;
  try {
    if (message.format !== "ply") throw new Error(`Unsupported splat format "${String(message.format)}"`);
    const reader = new PlyReader({
      skipReorder: options.skipReorder,
      get total() {
        return total;
      },
      onProgress: (phase, loaded, of) => {
        if (!cancelled()) post({ type: "progress", id, phase, loaded, total: of });
      },
    });
    const slices = source.kind === "url" ? urlSlices(source.url, (size) => (total = size)) : byteSlices(source.buffer);
    for await (const slice of slices) {
      if (cancelled()) return;
      reader.push(slice);
    }
    if (cancelled()) return;
    const data = reader.finish();
    if (cancelled()) return;
    post({ type: "done", id, data }, Object.values(data.props).map((column) => column.buffer as ArrayBuffer));
  } catch (error) {
    if (cancelled()) return;
    const text = error instanceof Error ? error.message : String(error);
    post(error instanceof OpenError ? { type: "fallback", id, reason: text } : { type: "error", id, message: text });
  }
}
