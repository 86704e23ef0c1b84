// The worker that parses a whole PLY cloud: positions (float32, 3 per point)
// and colours (bytes, 3 or 4 per point), and the z range of the header's
// bounding box when the parser reports one. The parser runs here, with its
// own remote worker loading off.
import { parse } from "@loaders.gl/core";
import { PLYLoader } from "@loaders.gl/ply";
import type { CloudData } from "./loading";

export async function parsePlyBytes(bytes: ArrayBuffer): Promise<{ data: CloudData; zRange: [number, number] | null }> {
  const mesh = (await parse(bytes, PLYLoader, { worker: false })) as {
    attributes: Record<string, { value: ArrayLike<number>; size: number }>;
    header?: { boundingBox?: [[number, number, number], [number, number, number]] };
  };
  const position = mesh.attributes.POSITION;
  if (!position) throw new Error("The PLY file holds no vertex positions");
  const positions = position.value instanceof Float32Array ? position.value : Float32Array.from(position.value);
  const length = positions.length / position.size;
  const colour = mesh.attributes.COLOR_0;
  // Colours go to the GPU as RGBA; a cloud without colours draws white.
  const colors = new Uint8Array(length * 4).fill(255);
  if (colour && colour.value instanceof Uint8Array) {
    for (let i = 0; i < length; i++) for (let c = 0; c < Math.min(colour.size, 4); c++) colors[i * 4 + c] = colour.value[i * colour.size + c];
  }
  const box = mesh.header?.boundingBox;
  return { data: { length, positions, colors }, zRange: box ? [box[0][2], box[1][2]] : null };
}

const WorkerScope = (globalThis as { WorkerGlobalScope?: abstract new () => unknown }).WorkerGlobalScope;
if (WorkerScope && globalThis instanceof WorkerScope) {
  const scope = globalThis as unknown as { onmessage: unknown; postMessage(m: unknown, t?: ArrayBuffer[]): void };
  scope.onmessage = async ({ data }: { data: { id: number; bytes: ArrayBuffer } }) => {
    try {
      const result = await parsePlyBytes(data.bytes);
      scope.postMessage({ id: data.id, result }, [result.data.positions.buffer as ArrayBuffer, result.data.colors.buffer as ArrayBuffer]);
    } catch (error) {
      scope.postMessage({ id: data.id, error: error instanceof Error ? error.message : String(error) });
    }
  };
}
